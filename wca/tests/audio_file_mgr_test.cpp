// Sound-file handler driven without queues, inside the namespace harness (its DEVICE_ROOT holds
// opt/audio, and the log lines are captured): listing pages, deletion by sound prefix, the play
// command and the file names that are refused.
#include "audio_file_mgr.h"
#include "harness.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One message the handler tried to send, kept by value so that a test can check it after the
// handler has returned. request() gives the handler record_send in place of a real queue, so each
// send becomes one of these, in sending order; answer() and the play test then pick them apart by
// id.
struct sent_t {
    unsigned priority;
    uint32_t src, dst, id;
    std::string data;
};

// ctx is the vector that request() puts beside this function in audio_file_mgr_t. The data is
// copied by its length, not up to a zero byte. The result is 0 every time, so the handler never
// meets a failed send in these tests.
int record_send(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                const char *data, uint32_t len)
{
    static_cast<std::vector<sent_t> *>(ctx)->push_back({priority, src, dst, id, {data, len}});
    return 0;
}

// Turns a listing into a set, because directory order is not fixed. "s0.wsf\r\n2\r\ns1.wsf\r\n2"
// gives "s0.wsf 2" and "s1.wsf 2"; an empty listing gives an empty set.
std::set<std::string> split_entries(const std::string &list)
{
    // The list alternates name and size lines; an entry is "name size".
    std::vector<std::string> lines;
    size_t at = 0;
    while (!list.empty()) {
        size_t end = list.find("\r\n", at);
        lines.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // The last line has no line end after it, so this is the loop's real exit; the while
        // condition only keeps an empty listing from yielding one empty line.
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    std::set<std::string> entries;
    for (size_t i = 0; i + 1 < lines.size(); i += 2)
        entries.insert(lines[i] + " " + lines[i + 1]);
    // A line end after the last size would add an empty line and make the count odd. The extra
    // entry then upsets the caller's count instead of the stray line being dropped unnoticed.
    if (lines.size() % 2 != 0)
        entries.insert("odd line count");
    return entries;
}

class AudioFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        // The assertion leaves SetUp at once. With an empty root, audio_ would be the relative
        // path opt/audio, and the removal below would work in the current directory.
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        audio_ = root_ / "opt/audio";
        fs::remove_all(audio_);
        fs::create_directories(audio_);
        // Taken last, so that logged() does not accept a line written before this test began.
        mark_ = harness_log_mark();
    }

    // The files the upload decoder leaves for one sound: three formats and the descriptor,
    // which holds the base name.
    void add_sound(const std::string &base)
    {
        for (const char *ext : {".ul", ".al", ".g722"})
            test_write_file(audio_ / (base + ext), "sound data");
        // The descriptor's size equals the length of the base name: "s0" gives two bytes. The
        // listing test relies on this to tell which file a listed size came from.
        test_write_file(audio_ / (base + ".wsf"), base);
    }

    // Looks at one level only and includes hidden files, so a directory shows up as its own name,
    // without its contents.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(audio_))
            names.insert(e.path().filename().string());
        return names;
    }

    // Sends one request from queue 6 and returns every record the handler sent.
    std::vector<sent_t> request(const std::string &text, uint32_t id = MSG_AUDIO_FILE,
                                uint32_t src = QUEUE_SOAP)
    {
        // The handler runs to its end inside this call, so the returned vector is the complete
        // reaction to one request. The text must fit in record.data; it may hold zero bytes, since
        // its length travels in record.len.
        std::vector<sent_t> sent;
        audio_file_mgr_t m{record_send, &sent};
        message_t record{};
        record.src = src;
        record.dst = QUEUE_AUDIO_FILE_MGR;
        record.id = id;
        record.len = static_cast<uint32_t>(text.size());
        std::memcpy(record.data, text.data(), text.size());
        audio_file_mgr_handle(&m, &record);
        return sent;
    }

    // The one answer a request must get: to the sender, priority 5, from 17, MSG_AUDIO_FILE.
    std::string answer(const std::string &text)
    {
        // Play commands are filtered out here, so this helper also suits requests that send more
        // than the answer. It relies on request()'s default sender: the answer is expected back at
        // QUEUE_SOAP.
        std::vector<sent_t> sent = request(text);
        std::vector<sent_t> answers;
        for (const sent_t &s : sent)
            if (s.id == MSG_AUDIO_FILE)
                answers.push_back(s);
        EXPECT_EQ(1u, answers.size()) << text;
        // EXPECT_EQ does not stop the function, so this return protects the indexing below. The
        // text returned differs from "K", "E" and the empty list, so the caller's comparison fails
        // too.
        if (answers.size() != 1)
            return "<no answer>";
        EXPECT_EQ(5u, answers[0].priority);
        EXPECT_EQ(QUEUE_AUDIO_FILE_MGR, answers[0].src);
        EXPECT_EQ(QUEUE_SOAP, answers[0].dst);
        return answers[0].data;
    }

    bool logged(const std::string &pattern)
    {
        return harness_wait_log(pattern, 5, mark_);
    }

    fs::path root_, audio_;
    size_t mark_ = 0;
};

TEST_F(AudioFiles, SevenSoundsListOverThreePages)
{
    for (int i = 0; i < 7; i++)
        add_sound("s" + std::to_string(i));
    // The hidden name does not end in .wsf, so it must not appear; if it did, the total would be
    // eight instead of seven.
    test_write_file(audio_ / ".descriptor-AbC123", "s7"); // a descriptor not yet in place

    struct {
        const char *request;
        size_t count;
    } const cases[] = {{"RD0", 5}, {"RD1", 2}, {"RD2", 0}, {"RD9", 0}};
    // Collects names over all the pages: a sound repeated on a second page fails the insert, and
    // one that is skipped leaves the total below seven.
    std::set<std::string> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        std::string list = answer(c.request);
        std::set<std::string> entries = split_entries(list);
        EXPECT_EQ(c.count, entries.size()) << list;
        for (const std::string &e : entries) {
            // Each entry is a descriptor and its size: the base name it holds.
            std::string name = e.substr(0, e.find(' '));
            EXPECT_EQ(".wsf", name.substr(name.size() - 4));
            // For "s0.wsf" the name has 6 characters, less 4 for the extension, so the listed size
            // must be "2".
            EXPECT_EQ(std::to_string(name.size() - 4), e.substr(e.find(' ') + 1));
            EXPECT_TRUE(all.insert(name).second) << name << " listed twice";
        }
        if (c.count == 0) {
            EXPECT_EQ("", list);
        } else {
            EXPECT_NE("\r\n", list.substr(list.size() - 2)) << "final line end kept";
        }
    }
    EXPECT_EQ(7u, all.size());
}

TEST_F(AudioFiles, PageOtherThanADigitIsPageZero)
{
    // Seven sounds make the pages differ: page 0 has five and page 1 has two, so reading "RD-1" as
    // page 1 would be noticed.
    for (int i = 0; i < 7; i++)
        add_sound("s" + std::to_string(i));
    std::string page0 = answer("RD0");
    for (const char *r : {"RDx", "RD", "RD-1"}) {
        SCOPED_TRACE(r);
        EXPECT_EQ(page0, answer(r));
    }
}

TEST_F(AudioFiles, EntryThatWouldReachTheLimitIsLeftOut)
{
    // A single sound on its page: added while its name length plus 10 is below 226.
    struct {
        size_t name_length;
        bool listed;
    } const cases[] = {{215, true}, {216, false}, {250, false}};
    // Both sides of the limit are tried: 215 + 10 = 225 is still below 226, while 216 + 10 = 226
    // is not. The directory is rebuilt each time so that the name is alone on its page.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name_length);
        fs::remove_all(audio_);
        fs::create_directories(audio_);
        std::string name = std::string(c.name_length - 4, 'n') + ".wsf";
        test_write_file(audio_ / name, "n");
        std::string list = answer("RD0");
        EXPECT_EQ(c.listed ? name + "\r\n1" : "", list);
    }
}

TEST_F(AudioFiles, SizeThatCannotBeHadIsLeftEmpty)
{
    // A link to a missing target is found when the directory is read, but its size cannot be
    // looked up. The name and its line end stay, which keeps names and sizes alternating.
    fs::create_symlink(audio_ / "gone", audio_ / "ghost.wsf");
    EXPECT_EQ("ghost.wsf\r\n", answer("RD0"));
    EXPECT_TRUE(logged("Can't find size for .*/opt/audio/ghost\\.wsf$"));
}

TEST_F(AudioFiles, MissingDirectoryGivesAnEmptyList)
{
    fs::remove_all(audio_);
    // The answer is the same as for a page without sounds; only the log line tells the two apart.
    EXPECT_EQ("", answer("RD0"));
    EXPECT_TRUE(logged("opendir\\(.*/opt/audio\\) error$"));
}

TEST_F(AudioFiles, DeleteTakesOnlyTheFilesOfThatSound)
{
    struct {
        const char *name;
        std::vector<std::string> before; // sounds (base names) written as the decoder does
        std::vector<std::string> extra;  // other files
        const char *request;
        const char *answer;
        // The whole expected content of the directory after the request, so a file deleted by
        // mistake and one wrongly left behind both fail the comparison.
        std::set<std::string> left;
        const char *log; // a line that must appear, or null
    } const cases[] = {
        // chime.txt is a single-extension leftover of the same base: it goes too.
        {"descriptor name deletes all formats, not chime.v2", {"chime", "chime.v2", "other"},
         {"chime.txt"}, "DF=chime.wsf", "K",
         {"chime.v2.ul", "chime.v2.al", "chime.v2.g722", "chime.v2.wsf", "other.ul", "other.al",
          "other.g722", "other.wsf"},
         nullptr},
        {"format name works as well", {"chime"}, {}, "DF=chime.ul", "K", {}, nullptr},
        {"name without a dot is the whole base", {"bell", "bell.v2", "bellx"}, {}, "DF=bell", "K",
         {"bell.v2.ul", "bell.v2.al", "bell.v2.g722", "bell.v2.wsf", "bellx.ul", "bellx.al",
          "bellx.g722", "bellx.wsf"},
         nullptr},
        {"a sound that is not there is already deleted", {"other"}, {}, "DF=none.wsf", "K",
         {"other.ul", "other.al", "other.g722", "other.wsf"}, nullptr},
        {"a quote is a file name character here", {"say \"hi\""}, {}, "DF=say \"hi\".wsf", "K", {},
         nullptr},
        {"no equals sign", {"chime"}, {}, "DFchime.wsf", "E",
         {"chime.ul", "chime.al", "chime.g722", "chime.wsf"}, "Incorrect DF command format$"},
        {"empty base would take hidden files", {}, {".descriptor-AbC123", ".ul"}, "DF=.wsf", "E",
         {".descriptor-AbC123", ".ul"}, "Unable to delete file \\.wsf$"},
        {"a file that cannot be unlinked fails the request", {}, {"dir.d/inner"}, "DF=dir.wsf",
         "E", {"dir.d"}, "Cannot delete .*/opt/audio/dir\\.d, errno = 21$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(audio_);
        fs::create_directories(audio_);
        for (const std::string &b : c.before)
            add_sound(b);
        for (const std::string &e : c.extra)
            test_write_file(audio_ / e, "x");
        // A fresh mark for each case, so that a line logged by an earlier case cannot satisfy this
        // one.
        size_t mark = harness_log_mark();
        EXPECT_EQ(c.answer, answer(c.request));
        EXPECT_EQ(c.left, files());
        if (c.log != nullptr) {
            EXPECT_TRUE(harness_wait_log(c.log, 5, mark)) << c.log;
        }
    }
}

TEST_F(AudioFiles, RefusedNamesDeleteNothing)
{
    // "../x.wsf" would reach opt/x.*; the others cannot name a sound of this directory.
    test_write_file(root_ / "opt/x.ul", "outside");
    test_write_file(root_ / "opt/x.wsf", "x");
    // This sound really exists under its odd name, so the unchanged directory shows that the
    // refusal protected it.
    add_sound("a\rb");
    add_sound("keep");
    std::set<std::string> before = files();
    for (const char *r : {"DF=../x.wsf", "DF=", "DF=.", "DF=..", "DF=a\rb.wsf", "DF=a\nb.wsf",
                          "DF=sub/keep.wsf"}) {
        SCOPED_TRACE(r);
        size_t mark = harness_log_mark();
        // Deleting an absent sound is answered "K", so "E" here means that the name itself was
        // turned down.
        EXPECT_EQ("E", answer(r));
        EXPECT_TRUE(harness_wait_log("Refusing file name ", 5, mark));
    }
    EXPECT_EQ(before, files());
    EXPECT_TRUE(fs::exists(root_ / "opt/x.ul"));
    // The explicit length of 13 keeps the zero byte and the "x" after it. Without it the string
    // would end at "DF=keep.wsf", a valid request that deletes the sound.
    std::string nul("DF=keep.wsf\0x", 13);
    EXPECT_EQ("E", answer(nul));
    EXPECT_EQ(before, files());
}

TEST_F(AudioFiles, PlaySendsTheCommandOnlyForAFileThatIsThere)
{
    add_sound("chime");
    // This file and the two below exist so that "E" cannot be put down to a missing file: "../x"
    // from opt/audio leads to this one. A quote in a name would end the quoted name in the FP
    // command early.
    test_write_file(root_ / "opt/x", "outside");
    test_write_file(audio_ / "say\"hi\".ul", "x");
    test_write_file(audio_ / "cr\r.ul", "x");
    struct {
        const char *request;
        const char *answer;
        const char *command; // what goes to the call-control link, or null for nothing
        const char *log;
    } const cases[] = {
        {"PF=chime.ul", "K", "FP \"chime.ul\" TO_BOTH", nullptr},
        {"PF=chime.wsf", "K", "FP \"chime.wsf\" TO_BOTH", nullptr},
        {"PF=missing.ul", "E", nullptr, "Can't play audio file: missing\\.ul$"},
        {"PF=../x", "E", nullptr, "Refusing file name \\.\\./x$"},
        {"PF=say\"hi\".ul", "E", nullptr, "Refusing file name "},
        {"PF=cr\r.ul", "E", nullptr, "Refusing file name cr\\.\\.ul$"},
        {"PF=", "E", nullptr, "Refusing file name "},
        {"PFchime.ul", "E", nullptr, "^<187>.*\\[22\\] .*Incorrect FP command format$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        size_t mark = harness_log_mark();
        std::vector<sent_t> sent = request(c.request);
        std::vector<sent_t> commands;
        std::string reply;
        for (const sent_t &s : sent) {
            if (s.id == MSG_ARCNET)
                commands.push_back(s);
            else if (s.id == MSG_AUDIO_FILE && s.dst == QUEUE_SOAP)
                reply = s.data;
        }
        EXPECT_EQ(c.answer, reply);
        if (c.command == nullptr) {
            EXPECT_TRUE(commands.empty());
        } else {
            // Has to be an ASSERT, because the lines after it index the first command.
            ASSERT_EQ(1u, commands.size());
            EXPECT_EQ(c.command, commands[0].data);
            EXPECT_EQ(5u, commands[0].priority);
            EXPECT_EQ(QUEUE_AUDIO_FILE_MGR, commands[0].src);
            // The command goes to the call-control queue, while the answer goes back to whoever
            // asked.
            EXPECT_EQ(QUEUE_ARCNET, commands[0].dst);
            // The command goes out before the answer.
            EXPECT_EQ(MSG_ARCNET, sent.front().id);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(harness_wait_log(c.log, 5, mark)) << c.log;
        }
    }
}

TEST_F(AudioFiles, OtherRecordsAndSendersGetNoAnswer)
{
    add_sound("chime");
    // An unknown or empty command from a valid sender still gets "E"; the records in the table
    // below get nothing at all.
    EXPECT_EQ("E", answer("XX"));
    EXPECT_TRUE(harness_wait_log("No valid command received$", 5, mark_));
    EXPECT_EQ("E", answer(""));

    struct {
        const char *name;
        uint32_t id, src;
    } const cases[] = {
        {"id 0", 0, QUEUE_SOAP},
        {"the service's reply to a play command", MSG_ARCNET, QUEUE_ARCNET},
        {"sender 0", MSG_AUDIO_FILE, 0},
        {"sender past the last queue", MSG_AUDIO_FILE, WCA_QUEUE_COUNT + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The text is a valid deletion on purpose: if a record were acted on without an answer,
        // the file count after the loop would show it.
        EXPECT_TRUE(request("DF=chime.wsf", c.id, c.src).empty());
    }
    EXPECT_EQ(4u, files().size()) << "a dropped request deleted files";
}

TEST(AudioFileNames, Check)
{
    struct {
        const char *name;
        // The length is given apart from the name because "a\0b" has a zero byte inside, where a
        // plain C string would end.
        size_t len;
        // The two differ only for the double quote, which the play command uses as its delimiter.
        // Bytes from 0x80 up, as in the UTF-8 "caf\xc3\xa9", are accepted, though they are
        // negative where char is signed; control characters and 0x7f are not.
        bool ok_delete, ok_play;
    } const cases[] = {
        {"chime.wsf", 9, true, true},   {"a", 1, true, true},      {"...", 3, true, true},
        {"", 0, false, false},          {".", 1, false, false},    {"..", 2, false, false},
        {"a/b", 3, false, false},       {"/", 1, false, false},    {"a\rb", 3, false, false},
        {"a\nb", 3, false, false},      {"a\tb", 3, false, false}, {"a\x7f", 2, false, false},
        {"a\0b", 3, false, false},      {"a\"b", 3, true, false},  {"caf\xc3\xa9", 5, true, true},
    };
    for (const auto &c : cases) {
        std::string_view name(c.name, c.len);
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(c.ok_delete, audio_file_mgr_name_ok(name, false));
        EXPECT_EQ(c.ok_play, audio_file_mgr_name_ok(name, true));
    }
}

} // namespace
