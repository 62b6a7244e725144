// The notification manager inside the running daemon, in the namespace harness: its settings
// come from the key file through the configuration thread, its mails go to a real aiosmtpd
// server (mail_recorder.py) over STARTTLS with PLAIN. The primary server is a port where
// nothing listens, so every mail goes out through the secondary. The checks are on what the
// server received and on the daemon's log lines.
#include "harness.h"
#include "notification_manager.h"
#include "test_files.h"
#include "wca_client.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char PASSWORD_B64[] = "czNjcmV0LVDDpHNzd29yZA=="; // smtp_testlib.PASSWORD
const char USER[] = "door@example.test";

// Waits at most `seconds` for a file to exist.
bool wait_file(const fs::path &path, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\r\n") != std::string::npos;
}

class NotificationDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = harness_device_root();
        ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
        mail = root / "mail";
        std::error_code ignored;
        fs::remove_all(mail, ignored);
        fs::create_directories(mail);
        // The manager passes no CA file: the default verify paths take the test CA, which the
        // mail server writes here when it starts.
        setenv("SSL_CERT_FILE", (mail / "ca.pem").c_str(), 1);
    }

    void TearDown() override
    {
        if (daemon.pid > 0)
            wca_daemon_stop(&daemon);
        if (server > 0)
            harness_stop(server, SIGTERM, 5);
        if (closed >= 0)
            close(closed);
    }

    // Starts the mail server, on `port` or a free one; its port.
    std::string start_mail_server(const std::string &port = "")
    {
        std::vector<std::string> argv = {"/usr/bin/python3", MAIL_RECORDER, mail.string()};
        if (!port.empty())
            argv.push_back(port);
        server = harness_spawn(argv);
        EXPECT_GT(server, 0);
        EXPECT_TRUE(wait_file(mail / "port", 30)) << "the mail server did not start";
        return test_read_file(mail / "port");
    }

    // A port bound but not listening: connections to it are refused at once, and closing the
    // socket frees the port for a server.
    std::string refusing_port()
    {
        closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not inherited by wca
        EXPECT_GE(closed, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t size = sizeof a;
        EXPECT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&a), &size), 0);
        return std::to_string(ntohs(a.sin_port));
    }

    // The key file with both servers on 127.0.0.1; an empty secondary port leaves it unset.
    void write_settings(const std::string &primary_port, const std::string &secondary_port)
    {
        std::string conf = "[smtp]\n";
        for (const char *side : {"primary", "secondary"}) {
            std::string s = side;
            const std::string &p = s == "primary" ? primary_port : secondary_port;
            if (p.empty())
                continue;
            conf += s + "_server=127.0.0.1\n";
            conf += s + "_port=" + p + "\n";
            conf += s + "_connection_security=starttls\n";
            conf += s + "_authentication_method=plain\n";
            conf += s + "_username=" + USER + "\n";
            conf += s + "_password=" + PASSWORD_B64 + "\n";
            conf += s + "_from_address=door@site.test\n";
            conf += s + "_to_address=desk@site.test\n";
            conf += s + "_to_name=Front desk\n";
            conf += s + "_from_name=Door station\n";
        }
        conf += "[notification_manager]\nnotification_enabled_flags=0\nenabled=true\n";
        test_write_file(root / "WendroCA/opt/smtp.conf", conf);
    }

    // Sends a notification of `type` as the console and returns the manager's answer.
    std::string notify(uint32_t type, double seconds)
    {
        wca_client_t client;
        EXPECT_EQ(wca_client_open(&client, false), 0);
        notification_t n{};
        n.type = type;
        EXPECT_EQ(wca_client_send(&client, QUEUE_CONSOLE, QUEUE_NOTIFICATION, MSG_NOTIFICATION,
                                  &n, sizeof n, 0),
                  0);
        message_t answer;
        bool answered = wca_client_wait(
            &client, {.src = QUEUE_NOTIFICATION, .dst = QUEUE_CONSOLE, .id = MSG_NOTIFICATION},
            seconds, &answer);
        wca_client_close(&client);
        return answered ? wca_client_data(answer) : "no answer";
    }

    fs::path root;
    fs::path mail;
    pid_t server = -1;
    int closed = -1;
    wca_daemon_t daemon{};
};

TEST_F(NotificationDaemon, MailsGoThroughTheSecondaryWhenThePrimaryIsDown)
{
    std::string secondary = start_mail_server();
    write_settings(refusing_port(), secondary);
    size_t mark = harness_log_mark();
    ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM), 0);

    // The start notification follows 15 s after the thread's start.
    ASSERT_TRUE(wait_file(mail / "mail-1.eml", 60)) << "no start mail";
    std::string first = test_read_file(mail / "mail-1.eml");
    EXPECT_EQ(test_read_file(mail / "mail-1.env"), "from door@site.test\nto desk@site.test\n");
    EXPECT_TRUE(first.find("\r\nSubject: System started @ ") != std::string::npos) << first;
    EXPECT_TRUE(first.find("From: \"Door station\" <door@site.test>\r\n") != std::string::npos ||
                first.find("From: Door station <door@site.test>\r\n") != std::string::npos)
        << first;
    EXPECT_TRUE(first.find("\r\nThis is a notification of the system starting up at ") !=
                std::string::npos)
        << first;
    EXPECT_TRUE(harness_wait_log("Sending email to primary SMTP configuration: System started @ ",
                                 5, mark));
    EXPECT_TRUE(harness_wait_log(
        "\\[5\\] .*Failed to open SMTP client for 127\\.0\\.0\\.1:[0-9]+: connection failed: "
        "Connection refused$",
        5, mark));
    EXPECT_TRUE(
        harness_wait_log("Sending email to secondary SMTP configuration: System started @ ", 5,
                         mark));

    // A test notification from a client: answered "0", the secondary's result.
    EXPECT_EQ(notify(NOTIFICATION_TEST, 40), "0");
    ASSERT_TRUE(wait_file(mail / "mail-2.eml", 5));
    std::string second = test_read_file(mail / "mail-2.eml");
    EXPECT_TRUE(second.find("\r\nSubject: Unscheduled Test Notification @ ") != std::string::npos)
        << second;
    EXPECT_TRUE(has_line(second, "This is a test email from the Wendro Control Application."))
        << second;

    // Delivered through the secondary: nothing waits for a resend, and no secret is logged.
    EXPECT_TRUE(harness_log_matching("Waiting for [0-9]+ seconds", mark).empty());
    EXPECT_TRUE(harness_log_matching(harness_regex_escape(PASSWORD_B64), 0).empty());
    EXPECT_TRUE(harness_log_matching("s3cret", 0).empty());
}

TEST_F(NotificationDaemon, FailedMailsAreResentOldestFirstOnceTheServerIsUp)
{
    // Only a primary, refusing; the mail server comes up on its port after the failures.
    std::string primary = refusing_port();
    write_settings(primary, "");
    size_t mark = harness_log_mark();
    ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM), 0);
    const std::string waiting = "Waiting for 60 seconds to wait for network to come back up "
                                "before attempting again$";
    ASSERT_TRUE(harness_wait_log_count(waiting, 1, 60, mark)) << "the start mail did not fail";
    EXPECT_TRUE(harness_wait_log("No valid secondary smtp server configured, skipping secondary",
                                 5, mark));
    EXPECT_EQ(notify(NOTIFICATION_TEST_EMAIL, 40), "1");
    ASSERT_TRUE(harness_wait_log_count(waiting, 2, 5, mark));

    close(closed);
    closed = -1;
    start_mail_server(primary);
    // The one timer was armed again by the second failure: both go out about 60 s after it.
    ASSERT_TRUE(harness_wait_log("Resending previously failed notification\\(s\\)$", 120, mark));
    ASSERT_TRUE(wait_file(mail / "mail-2.eml", 30)) << "not both mails were resent";
    EXPECT_TRUE(test_read_file(mail / "mail-1.eml").find("\r\nSubject: System started @ ") !=
                std::string::npos);
    EXPECT_TRUE(test_read_file(mail / "mail-2.eml").find("\r\nSubject: Test Email Notification\r\n") !=
                std::string::npos);
    EXPECT_TRUE(harness_log_matching("Waiting for 120 seconds", mark).empty());
    EXPECT_FALSE(fs::exists(mail / "mail-3.eml"));
}

} // namespace
