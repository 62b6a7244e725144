// The phone thread inside the running daemon on the whole board (board_fixture.h): both
// stand-ins, the real configuration and timer threads. An incoming call is answered, connected
// and hung up; a secure-mode call without the code ends 10 s after its last accept; the SOAP
// bridge's update request is acknowledged in idle only; the inbound-call, registration-lost,
// outbound-call and microphone and speaker failure mails reach a real SMTP server.
#include "board_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs a program (no shell) and returns its exit status and what it printed, the last line
// end dropped.
std::pair<int, std::string> run_program(std::vector<std::string> argv)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string line(const char *text) { return harness_regex_escape(text) + "$"; }

class PhoneDaemon : public BoardFixture {
protected:
    // The relay follows incoming calls (relay mode "3"): its contact shows the phone's state
    // reports, idle to incoming call set-up and back to idle.
    void Configure() override { set_setting("relay_one", "relay_mode", "3"); }
    bool contact(const std::string &state, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 40) + 1; i++) {
            if (pic({"relay"}).rfind(state, 0) == 0)
                return true;
            usleep(25000);
        }
        return false;
    }
    // Waits for a phone log line past `from`.
    bool logged(const char *text, double seconds, size_t from)
    {
        return harness_wait_log(line(text), seconds, from);
    }
};

TEST_F(PhoneDaemon, IncomingCallAnsweredConnectedAndHungUp)
{
    ASSERT_TRUE(wait_registered()) << "the phone did not leave the not-registered state";
    EXPECT_TRUE(contact("OK off", 1)) << "the relay switched before the call";
    size_t mark = harness_log_mark();
    auto rang = std::chrono::steady_clock::now();
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    EXPECT_TRUE(logged("Incoming call", 5, mark));
    ASSERT_TRUE(cc_wait("CA", 1, 6000)) << "the call was not answered";
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - rang).count();
    EXPECT_GT(after, 1.9);
    EXPECT_LT(after, 4.5);
    EXPECT_TRUE(logged("Sending call accept", 1, mark));
    EXPECT_TRUE(logged("Call connected, pausing", 5, mark));
    EXPECT_TRUE(logged("Access code configured", 5, mark));
    // The access-code tone (entry_phone: 0xC3), the speaker path opened with the accept.
    EXPECT_TRUE(pic_received("c3 03 00 01 45", 5));
    EXPECT_TRUE(pic_received("a9 04", 1));
    EXPECT_TRUE(contact("OK on", 5)) << "the set-up of the incoming call was not reported";

    size_t before = harness_log_mark();
    ASSERT_TRUE(callcontrol_ok(cc({"hangup"})));
    EXPECT_TRUE(logged("Call ended, remote disconnect", 5, before));
    EXPECT_TRUE(pic_received("c3 01 00 02 45", 5));
    // After the 4-s pause the next record finds idle: the call's timers end at once.
    ASSERT_TRUE(callcontrol_ok(cc({"register", "200"})));
    EXPECT_TRUE(contact("OK off", 10)) << "the return to idle was not reported";
    // The access code is a secret: never in the log.
    EXPECT_TRUE(harness_log_matching("508293", mark_).empty());
}

class SecurePhoneDaemon : public PhoneDaemon {
protected:
    void Configure() override { set_setting("phone", "secure_mode", "true"); }
};

TEST_F(SecurePhoneDaemon, CallWithoutTheCodeEndsTenSecondsAfterTheLastAccept)
{
    ASSERT_TRUE(wait_registered());
    size_t mark = harness_log_mark();
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    ASSERT_TRUE(logged("Sending call accept", 6, mark));
    auto accepted = std::chrono::steady_clock::now();
    EXPECT_TRUE(pic_received("a9 00", 2)) << "the speaker stays held";
    ASSERT_TRUE(logged("Access code configured", 5, mark));
    ASSERT_TRUE(logged("Secure mode code not entered, call ended", 14, mark));
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count();
    EXPECT_GT(after, 9.0);
    EXPECT_LT(after, 12.0);
    EXPECT_TRUE(pic_received("c3 02 00 03 45", 2));
    EXPECT_TRUE(cc_wait("CE", 1, 4000)) << "the call is ended 1.5 s later";
}

TEST_F(PhoneDaemon, UpdateSettingsAnsweredInIdleOnly)
{
    ASSERT_TRUE(wait_registered());
    // Registration leaves the phone in idle once its settings chain ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto idle = run_program({SOAP_REQUEST_BIN, "--wait", "8", "phone_thread.update_settings"});
    EXPECT_EQ(0, idle.first);
    EXPECT_EQ("", idle.second);
    // An accept that never connects keeps the phone answering.
    cc({"timing", "connect", "600000"});
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    ASSERT_TRUE(cc_wait("CA", 1, 6000));
    auto busy = run_program({SOAP_REQUEST_BIN, "--wait", "8", "phone_thread.update_settings"});
    EXPECT_EQ(0, busy.first);
    EXPECT_EQ("timeout\\x00\\x00", busy.second);
}

// Outgoing calls: the controller's dial tone and pre-dial sequence take as long as with the
// run command.
class DialingPhoneDaemon : public PhoneDaemon {
protected:
    void Configure() override
    {
        set_setting("phone", "speed_dial_numbers", "1001 1002");
        pic_args_ = {"--tone-ms", "500", "--dial-ms", "300"};
    }
    // The call-control lines received so far, each without its line end.
    std::vector<std::string> commands(const std::string &prefix)
    {
        std::vector<std::string> out;
        std::string log = test_read_file(root_ / "callcontrol.log");
        size_t at = 0;
        for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = log.substr(at, end - at);
            size_t bytes = line.find(' ', line.find(' ') + 1);
            if (bytes == std::string::npos)
                continue;
            std::string command = line.substr(bytes + 1);
            if (command.size() >= 2 && command.compare(command.size() - 2, 2, "\\n") == 0)
                command.erase(command.size() - 2);
            if (command.rfind(prefix, 0) == 0)
                out.push_back(command);
        }
        return out;
    }
};

TEST_F(DialingPhoneDaemon, CallButtonDialsTheFirstNumber)
{
    ASSERT_TRUE(wait_registered());
    size_t mark = harness_log_mark();
    pic({"clear"});
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "call"})));
    EXPECT_TRUE(logged("Outgoing call, button pressed", 5, mark));
    ASSERT_TRUE(cc_wait("CS 1001", 1, 8000)) << "nothing dialled";
    EXPECT_TRUE(logged("Call Send 1001", 1, mark));
    // "SR" with the dial tone (0xA3 by rule 4 in entry_phone), then the pre-dial sequence.
    EXPECT_TRUE(pic_received("a3 01 01 00 44", 1));
    EXPECT_TRUE(pic_received("c2 01 33 31 33", 1));
    std::vector<std::string> lines = commands("");
    auto sr = std::find(lines.begin(), lines.end(), "SR");
    auto cs = std::find(lines.begin(), lines.end(), "CS 1001");
    EXPECT_TRUE(sr != lines.end() && sr < cs) << "registration asked before the dial";
    EXPECT_TRUE(logged("Call Connected, Mode 1", 6, mark));
    EXPECT_TRUE(pic_received("a9 04", 2));
}

TEST_F(DialingPhoneDaemon, BusyNumberRedialsTheNext)
{
    ASSERT_TRUE(wait_registered());
    cc({"outcome", "1001", "busy"});
    cc({"outcome", "1002", "answer"});
    size_t mark = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "call"})));
    ASSERT_TRUE(cc_wait("CS 1002", 1, 15000)) << "the next number was not dialled";
    EXPECT_TRUE(logged("Busy signal received", 1, mark));
    EXPECT_EQ((std::vector<std::string>{"CS 1001", "CS 1002"}), commands("CS"))
        << test_read_file(root_ / "callcontrol.log");
    EXPECT_TRUE(logged("Call Connected, Mode 1", 6, mark));
}

class ProgressPhoneDaemon : public DialingPhoneDaemon {
protected:
    void Configure() override
    {
        DialingPhoneDaemon::Configure();
        set_setting("phone", "use_call_progress", "true");
    }
};

// "Connected" before any ringing report: the controller listens and reports the answer.
TEST_F(ProgressPhoneDaemon, ControllerDetectsTheAnswer)
{
    ASSERT_TRUE(wait_registered());
    cc({"timing", "ring", "600000"});  // the service reports no ringing
    ASSERT_TRUE(sim_ctl_ok(pic({"progress", "answered", "300"})));
    size_t mark = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "call"})));
    ASSERT_TRUE(cc_wait("CS 1001", 1, 8000));
    ASSERT_TRUE(callcontrol_ok(cc({"inject", "NC[CONNECTED]"})));
    EXPECT_TRUE(pic_received("aa 01", 5)) << "call-progress detection not started";
    EXPECT_TRUE(logged("Call connected", 5, mark)) << "the controller's answer did not connect";
    EXPECT_TRUE(harness_log_matching(line("Call Connected, Mode 1"), mark).empty());
}

TEST_F(PhoneDaemon, AccessCodeTypedByTheFarEndAndHashSevenHangsUp)
{
    ASSERT_TRUE(wait_registered());
    size_t mark = harness_log_mark();
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    ASSERT_TRUE(logged("Access code configured", 8, mark));
    EXPECT_EQ(0, pic_count("c3 01 00 02 45"));
    ASSERT_TRUE(callcontrol_ok(cc({"tones", "508293"})));
    EXPECT_TRUE(pic_received("c3 01 00 02 45", 5)) << "no grant tone";
    EXPECT_TRUE(harness_wait_log_count("Touch Tone 'x' received$", 6, 5, mark));
    EXPECT_TRUE(harness_log_matching("508293", mark_).empty()) << "a code digit reached the log";
    EXPECT_TRUE(harness_log_matching("Touch Tone '[0-9]'", mark_).empty());
    // The grant clears the collection through the timer thread; a digit typed before that
    // joins the old string and is forgotten with it, so the caller pauses as a person would.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(callcontrol_ok(cc({"tones", "#7"})));
    EXPECT_TRUE(cc_wait("CE", 1, 5000)) << "#7 did not end the call";
}

class MailingPhoneDaemon : public PhoneDaemon {
protected:
    void Configure() override
    {
        mail_ = root_ / "mail";
        fs::create_directories(mail_);
        setenv("SSL_CERT_FILE", (mail_ / "ca.pem").c_str(), 1);
        server_ = harness_spawn({"/usr/bin/python3", MAIL_RECORDER, mail_.string()});
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(wait_file(mail_ / "port", 30)) << "the mail server did not start";
        const std::pair<const char *, std::string> smtp[] = {
            {"primary_server", "127.0.0.1"},
            {"primary_port", test_read_file(mail_ / "port")},
            {"primary_connection_security", "starttls"},
            {"primary_authentication_method", "plain"},
            {"primary_username", "door@example.test"},
            {"primary_password", "czNjcmV0LVDDpHNzd29yZA=="},
            {"primary_from_address", "door@site.test"},
            {"primary_to_address", "desk@site.test"},
            {"primary_to_name", "Front desk"},
            {"primary_from_name", "Door station"},
        };
        for (const auto &[key, value] : smtp)
            set_setting("smtp", key, value, "WendroCA/opt/smtp.conf");
        // Inbound calls (bit 2), outbound calls (bit 3), registration lost (bit 4), the exit
        // request (bit 5) and the microphone and speaker test's failure (bit 7).
        set_setting("notification_manager", "notification_enabled_flags", "188", "WendroCA/opt/smtp.conf");
        set_setting("phone", "speed_dial_numbers", "1001");
        set_setting("notification_manager", "enabled", "true", "WendroCA/opt/smtp.conf");
    }
    void TearDown() override
    {
        PhoneDaemon::TearDown();
        if (server_ > 0)
            harness_stop(server_, SIGTERM, 5);
    }
    static bool wait_file(const fs::path &path, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 20) && !fs::exists(path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(path);
    }
    std::string mail(int n) { return test_read_file(mail_ / ("mail-" + std::to_string(n) + ".eml")); }

    fs::path mail_;
    pid_t server_ = -1;
};

TEST_F(MailingPhoneDaemon, InboundCallAndRegistrationLostMails)
{
    ASSERT_TRUE(wait_registered());
    // The manager mails only after its 15-s start delay: the start mail marks it.
    ASSERT_TRUE(wait_file(mail_ / "mail-1.eml", 60)) << "no start mail";
    // The far end never connects, so the hang-up below always meets the answer: after a
    // connect it would end the pause beep with the same tone as the alarm counted below.
    ASSERT_TRUE(callcontrol_ok(cc({"timing", "connect", "600000"})));
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    ASSERT_TRUE(wait_file(mail_ / "mail-2.eml", 15)) << "no inbound-call mail";
    EXPECT_NE(std::string::npos, mail(2).find("Inbound Call detected from 1001 at ")) << mail(2);
    ASSERT_TRUE(cc_wait("CA", 1, 6000));
    cc({"hangup"});

    // Two not-registered reports: the first is silent, the second sends the mail.
    size_t mark = harness_log_mark();
    cc({"register", "0"});
    ASSERT_TRUE(harness_wait_log(line("not Registered - 30 Sec Timer"), 10, mark));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(mail_ / "mail-3.eml"));
    EXPECT_EQ(0, pic_count("c3 01 00 03 45")) << "the first report sounds no alarm";
    cc({"register", "0"});
    ASSERT_TRUE(wait_file(mail_ / "mail-3.eml", 15)) << "no registration-lost mail";
    EXPECT_NE(std::string::npos, mail(3).find("SIP registration loss detected at ")) << mail(3);
    EXPECT_TRUE(pic_received("c3 01 00 03 45", 5)) << "the second report sounds the alarm";
    cc({"register", "0"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(mail_ / "mail-4.eml")) << "the mail goes out once";

    // Registered again, the call button's outbound-call mail.
    cc({"register", "200"});
    ASSERT_TRUE(harness_wait_log(line("not Registered - 30 Sec Timer"), 1, mark));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "call"})));
    ASSERT_TRUE(wait_file(mail_ / "mail-4.eml", 15)) << "no outbound-call mail";
    EXPECT_NE(std::string::npos, mail(4).find("Outbound Call started at ")) << mail(4);

    // The info button in "rex" mode: the door relay sends the exit-request mail.
    cc({"hangup"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "info"})));
    ASSERT_TRUE(sim_ctl_ok(pic({"release", "info"})));
    bool rex = false;
    for (int i = 0; i < 300 && !rex; i++) {
        for (int n = 5; n <= 8 && !rex; n++)
            rex = mail(n).find("Request to Exit button pressed at ") != std::string::npos;
        if (!rex)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(rex) << "no exit-request mail";

    // A failed microphone and speaker test (difference 99).
    ASSERT_TRUE(sim_ctl_ok(pic({"diag", "1000", "901", "500"})));
    auto asked = run_program({SOAP_REQUEST_BIN, "--wait", "8", "diag_thread.D1"});
    EXPECT_EQ("k", asked.second);
    bool failure = false;
    for (int i = 0; i < 300 && !failure; i++) {
        for (int n = 5; n <= 9 && !failure; n++)
            failure = mail(n).find("Mic/Speaker test failure detected at ") != std::string::npos;
        if (!failure)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(failure) << "no microphone and speaker failure mail";
}

} // namespace
