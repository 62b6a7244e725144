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
        server = harness_spawn({"/usr/bin/python3", MAIL_RECORDER, mail.string()});
        ASSERT_GT(server, 0);
        ASSERT_TRUE(wait_file(mail / "port", 30)) << "the mail server did not start";
        port = test_read_file(mail / "port");

        // A port bound but not listening: connections to it are refused at once.
        closed = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(closed, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t size = sizeof a;
        ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&a), &size), 0);
        std::string closed_port = std::to_string(ntohs(a.sin_port));

        std::string conf = "[smtp]\n";
        for (const char *side : {"primary", "secondary"}) {
            std::string s = side;
            bool primary = s == "primary";
            conf += s + "_server=127.0.0.1\n";
            conf += s + "_port=" + (primary ? closed_port : port) + "\n";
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
        // The manager passes no CA file: the default verify paths take the test CA.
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

    fs::path root;
    fs::path mail;
    pid_t server = -1;
    int closed = -1;
    std::string port;
    wca_daemon_t daemon{};
};

TEST_F(NotificationDaemon, MailsGoThroughTheSecondaryWhenThePrimaryIsDown)
{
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
    EXPECT_TRUE(harness_wait_log("\\[5\\] .*Failed to open SMTP client$", 5, mark));
    EXPECT_TRUE(
        harness_wait_log("Sending email to secondary SMTP configuration: System started @ ", 5,
                         mark));

    // A test notification from a client: answered "0", the secondary's result.
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    notification_t n{};
    n.type = NOTIFICATION_TEST;
    ASSERT_EQ(wca_client_send(&client, QUEUE_CONSOLE, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n,
                              sizeof n, 0),
              0);
    message_t answer;
    bool answered = wca_client_wait(
        &client, {.src = QUEUE_NOTIFICATION, .dst = QUEUE_CONSOLE, .id = MSG_NOTIFICATION}, 40,
        &answer);
    wca_client_close(&client);
    ASSERT_TRUE(answered);
    EXPECT_EQ(wca_client_data(answer), "0");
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

} // namespace
