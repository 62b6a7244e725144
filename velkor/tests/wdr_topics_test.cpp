// Device-settings topics of the running daemon against the scripted bridge, in the namespace
// harness: per topic the requests each operation sends (in order) and what it answers, the
// follow-up commands, the refusal of sound-file names and of non-local clients, and Sets that
// stop at the first field whose reply does not answer it.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using strings = std::vector<std::string>;

// Log, control path, bridge table, request and answer files all live here, so two runs at the same
// time need different values of the variable.
std::string run_dir()
{
    const char *run = std::getenv("WENDRO_RUN");
    return run ? run : "/tmp";
}

// Makes a real connection and drops it without sending anything, so the server sees a client that
// leaves at once. Every failure to connect counts as closed.
bool port_open()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Fields are found by plain text search, not by parsing XML: an element with another prefix or
// with attributes would not be found. http stays 0 when no status could be read.
struct answer_t {
    int http = 0;
    std::string body;
    bool fault() const { return body.find(":Fault>") != std::string::npos; }
    // True when the pair occurs anywhere in the body. For a repeated element such as Value it
    // tells that one of them holds the text, so has("Value", "200") and has("Value", "201") can
    // both hold for one answer.
    bool has(const std::string &field, const std::string &value) const
    {
        return body.find("<wdr:" + field + ">" + value + "</wdr:" + field + ">") != std::string::npos;
    }
    // An element without content may be written as a start and end tag or as one self-closing tag;
    // both count as present.
    bool has_field(const std::string &field) const
    {
        return body.find("<wdr:" + field + ">") != std::string::npos ||
               body.find("<wdr:" + field + "/>") != std::string::npos;
    }
};

// One table per run of the suite: the settings the topics below read and write.
const char BRIDGE_TABLE[] =
    "diagnostic.test_mic_level=3\ndiagnostic.test_speaker_level=4\ndiagnostic.app_ver=1.7\n"
    "diagnostic.bl_ver=0.9\ndiagnostic.pass_fail=pass\ndiagnostic.baseline_adc=512\n"
    "diagnostic.mic_spk_active=yes\ndiagnostic.muted_mic_active=no\nphone.activation_time=5\n"
    "advanced_phone.spk_mode=on\nadvanced_phone.id_number=17\nadvanced_phone.daily_test_call=true\n"
    "advanced_phone.test_call_time=12:00\nadvanced_phone.test_call_number=100\n"
    "advanced_phone.alternating_switch_action=false\n"
    "advanced_phone.call_led_control_automatic_enabled=1\nadvanced_phone.vox_sensitivity=0x10\n"
    "advanced_phone.vox_delay=3\nadvanced_phone.info_dial_numbers=200,,201\n"
    "announcement.announcement_enabled=false\nannouncement.number_of_announcements=2\n"
    "announcement.announcement_filename=welcome\n"
    "audio_file_mgr.RD0=a.wsf,b.wsf\naudio_file_mgr.RD1=\naudio_file_mgr.RD2=\naudio_file_mgr.RD3=\n"
    "audio_file_mgr.RD4=\naudio_file_mgr.RD5=\naudio_file_mgr.RD6=\naudio_file_mgr.RD7=\n"
    "audio_file_mgr.RD8=\naudio_file_mgr.RD9=\naudio_file_mgr.DF=K\naudio_file_mgr.PF=E\n"
    "arcnet.UU=1001\narcnet.UD=auth\narcnet.UC=Door\narcnet.UP=old\narcnet.UX=\narcnet.UR=sip.example\n"
    "arcnet.US=\narcnet.UL=13c4\narcnet.UT=e10\narcnet.WM0=00:11:22:33:44:55\narcnet.VA=0\narcnet.VB=fff\n"
    "arcnet.VC=1\narcnet.VF=2\narcnet.VG=3\narcnet.WH1=1x\narcnet.WI1=10.0.0.2\narcnet.WK1=255.0.0.0\n"
    "arcnet.WG1=10.0.0.1\narcnet.WD0=8.8.8.8,1.1.1.1\narcnet.ME=0\narcnet.MR=0\narcnet.PK=0\n"
    "arcnet.UG0=239.0.0.1:5000\narcnet.VH=g722\nmulticast.enabled=false\nmulticast.priority=2\n"
    "relay_one.relay_mode=1\nrelay_one.door_strike_buzz=Enabled\nrelay_one.door_strike_code=12\n"
    "relay_one.door_strike_time=5\nrelay_one.off_code=#1\nrelay_one.on_code=#2\n"
    "relay_one.relay_buzz_volume=4\nstream_two.video_max_bitrate=512\nstream_two.call_max_fps=15\n"
    "stream_two.video_max_height=480\nstream_two.video_max_width=640\nrtsp.rtsp_server_enabled=true\n"
    "rtsp.rtsp_auth_enabled=false\nstream_one.rtsp_video_encoding=h264\nstream_one.resolution_height=720\n"
    "stream_one.resolution_width=1280\nrtsp.rtsp_server_port=554\nstream_one.rtsp_bitrate=2000\n"
    "stream_one.rtsp_fps=25\nnetwork_relay.enabled=false\nnetwork_relay.mac_address=\n"
    "network_relay.ip_address=192.168.1.50\nnetwork_relay.username=admin\nnetwork_relay.password=pw\n"
    "network_relay.mirror_index=0\n"
    "network_relay_thread.discover=1,relay1:00:11:22:33:44:66:192.168.1.50\n"
    "notification_manager.enabled=true\nnotification_manager.notification_enabled_flags=3\n"
    "smtp.primary_server=mail.example\nsmtp.secondary_server=\nsmtp.primary_port=25\nsmtp.secondary_port=\n"
    "smtp.primary_connection_security=none\nsmtp.secondary_connection_security=\n"
    "smtp.primary_authentication_method=none\nsmtp.secondary_authentication_method=\n"
    "smtp.primary_username=door\nsmtp.secondary_username=\nsmtp.primary_password=pw1\n"
    "smtp.secondary_password=pw2\nsmtp.primary_from_address=door@example\nsmtp.secondary_from_address=\n"
    "smtp.primary_to_address=desk@example\nsmtp.secondary_to_address=\nsmtp.primary_to_name=Desk\n"
    "smtp.secondary_to_name=\nsmtp.primary_from_name=Door\nsmtp.secondary_from_name=\n";

// Bridge, daemon and stored settings are shared by the whole suite. What one test writes stays in
// the bridge and can be read by a later one, so a test that expects a value from the table must
// not follow one that changes that key.
class WdrTopics : public ::testing::Test {
protected:
    // Stays -1 until the bridge is started, so the tear-down, which also runs after a failed
    // set-up, does not signal a process that never existed.
    static inline pid_t fake = -1;
    static inline std::string log_path, control_path;

    static void SetUpTestSuite()
    {
        // Outside the harness the suite fails here instead of being skipped, before any process is
        // started or any address is added.
        ASSERT_FALSE(harness_device_root().empty()) << "runs inside tests/harness/ns-run";
        log_path = run_dir() + "/bridge.log";
        control_path = run_dir() + "/bridge.ctl";
        std::string table = run_dir() + "/bridge.table";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file; the table is therefore complete before the bridge is started with it.
        std::ofstream(table) << BRIDGE_TABLE;
        fake = harness_spawn({BRIDGE_FAKE, "--log", log_path, "--control", control_path, "--table", table});
        ASSERT_GT(fake, 0);
        // The control path appearing is taken as the sign that the bridge is up. The wait lasts
        // about 100 * 20 ms = 2 s at most, and running out of it is not reported here.
        for (int i = 0; i < 100 && !fs::exists(control_path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // This pid belongs to the launching process, not to the daemon that goes on running.
        // Readiness is therefore judged by the port below, not by the pid.
        pid_t parent = harness_spawn({VELKOR_BIN}, harness_device_root().c_str());
        ASSERT_GT(parent, 0);
        waitpid(parent, nullptr, 0);  // daemon(): the parent ends at once
        // Gives the daemon about 200 * 100 ms = 20 s to listen, and ends at the first connection
        // that succeeds.
        for (int i = 0; i < 200 && !port_open(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(port_open()) << "velkor does not listen on 8080";
        ASSERT_EQ(harness_run({"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}), 0);
    }

    static void TearDownTestSuite()
    {
        // The daemon ends with the harness's namespace; the fake is ours.
        if (fake > 0)
            harness_stop(fake, SIGTERM, 5);
    }

    // Hands the bridge one command line. A "next ..." command applies to one coming request, and
    // several of them are used up in the order they were given. A failed assertion in here ends
    // this helper but not the test that called it.
    static void control(const std::string &command)
    {
        // Without O_CREAT a missing control path fails the assertion below instead of leaving a
        // new file that nobody reads.
        int fd = open(control_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string line = command + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
    }

    // Reads the whole log anew on each call. Tests take the number of lines as a mark before a
    // request and later look at the lines from that index on.
    static strings log_lines()
    {
        strings lines;
        std::ifstream in(log_path);
        // Drops the first word of the line. Without a space, find returns npos, and npos + 1 wraps
        // to 0, so the line is kept whole.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    // Request texts that reached the bridge after log line `from`.
    // The discovery thread's reads (ws_discovery.*, which the fake does not answer, so the
    // thread gives up after its four tries) come at their own times and are left out.
    static strings requests(size_t from)
    {
        strings out;
        strings lines = log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            // The request text starts after the first comma. Later commas belong to the value, as
            // in advanced_phone.info_dial_numbers=300,301, so the search must not run from the
            // end.
            size_t comma = lines[i].find(',');
            // rfind with position 0 tests the start of the line only, which leaves out the
            // bridge's notes on control commands. The 13 is the length of "ws_discovery." and has
            // to change with that text.
            if (lines[i].rfind("control ", 0) != 0 && comma != std::string::npos &&
                lines[i].compare(comma + 1, 13, "ws_discovery.") != 0)
                out.push_back(lines[i].substr(comma + 1));
        }
        return out;
    }

    // Posts <wdr:operation>inner</wdr:operation> as SOAP 1.2; extra curl arguments first.
    static answer_t call(const std::string &operation, const std::string &inner, strings extra = {})
    {
        // Each call overwrites the same two files, so calls must follow one another and cannot run
        // in parallel.
        std::string request = run_dir() + "/request.xml", body = run_dir() + "/answer.xml";
        // The inner text is pasted in unescaped. Callers write markup themselves and must give
        // special characters as references, such as &quot; for a quote.
        std::ofstream(request) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
                                  "xmlns:wdr=\"http://www.wendro.com/wsdl/q-series\"><soap:Body><wdr:"
                               << operation << ">" << inner << "</wdr:" << operation
                               << "></soap:Body></soap:Envelope>";
        // The body goes to the file and the status code to standard output, where harness_run
        // picks it up. -4 keeps localhost on the IPv4 loopback address, and the 30 s limit leaves
        // room for operations that wait on purpose, such as SetNvrStream.
        strings args = {"curl", "-4", "-s", "--max-time", "30", "-o", body, "-w", "%{http_code}", "-H",
                        "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@" + request};
        // An extra Host header given here replaces the one curl would derive from the URL, which
        // lets a test change the header while the connection still goes to localhost.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://localhost:8080/");
        std::string code;
        harness_run(args, &code);
        answer_t a;
        // curl prints 000 when it got no HTTP response, which becomes 0 and so fails a comparison
        // with 200 or 400.
        a.http = std::atoi(code.c_str());
        std::ifstream in(body);
        a.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return a;
    }
};

TEST_F(WdrTopics, MicSpeakerReadsAllAndStartsTheTestAfterBothWrites)
{
    // The mark is taken before the call, so requests(mark) returns what reached the bridge from
    // here on and leaves out the traffic of earlier tests.
    size_t mark = log_lines().size();
    answer_t a = call("GetMicSpeaker", "");
    ASSERT_EQ(a.http, 200) << a.body;
    EXPECT_EQ(requests(mark), (strings{"diagnostic.test_mic_level", "diagnostic.test_speaker_level",
                                       "diagnostic.app_ver", "diagnostic.bl_ver", "diagnostic.pass_fail",
                                       "diagnostic.baseline_adc", "diagnostic.mic_spk_active",
                                       "diagnostic.muted_mic_active"}));
    EXPECT_TRUE(a.has("MicLevel", "3") && a.has("PicApplication", "1.7") && a.has("LastMutedMicActive", "no"))
        << a.body;

    mark = log_lines().size();
    a = call("GetMicSpeaker", "<wdr:PicApplication/>");
    // A selector element narrows the read to its own key; the empty request above asked for all
    // eight.
    EXPECT_EQ(requests(mark), strings{"diagnostic.app_ver"});
    EXPECT_TRUE(a.has("PicApplication", "1.7") && !a.has_field("MicLevel")) << a.body;

    mark = log_lines().size();
    a = call("SetMicSpeaker", "<wdr:MicLevel>6</wdr:MicLevel><wdr:SpeakerLevel>7</wdr:SpeakerLevel>"
                              "<wdr:PicApplication>9.9</wdr:PicApplication>");
    ASSERT_EQ(a.http, 200) << a.body;
    // Both levels must be stored before diag_thread.D1 starts the test, which would otherwise run
    // with the old ones. PicApplication can be read but not set, so it is dropped without a fault.
    // In the answer, SpeakerLevel repeats the 7 that was sent, while MicLevel is 0 and not the 6.
    EXPECT_EQ(requests(mark), (strings{"diagnostic.test_mic_level=6", "diagnostic.test_speaker_level=7",
                                       "diag_thread.D1"}));
    EXPECT_TRUE(a.has("MicLevel", "0") && a.has("SpeakerLevel", "7") && !a.has_field("PicApplication"))
        << a.body;

    // Without MicLevel no test starts; a timed-out test still answers 0.
    mark = log_lines().size();
    a = call("SetMicSpeaker", "<wdr:SpeakerLevel>2</wdr:SpeakerLevel>");
    EXPECT_EQ(requests(mark), strings{"diagnostic.test_speaker_level=2"});
    // The harmless delay is used up by the write of test_mic_level, so the time-out after it meets
    // the second request, diag_thread.D1. Without this line the write itself would fail.
    control("next delay 0");
    control("next timeout");
    a = call("SetMicSpeaker", "<wdr:MicLevel>1</wdr:MicLevel>");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(a.has("MicLevel", "0")) << a.body;
}

TEST_F(WdrTopics, RelayDiagStoresAndActivates)
{
    size_t mark = log_lines().size();
    answer_t a = call("SetRelayDiag", "<wdr:ActivationTime>7</wdr:ActivationTime>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The value goes out twice, first to be stored under phone and then to the diagnostic thread
    // that acts on it. The answer is 0 and does not repeat the 7; the stored 7 shows in the read
    // that follows.
    EXPECT_EQ(requests(mark), (strings{"phone.activation_time=7", "diag_thread.activation_time=7"}));
    EXPECT_TRUE(a.has("ActivationTime", "0")) << a.body;
    a = call("GetRelayDiag", "");
    EXPECT_TRUE(a.has("ActivationTime", "7")) << a.body;

    // Without the field there is nothing to store or to activate, and the empty request still
    // succeeds.
    mark = log_lines().size();
    a = call("SetRelayDiag", "");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());
    EXPECT_FALSE(a.has_field("ActivationTime")) << a.body;
}

TEST_F(WdrTopics, AdvPhoneReadsInElementOrderAndWritesInItsOwn)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetAdvPhone", "");
    ASSERT_EQ(a.http, 200) << a.body;
    EXPECT_EQ(requests(mark),
              (strings{"advanced_phone.spk_mode", "advanced_phone.id_number", "advanced_phone.daily_test_call",
                       "advanced_phone.test_call_time", "advanced_phone.test_call_number",
                       "advanced_phone.alternating_switch_action",
                       "advanced_phone.call_led_control_automatic_enabled", "advanced_phone.vox_sensitivity",
                       "advanced_phone.vox_delay", "advanced_phone.info_dial_numbers"}));
    // The stored texts are converted on the way out: 1 becomes true for CallLEDControl, 0x10 is
    // read as hexadecimal and answered as 16, and the comma list 200,,201 becomes separate Value
    // elements.
    EXPECT_TRUE(a.has("DailyTestCall", "true") && a.has("CallLEDControl", "true") &&
                a.has("AlternatingSwitchAction", "false") && a.has("VoxSensitivity", "16") &&
                a.has("Value", "200") && a.has("Value", "201"))
        << a.body;

    mark = log_lines().size();
    a = call("SetAdvPhone",
             "<wdr:SpeakerMode>silent_monitor</wdr:SpeakerMode><wdr:IdNumber>18</wdr:IdNumber>"
             "<wdr:DailyTestCall>false</wdr:DailyTestCall><wdr:TestCallStartTime>13:00</wdr:TestCallStartTime>"
             "<wdr:TestCallNumber>101</wdr:TestCallNumber>"
             "<wdr:AlternatingSwitchAction>true</wdr:AlternatingSwitchAction>"
             "<wdr:CallLEDControl>false</wdr:CallLEDControl><wdr:VoxSensitivity>4</wdr:VoxSensitivity>"
             "<wdr:VoxDelay>5</wdr:VoxDelay>"
             "<wdr:InfoDialNumbers><wdr:Value>300</wdr:Value><wdr:Value>301</wdr:Value></wdr:InfoDialNumbers>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The order is the handler's own, not that of the request: the dial numbers come last in the
    // XML but are sent sixth, ahead of the switch action. Their Value elements are joined into one
    // comma list, 300,301.
    EXPECT_EQ(requests(mark),
              (strings{"advanced_phone.spk_mode=silent_monitor", "advanced_phone.id_number=18",
                       "advanced_phone.daily_test_call=false", "advanced_phone.test_call_time=13:00",
                       "advanced_phone.test_call_number=101", "advanced_phone.info_dial_numbers=300,301",
                       "advanced_phone.alternating_switch_action=true",
                       "advanced_phone.call_led_control_automatic_enabled=false",
                       "advanced_phone.vox_sensitivity=4", "advanced_phone.vox_delay=5"}));
    EXPECT_TRUE(a.has("SpeakerMode", "silent_monitor") && a.has("Value", "301")) << a.body;
}

TEST_F(WdrTopics, SoundFilePagesDeleteAndPlay)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetAudioFileMgr", "");
    ASSERT_EQ(a.http, 200) << a.body;
    // With no selector all ten pages are read, RD0 to RD9 in order. The delete and play keys are
    // left out, since they are commands and not stored settings.
    strings pages;
    for (int i = 0; i < 10; i++)
        pages.push_back("audio_file_mgr.RD" + std::to_string(i));
    EXPECT_EQ(requests(mark), pages);
    EXPECT_TRUE(a.has("AudioFileList0", "a.wsf,b.wsf") && !a.has_field("AudioFileDel")) << a.body;

    // Only the delete selector: nothing to read, an empty answer.
    mark = log_lines().size();
    a = call("GetAudioFileMgr", "<wdr:AudioFileDel/>");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());
    EXPECT_FALSE(a.has_field("AudioFileList0")) << a.body;

    mark = log_lines().size();
    a = call("SetAudioFileMgr", "<wdr:AudioFilePlay>chime</wdr:AudioFilePlay><wdr:AudioFileDel>old</wdr:AudioFileDel>"
                                "<wdr:AudioFileList0>x</wdr:AudioFileList0>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The delete is sent before the play although the request names them the other way round.
    // AudioFileList0 is read-only and causes no request. The answer carries the bridge's replies,
    // K and E from its table, not the names that were sent.
    EXPECT_EQ(requests(mark), (strings{"audio_file_mgr.DF=old", "audio_file_mgr.PF=chime"}));
    EXPECT_TRUE(a.has("AudioFileDel", "K") && a.has("AudioFilePlay", "E") && !a.has_field("AudioFileList0"))
        << a.body;
}

TEST_F(WdrTopics, AnnouncementReadsAndWrites)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetAnnouncement", "<wdr:AudioFileList0/><wdr:NumberOfAnnouncements/>");
    ASSERT_EQ(a.http, 200) << a.body;
    // This operation also offers the sound-file pages, which come from the audio_file_mgr group
    // and not from announcement. The two selectors cause exactly two reads.
    EXPECT_EQ(requests(mark), (strings{"audio_file_mgr.RD0", "announcement.number_of_announcements"}));
    EXPECT_TRUE(a.has("AudioFileList0", "a.wsf,b.wsf") && a.has("NumberOfAnnouncements", "2")) << a.body;

    mark = log_lines().size();
    a = call("SetAnnouncement", "<wdr:Announcement>true</wdr:Announcement>"
                                "<wdr:NumberOfAnnouncements>3</wdr:NumberOfAnnouncements>"
                                "<wdr:AnnouncementFilename>doorbell</wdr:AnnouncementFilename>");
    ASSERT_EQ(a.http, 200) << a.body;
    // All three values are written, in this order and with no reload request after them, and the
    // answer repeats what was written.
    EXPECT_EQ(requests(mark), (strings{"announcement.announcement_enabled=true",
                                       "announcement.number_of_announcements=3",
                                       "announcement.announcement_filename=doorbell"}));
    EXPECT_TRUE(a.has("Announcement", "true") && a.has("AnnouncementFilename", "doorbell")) << a.body;
}

// Sound-file names that could leave the sound directory or break the quoted call-control
// command are refused before anything is written, in every field that carries one.
TEST_F(WdrTopics, BadSoundFileNamesAreRefused)
{
    const struct {
        const char *operation;
        const char *field;
    } fields[] = {{"SetAudioFileMgr", "AudioFileDel"},
                  {"SetAudioFileMgr", "AudioFilePlay"},
                  {"SetAnnouncement", "AnnouncementFilename"}};
    // The quote, tab and carriage return are character references, so they reach the handler as
    // real bytes after XML parsing. A literal carriage return would not, because an XML parser
    // turns it into a line feed.
    const char *names[] = {"", ".", "..", "../../etc/passwd", "a/b", "a&quot;b", "a&#9;b", "a&#13;b"};
    for (const auto &f : fields)
        for (const char *name : names) {
            SCOPED_TRACE(std::string(f.field) + " " + name);
            size_t mark = log_lines().size();
            std::string field = f.field;
            // For SetAnnouncement the valid Announcement field would be written before the file
            // name. That nothing at all reaches the bridge shows that the name is checked ahead of
            // the first write.
            answer_t a = call(f.operation, "<wdr:Announcement>true</wdr:Announcement><wdr:" + field + ">" + name +
                                               "</wdr:" + field + ">");
            EXPECT_NE(a.http, 200);
            EXPECT_TRUE(a.fault()) << a.body;
            EXPECT_TRUE(requests(mark).empty());
        }
}

// A Set stops at the first field whose reply does not answer it: the fields before it stay
// written, the ones after it are not sent, and the client gets a fault.
TEST_F(WdrTopics, SetStopsAtAFieldWhoseReplyFails)
{
    // Three kinds of reply that do not answer the request. The last is an error text from the
    // bridge that names the key, and it must not be taken for a value.
    const char *modes[] = {"timeout", "foreign", "raw advanced_phone.daily_test_call has an invalid value"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        // Two harmless commands let SpeakerMode and IdNumber through, so the failing one meets the
        // third write, DailyTestCall. The count has to follow the order in which the handler
        // writes its fields.
        control("next delay 0");
        control("next delay 0");
        control(std::string("next ") + mode);
        size_t mark = log_lines().size();
        answer_t a = call("SetAdvPhone", "<wdr:SpeakerMode>on</wdr:SpeakerMode><wdr:IdNumber>19</wdr:IdNumber>"
                                         "<wdr:DailyTestCall>true</wdr:DailyTestCall>"
                                         "<wdr:TestCallStartTime>14:00</wdr:TestCallStartTime>");
        EXPECT_NE(a.http, 200);
        EXPECT_TRUE(a.fault()) << a.body;
        // The third write is in the log because it was sent and only its reply failed. The start
        // time after it is missing, and the first two are not taken back.
        EXPECT_EQ(requests(mark), (strings{"advanced_phone.spk_mode=on", "advanced_phone.id_number=19",
                                           "advanced_phone.daily_test_call=true"}));
    }
}

// Every operation refuses a client that is not local before anything reaches the bridge.
// curl reaches the daemon through localhost:8080 in both cases, so only the peer or the Host
// header differs from an accepted request.
TEST_F(WdrTopics, NonLocalClientsAreRefused)
{
    // The list is kept by hand, so a new operation is covered only once its name is added here.
    const char *operations[] = {
        "GetMicSpeaker", "SetMicSpeaker", "GetRelayDiag",     "SetRelayDiag",     "GetAdvPhone",  "SetAdvPhone",
        "GetAudioFileMgr", "SetAudioFileMgr", "GetAnnouncement", "SetAnnouncement", "GetNetwork", "SetNetwork",
        "GetSip",        "SetSip",        "GetRelay",         "SetRelay",         "GetExternalRelay",
        "SetExternalRelay", "GetMulticast", "SetMulticast",   "GetStream",        "SetStream",    "GetNvrStream",
        "SetNvrStream",  "GetSMTP",       "SetSMTP",          "GetSMTPTest"};
    for (const char *operation : operations) {
        SCOPED_TRACE(operation);
        size_t mark = log_lines().size();
        // Position 3 is right after Get or Set, so this matches GetRelay and SetRelay, and the
        // RelayDiag pair too, but not GetExternalRelay, where the word starts at 11. The id has to
        // be a valid one: an unknown id is also answered with 400 and would hide a missing client
        // check.
        std::string inner = std::string(operation).find("Relay") == 3 ? "<wdr:id>1</wdr:id>" : "";
        // The wrong Host header from loopback, and the right one from a second address on lo.
        answer_t a = call(operation, inner, {"-H", "Host: 127.0.0.1:8080"});
        EXPECT_EQ(a.http, 400);
        a = call(operation, inner, {"--interface", "192.0.2.1"});
        EXPECT_EQ(a.http, 400);
        EXPECT_TRUE(requests(mark).empty());
    }
}

TEST_F(WdrTopics, SipKeysOnTheCallControlService)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetSip", "");
    ASSERT_EQ(a.http, 200) << a.body;
    // arcnet.UP, the password, is not among the keys read, even when every field is asked for.
    EXPECT_EQ(requests(mark), (strings{"arcnet.UU", "arcnet.UD", "arcnet.UC", "arcnet.UX", "arcnet.UR",
                                       "arcnet.US", "arcnet.UL", "arcnet.UT"}));
    // Port and expiry are stored in hexadecimal: 13c4 is 5060 and e10 is 3600.
    EXPECT_TRUE(a.has("LocalPort", "5060") && a.has("RegistrationExpiry", "3600") && !a.has_field("Password"))
        << a.body;

    // Asking for the password by name is not a fault; the request succeeds with nothing read and
    // nothing returned.
    mark = log_lines().size();
    a = call("GetSip", "<wdr:Password/>");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());
    EXPECT_FALSE(a.has_field("Password")) << a.body;

    mark = log_lines().size();
    a = call("SetSip", "<wdr:UserID>1002</wdr:UserID><wdr:Password>s3cret</wdr:Password>"
                       "<wdr:LocalPort>5062</wdr:LocalPort>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The port goes back to hexadecimal, 5062 to 13c6. ME and MR follow once, after the last
    // field, so that they cover all the writes before them.
    EXPECT_EQ(requests(mark), (strings{"arcnet.UU=1002", "arcnet.UP=s3cret", "arcnet.UL=13c6", "arcnet.ME=1",
                                       "arcnet.MR=1"}));
    EXPECT_TRUE(a.has("UserID", "1002") && a.has("LocalPort", "5062") && !a.has_field("Password")) << a.body;
    // The bridge's own log does contain the password, as the line above shows; this searches the
    // log that the harness collects.
    EXPECT_TRUE(harness_log_matching("s3cret").empty()) << "the password was logged";

    // Nothing to write: not even the save.
    mark = log_lines().size();
    a = call("SetSip", "");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());
}

TEST_F(WdrTopics, NetworkSwitchesVlanIdAndSave)
{
    answer_t a = call("GetNetwork", "");
    ASSERT_EQ(a.http, 200) << a.body;
    EXPECT_TRUE(a.has("IDForAllPackets", "4095") && a.has("VLANInterface", "false") && a.has("VLANDHCPMode", "true") &&
                a.has("Value", "1.1.1.1"))
        << a.body;

    size_t mark = log_lines().size();
    a = call("SetNetwork", "<wdr:VLANInterface>true</wdr:VLANInterface><wdr:IDForAllPackets>5000</wdr:IDForAllPackets>"
                           "<wdr:DNS><wdr:Value>9.9.9.9</wdr:Value></wdr:DNS>");
    ASSERT_EQ(a.http, 200) << a.body;
    // An id above the limit is lowered, not refused: 5000 becomes 4095 and is sent as fff. The
    // answer gives the lowered value, so a client can see what was stored.
    EXPECT_EQ(requests(mark), (strings{"arcnet.VA=1", "arcnet.VB=fff", "arcnet.WD0=9.9.9.9", "arcnet.ME=1",
                                       "arcnet.MR=1"}));
    EXPECT_TRUE(a.has("VLANInterface", "true") && a.has("IDForAllPackets", "4095")) << a.body;

    // A switch is answered true only for a reply beginning with "1".
    control("next raw VA=true");
    a = call("SetNetwork", "<wdr:VLANInterface>true</wdr:VLANInterface>");
    EXPECT_TRUE(a.has("VLANInterface", "false")) << a.body;

    // This request is refused as a whole before the first write, so not even the closing ME and MR
    // reach the bridge.
    mark = log_lines().size();
    a = call("SetNetwork", "<wdr:MACAddress>x</wdr:MACAddress><wdr:IDForAllPackets>-1</wdr:IDForAllPackets>");
    EXPECT_NE(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());
}

TEST_F(WdrTopics, RelaysByIdAndTheirReload)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetRelay", "<wdr:id>1</wdr:id>");
    ASSERT_EQ(a.http, 200) << a.body;
    EXPECT_EQ(requests(mark).size(), 7u);
    // The stored number 1 is answered as the name DoorStrikeMode, and the UnlatchCode comes from
    // off_code, which holds #1.
    EXPECT_TRUE(a.has("id", "1") && a.has("RelayMode", "DoorStrikeMode") && a.has("DoorStrikeBuzz", "Enabled") &&
                a.has("UnlatchCode", "#1"))
        << a.body;

    // The second relay's group is not in the key table: the first reply refuses it.
    mark = log_lines().size();
    a = call("GetRelay", "<wdr:id>2</wdr:id>");
    EXPECT_NE(a.http, 200);
    EXPECT_EQ(requests(mark), strings{"relay_two.relay_mode"});

    // An id outside the known relays is turned down by the daemon itself, with 400 and no request.
    // With id 2 above, it was the bridge's reply that ended the operation.
    mark = log_lines().size();
    a = call("GetRelay", "<wdr:id>3</wdr:id>");
    EXPECT_EQ(a.http, 400);
    EXPECT_TRUE(requests(mark).empty());

    mark = log_lines().size();
    a = call("SetRelay", "<wdr:id>1</wdr:id><wdr:RelayMode>Doorbell</wdr:RelayMode>"
                         "<wdr:DoorStrikeBuzz>Disabled</wdr:DoorStrikeBuzz>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The mode name is turned into its number, Doorbell into 4. The reload goes last, so that the
    // relay thread finds both new values already stored.
    EXPECT_EQ(requests(mark), (strings{"relay_one.relay_mode=4", "relay_one.door_strike_buzz=Disabled",
                                       "network_relay_thread.update_settings"}));
    EXPECT_TRUE(a.has("id", "1") && a.has("RelayMode", "Doorbell") && a.has("DoorStrikeBuzz", "Disabled")) << a.body;
}

TEST_F(WdrTopics, ExternalRelayDiscoveryAndReload)
{
    size_t mark = log_lines().size();
    // Taken before the call, so that a discovery message from earlier traffic cannot satisfy the
    // wait below.
    size_t syslog_mark = harness_log_mark();
    answer_t a = call("GetExternalRelay", "");
    ASSERT_EQ(a.http, 200) << a.body;
    // Discovery is asked first and the stored settings after it. The password key is skipped, as
    // in the SIP and SMTP reads.
    EXPECT_EQ(requests(mark), (strings{"network_relay_thread.discover", "network_relay.enabled",
                                       "network_relay.mac_address", "network_relay.ip_address",
                                       "network_relay.username", "network_relay.mirror_index"}));
    EXPECT_TRUE(a.has("ExternalRelayList", "1,relay1:00:11:22:33:44:66:192.168.1.50") && !a.has_field("Password"))
        << a.body;
    // The message may reach the log after the answer has reached the client, hence a wait of up to
    // 2 s instead of a single look.
    EXPECT_TRUE(harness_wait_log("kelpd\\[[0-9]+\\]: Discovery message => 1,relay1", 2, syslog_mark));

    mark = log_lines().size();
    a = call("GetExternalRelay", "<wdr:Password/>");
    EXPECT_EQ(a.http, 200);
    EXPECT_TRUE(requests(mark).empty());

    // While the relay thread does not answer, the list is the bridge's text.
    control("next timeout");
    a = call("GetExternalRelay", "<wdr:ExternalRelayList/>");
    EXPECT_TRUE(a.has("ExternalRelayList", "timeout")) << a.body;

    mark = log_lines().size();
    a = call("SetExternalRelay", "<wdr:ExternalRelayList>x</wdr:ExternalRelayList><wdr:Enabled>true</wdr:Enabled>"
                                 "<wdr:Password>pw9</wdr:Password>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The discovered list is an output only, so a value sent for it is ignored. The relay thread
    // is told to reload after the last write, and neither the list nor the password comes back in
    // the answer.
    EXPECT_EQ(requests(mark), (strings{"network_relay.enabled=true", "network_relay.password=pw9",
                                       "network_relay_thread.update_settings"}));
    EXPECT_FALSE(a.has_field("Password") || a.has_field("ExternalRelayList")) << a.body;
}

TEST_F(WdrTopics, MulticastPagingKeyFollowsEnabled)
{
    // Enabled drives two keys: its own, and arcnet.PK, which becomes * when paging is off and 0
    // when it is on. The second is sent directly after the first and before the codec.
    const struct {
        const char *enabled;
        const char *key;
    } cases[] = {{"false", "arcnet.PK=*"}, {"true", "arcnet.PK=0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enabled);
        size_t mark = log_lines().size();
        answer_t a = call("SetMulticast", std::string("<wdr:Enabled>") + c.enabled + "</wdr:Enabled>"
                                                                                      "<wdr:Type>g711</wdr:Type>");
        ASSERT_EQ(a.http, 200) << a.body;
        EXPECT_EQ(requests(mark), (strings{std::string("multicast.enabled=") + c.enabled, c.key, "arcnet.VH=g711"}));
    }
    answer_t a = call("GetMulticast", "");
    EXPECT_TRUE(a.has("AddressPort", "239.0.0.1:5000") && a.has("Priority", "2")) << a.body;
}

TEST_F(WdrTopics, StreamResolutions)
{
    answer_t a = call("GetStream", "<wdr:Resolution/>");
    EXPECT_TRUE(a.has("Resolution", "1920x1080")) << a.body;  // a stored height of 480
    // The text gives width before height, but the height is written first. A resolution outside
    // the known ones is not refused: 640x480 is stored as 1080 and 1920, the same fallback the
    // read above applies to a stored height of 480.
    const struct {
        const char *text;
        const char *height;
        const char *width;
    } cases[] = {{"352x288", "288", "352"},
                 {"704x576", "576", "704"},
                 {"1280x720", "720", "1280"},
                 {"1920x1080", "1080", "1920"},
                 {"640x480", "1080", "1920"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t mark = log_lines().size();
        a = call("SetStream", std::string("<wdr:Resolution>") + c.text + "</wdr:Resolution>");
        ASSERT_EQ(a.http, 200) << a.body;
        EXPECT_EQ(requests(mark), (strings{std::string("stream_two.video_max_height=") + c.height,
                                           std::string("stream_two.video_max_width=") + c.width}));
        // Reads the pair back from the bridge, which shows that the stored height leads to the
        // same resolution again, the fallback included.
        a = call("GetStream", "<wdr:Resolution/>");
        EXPECT_TRUE(a.has("Resolution", std::string(c.width) + "x" + c.height)) << a.body;
    }
    // The recorder stream has its own group, stream_one, so the writes to stream_two above leave
    // its 1280x720 unchanged.
    a = call("GetNvrStream", "");
    EXPECT_TRUE(a.has("RTSPResolution", "1280x720") && a.has("RTSPPort", "554")) << a.body;
}

TEST_F(WdrTopics, NvrStreamSetRestartsTheStream)
{
    size_t mark = log_lines().size();
    auto start = std::chrono::steady_clock::now();
    answer_t a = call("SetNvrStream", "");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(a.http, 200) << a.body;
    // Even an empty Set sends the restart, unlike SetSip, which sends nothing when there is
    // nothing to write.
    EXPECT_EQ(requests(mark), strings{"stream_thread.restart=1"});
    // The operation answers only after a pause of at least 3 s; the upper bound leaves 2 s for
    // everything else. The steady clock keeps a change of the system time out of the measurement.
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 5.0);
}

TEST_F(WdrTopics, SmtpWritesEnabledFirstAndAlwaysReloads)
{
    size_t mark = log_lines().size();
    answer_t a = call("GetSMTP", "<wdr:PrimaryServer/>");
    ASSERT_EQ(a.http, 200) << a.body;
    strings reads = requests(mark);
    // Nine settings for each of the two servers make 18, and the enabled switch and the
    // notification flags bring it to 20. The PrimaryServer selector therefore narrows neither the
    // reads nor the answer.
    EXPECT_EQ(reads.size(), 20u);  // every field but the two passwords, selectors or not
    EXPECT_EQ(reads.front(), "notification_manager.enabled");
    EXPECT_TRUE(a.has("PrimaryServer", "mail.example") && a.has("PrimaryToName", "Desk") &&
                !a.has_field("PrimaryPassword") && !a.has_field("SecondaryPassword"))
        << a.body;

    mark = log_lines().size();
    a = call("SetSMTP", "<wdr:PrimaryServer>x</wdr:PrimaryServer>");
    ASSERT_EQ(a.http, 200) << a.body;
    // Without Enabled in the request the server name is not written at all, yet the call succeeds
    // and the reload is still sent.
    EXPECT_EQ(requests(mark), strings{"notification_mgr_thread.update_configuration=1"});

    mark = log_lines().size();
    a = call("SetSMTP", "<wdr:Enabled>true</wdr:Enabled><wdr:PrimaryServer>smtp.example</wdr:PrimaryServer>"
                        "<wdr:PrimaryPassword>pw7</wdr:PrimaryPassword><wdr:SecondaryPort>587</wdr:SecondaryPort>"
                        "<wdr:NotificationEnabledFlags>7</wdr:NotificationEnabledFlags>");
    ASSERT_EQ(a.http, 200) << a.body;
    // The port is written before the password although the request has them the other way round.
    // The flags come after all the smtp keys, and the reload comes last, when every value is
    // stored.
    EXPECT_EQ(requests(mark), (strings{"notification_manager.enabled=true", "smtp.primary_server=smtp.example",
                                       "smtp.secondary_port=587", "smtp.primary_password=pw7",
                                       "notification_manager.notification_enabled_flags=7",
                                       "notification_mgr_thread.update_configuration=1"}));
    EXPECT_FALSE(a.has_field("PrimaryPassword")) << a.body;

    // A failed write ends the writes; the reload is still sent and the result is a fault.
    control("next delay 0");
    // The delay before it is used up by the Enabled write, so the time-out meets primary_server
    // and primary_port is never sent.
    control("next timeout");
    mark = log_lines().size();
    a = call("SetSMTP", "<wdr:Enabled>true</wdr:Enabled><wdr:PrimaryServer>a</wdr:PrimaryServer>"
                        "<wdr:PrimaryPort>25</wdr:PrimaryPort>");
    EXPECT_NE(a.http, 200);
    EXPECT_EQ(requests(mark), (strings{"notification_manager.enabled=true", "smtp.primary_server=a",
                                       "notification_mgr_thread.update_configuration=1"}));
}

TEST_F(WdrTopics, SmtpTestIsTrueOnlyWhenTheMailWentOut)
{
    // A reply of 0 means the mail was sent. Any other outcome here, a time-out included, is an
    // ordinary answer of false with status 200 and not a fault, so a client has to read EmailSent
    // and cannot go by the status.
    const struct {
        const char *reply;
        const char *sent;
    } cases[] = {{"raw 0", "true"}, {"raw 1", "false"}, {"timeout", "false"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        control(std::string("next ") + c.reply);
        answer_t a = call("GetSMTPTest", "");
        ASSERT_EQ(a.http, 200) << a.body;
        EXPECT_TRUE(a.has("EmailSent", c.sent)) << a.body;
    }
}

} // namespace
