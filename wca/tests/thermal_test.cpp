// The thermal thread's parts without queues: threshold and reading parsers, the level rule with
// its hysteresis, the status texts, and the handler driven record by record with the sends and
// MIB writes recorded. The temperature file lives under a private DEVICE_ROOT.
#include "thermal.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One call of the send function. The data is kept as a copy of exactly len bytes, so a record can
// be checked after the handler has returned and may hold a raw key byte as well as text.
struct sent_t {
    unsigned priority;
    uint32_t src, dst, id;
    std::string data;
};

// Stands for both outside effects of the handler. A call is recorded before its result is
// returned, so an attempt that is told to fail through send_result or mib_result still shows up in
// the lists.
struct recorder_t {
    std::vector<sent_t> sent;
    std::vector<std::string> mib;  // "oid=value"
    int send_result = 0;
    int mib_result = 0;
};

// record_mib gets no context argument, unlike record_send, so it finds its recorder here.
// ThermalHandler sets this in SetUp and clears it in TearDown; record_mib follows it without a
// check, so it must be set before a MIB write can happen.
recorder_t *current = nullptr;

int record_send(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                const char *data, uint32_t len)
{
    recorder_t *r = static_cast<recorder_t *>(ctx);
    r->sent.push_back({priority, src, dst, id, std::string(data, len)});
    return r->send_result;
}

int record_mib(const char *oid, const char *value)
{
    current->mib.push_back(std::string(oid) + "=" + value);
    return current->mib_result;
}

// Builds a config from the same text the configuration would give. thermal_parse_levels already
// turns degrees into thousandths, so only the hysteresis is multiplied here: 5 becomes 5000.
thermal_config_t config_of(const char *thresholds, int hysteresis_degrees)
{
    thermal_config_t c{};
    c.interval = 60;
    thermal_parse_levels(thresholds, c.thresholds, THERMAL_LEVELS);
    c.hysteresis = hysteresis_degrees * 1000;
    return c;
}

// Entries are degrees and the table holds thousandths. Slots without an entry take the largest
// value given, not the last: "90,80" fills the rest with 90000. Parsing stops at the first entry
// that is not a number, so "80,x,90" counts one, and a sixth entry is ignored. With no usable
// entry the count is 0 and the table is all zeros.
TEST(Thermal, ThresholdTexts)
{
    struct Case {
        const char *text;
        int given;
        std::vector<int> table;
    } cases[] = {
        {"80,85,90,95,105", 5, {80000, 85000, 90000, 95000, 105000}},
        {"80,85", 2, {80000, 85000, 85000, 85000, 85000}},
        {"70", 1, {70000, 70000, 70000, 70000, 70000}},
        {"80,85,90,95,105,110", 5, {80000, 85000, 90000, 95000, 105000}},
        {" 60, 70 ,80", 3, {60000, 70000, 80000, 80000, 80000}},
        {"90,80", 2, {90000, 80000, 90000, 90000, 90000}},
        {"80,x,90", 1, {80000, 80000, 80000, 80000, 80000}},
        {"", 0, {0, 0, 0, 0, 0}},
        {"none", 0, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 shows a slot the parser left alone; even an empty text has to write all
        // five.
        int table[THERMAL_LEVELS] = {-1, -1, -1, -1, -1};
        EXPECT_EQ(thermal_parse_levels(c.text, table, THERMAL_LEVELS), c.given);
        EXPECT_EQ(std::vector<int>(table, table + THERMAL_LEVELS), c.table);
    }
}

// A reading is an optional sign, digits and at most one newline at the end. A leading blank, a
// second newline, a sign without digits or a value too large for an int gives EINVAL.
TEST(Thermal, ReadingTexts)
{
    struct Case {
        const char *text;
        int error;
        int temp;
    } cases[] = {
        {"45000\n", 0, 45000},  {"45000", 0, 45000},       {"100000\n", 0, 100000},
        {"-5000\n", 0, -5000},  {"+7000\n", 0, 7000},      {"", EINVAL, 0},
        {"\n", EINVAL, 0},      {"-\n", EINVAL, 0},        {"45a00\n", EINVAL, 0},
        {"45000\n\n", EINVAL, 0}, {" 45000\n", EINVAL, 0}, {"99999999999\n", EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int temp = 0;
        EXPECT_EQ(thermal_parse_temp(c.text, std::string(c.text).size(), &temp), c.error);
        // The temperature is compared only on success, so the tests promise nothing about the
        // output after an error.
        if (c.error == 0) {
            EXPECT_EQ(temp, c.temp);
        }
    }
}

// Gives each test its own device root, with the zone file inside it. DEVICE_ROOT belongs to the
// whole process, so two of these tests cannot run at once in one process.
class ThermalFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/thermal-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        setenv("DEVICE_ROOT", dir, 1);
        zone = root / "sys/devices/virtual/thermal/thermal_zone0/temp";
    }
    void TearDown() override
    {
        unsetenv("DEVICE_ROOT");
        // With an error code argument remove_all reports a failure instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void reading(const std::string &text) { test_write_file(zone, text); }

    fs::path root, zone;
};

// The size is judged before the content: "12\n" has 3 bytes and gives EFAULT although it is a
// number, while "warm\n" has an acceptable size and gets as far as the parser's EINVAL. A missing
// file has its own result, ENOENT.
TEST_F(ThermalFiles, MeasuringReadsTheZoneFile)
{
    struct Case {
        const char *text;
        int error;
        int temp;
    } cases[] = {
        {"45000\n", 0, 45000},
        {"100000\n", 0, 100000},        // 7 bytes: 100 degrees and above are readings too
        {"106000\n", 0, 106000},
        {"-12000\n", 0, -12000},
        {"12\n", EFAULT, 0},            // fewer than 4 bytes
        {"1234567890123456", EFAULT, 0}, // more than 15
        {"warm\n", EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        reading(c.text);
        int temp = 0;
        EXPECT_EQ(thermal_measure_temp(&temp), c.error);
        if (c.error == 0) {
            EXPECT_EQ(temp, c.temp);
        }
    }
    fs::remove(zone);
    int temp = 0;
    EXPECT_EQ(thermal_measure_temp(&temp), ENOENT);
}

// A level is entered when the temperature is strictly above its threshold and left only at or
// below that threshold minus the hysteresis. With the defaults, 86000 enters level 2 (above 85000)
// and 80001 still holds it. 80000 equals 85000 - 5000 and ends the hold, and as it is not above
// 80000 either, the level drops to 0 without passing 1. With "80,85" the last four slots all hold
// 85000, so 86000 goes straight to 5.
TEST(Thermal, LevelsRiseAtOnceAndFallPastTheHysteresis)
{
    struct Case {
        const char *name;
        const char *thresholds;
        int hysteresis;
        std::vector<int> temps;   // degrees times 1000
        std::vector<int> levels;  // after each
    } cases[] = {
        {"defaults: 86 is level 2, held down to 80, then 0", "80,85,90,95,105", 5,
         {86000, 84000, 80001, 80000}, {2, 2, 2, 0}},
        {"a threshold itself is not above it", "80,85,90,95,105", 5, {80000, 80001}, {0, 1}},
        {"rising through several levels", "80,85,90,95,105", 5,
         {81000, 91000, 96000, 100000, 106000}, {1, 3, 4, 4, 5}},
        {"falling from 5: held above 105 - 5", "80,85,90,95,105", 5, {106000, 100001, 100000},
         {5, 5, 4}},
        {"two thresholds: level 5 above 85, left at 80", "80,85", 5,
         {86000, 81000, 80000, 86000}, {5, 5, 0, 5}},
        {"no hysteresis", "80,85,90,95,105", 0, {86000, 85000, 84000}, {2, 1, 1}},
        {"cold", "80,85,90,95,105", 5, {-20000, 20000}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        thermal_config_t config = config_of(c.thresholds, c.hysteresis);
        // One state object serves all temperatures of a case, because the hold depends on the
        // level reached before; sharing it between cases would let one case's last level affect
        // the next.
        thermal_levels_t levels;
        std::vector<int> got;
        for (int t : c.temps) {
            // -1 is not a level, so a call that fails to set its output is visible in got.
            int level = -1;
            EXPECT_EQ(thermal_validate_temp_range(&config, &levels, t, &level), 0);
            got.push_back(level);
        }
        EXPECT_EQ(got, c.levels);
    }
    thermal_config_t config = config_of("80", 5);
    thermal_levels_t levels;
    int level;
    EXPECT_EQ(thermal_validate_temp_range(nullptr, &levels, 1, &level), EINVAL);
    EXPECT_EQ(thermal_validate_temp_range(&config, &levels, 1, nullptr), EINVAL);
}

// The text names whole degrees with the fraction cut off, not rounded: 81500 reads as 81. Levels 1
// and 2 share one text, and level 0 has an empty one, which is what clears an earlier warning.
TEST(Thermal, StatusTexts)
{
    struct Case {
        int level, temp;
        const char *text;
    } cases[] = {
        {0, 45000, ""},
        {1, 81500, "Temperature 81 exceeded, reducing resolution to 720P"},
        {2, 86000, "Temperature 86 exceeded, reducing resolution to 720P"},
        {3, 91000, "Temperature 91 exceeded, reducing resolution to 640P"},
        {4, 100000, "Temperature 100 exceeded, reducing resolution to 360P"},
        {5, 106000, "Temperature 106 exceeded, video is unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        // The buffer starts non-empty, so the level 0 case passes only if an empty string is
        // really written.
        char text[128] = "x";
        thermal_status_text(c.level, c.temp, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

// Drives the handler synchronously: each helper builds one record and passes it to thermal_handle,
// and whatever the handler sends or writes is in rec when the call returns.
class ThermalHandler : public ThermalFiles {
protected:
    void SetUp() override
    {
        ThermalFiles::SetUp();
        current = &rec;
        // t points at rec and levels, which are members of the same fixture and so live as long as
        // it does. The phase starts at the wait for the interval, the first setting of the chain.
        t = thermal_t{record_send, &rec, record_mib, &levels, THERMAL_WAIT_INTERVAL, {}};
    }
    void TearDown() override
    {
        current = nullptr;
        ThermalFiles::TearDown();
    }

    // Builds a configuration answer: the key byte, then the value without a terminator, with len
    // covering both. Key 57 with "30" gives 3 bytes. The copy has no bounds check, so value must
    // leave room for the key in r.data.
    void answer(uint8_t key, const std::string &value, uint32_t src = QUEUE_CONFIG)
    {
        message_t r{};
        r.src = src;
        r.dst = QUEUE_THERMAL;
        r.id = MSG_CONFIG_VALUE;
        r.data[0] = static_cast<char>(key);
        value.copy(r.data + 1, value.size());
        r.len = static_cast<uint32_t>(value.size() + 1);
        thermal_handle(&t, &r);
    }
    // Imitates an expiry from the timer thread. The data "0" is the value that the thermal thread
    // puts in its timer request, as in "30000 0".
    void expire()
    {
        message_t r{};
        r.src = QUEUE_TIMER;
        r.dst = QUEUE_THERMAL;
        r.id = MSG_TIMER;
        r.len = 1;
        r.data[0] = '0';
        thermal_handle(&t, &r);
    }
    // Runs the settings chain with the given values; checks each request.
    void configure(const std::string &interval, const std::string &thresholds,
                   const std::string &hysteresis)
    {
        thermal_start(&t);
        // The count is asserted before the new record is indexed, here and after each answer. A
        // failed ASSERT leaves only configure, not the test that called it.
        ASSERT_EQ(rec.sent.size(), 2u);
        EXPECT_EQ(rec.sent[0].id, MSG_THREAD_READY);
        EXPECT_EQ(rec.sent[0].data, "thermal");
        EXPECT_EQ(rec.sent[0].dst, QUEUE_DAEMON);
        EXPECT_EQ(rec.sent[1].dst, QUEUE_CONFIG);
        EXPECT_EQ(rec.sent[1].id, MSG_CONFIG_GET_KEYS);
        EXPECT_EQ(rec.sent[1].priority, 12u);
        // This is a single character with the value 57, not the text "57".
        EXPECT_EQ(rec.sent[1].data, std::string(1, 57));
        // Each answer triggers the next request, in the order 57 (interval), 59 (thresholds), 58
        // (hysteresis). Only the last one leads to the timer request, so no check can run with
        // half the settings.
        answer(57, interval);
        ASSERT_EQ(rec.sent.size(), 3u);
        EXPECT_EQ(rec.sent[2].data, std::string(1, 59));
        answer(59, thresholds);
        ASSERT_EQ(rec.sent.size(), 4u);
        EXPECT_EQ(rec.sent[3].data, std::string(1, 58));
        answer(58, hysteresis);
        ASSERT_EQ(rec.sent.size(), 5u);
        EXPECT_EQ(rec.sent[4].dst, QUEUE_TIMER);
        EXPECT_EQ(rec.sent[4].id, MSG_TIMER);
        rec.sent.clear();
    }
    // The records sent since the last call, as "dst:id:data".
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (const sent_t &s : rec.sent)
            out.push_back(std::to_string(s.dst) + ":" + std::to_string(s.id) + ":" + s.data);
        rec.sent.clear();
        return out;
    }

    recorder_t rec;
    thermal_levels_t levels;
    thermal_t t{};
};

TEST_F(ThermalHandler, SettingsChainThenChecksPublishOnlyChanges)
{
    thermal_start(&t);
    // Answers to keys not asked for, or not from the configuration thread, move nothing on.
    answer(59, "1,2");
    // This has the awaited key but the wrong sender, and the expiry after it comes before any
    // timer was asked for. The count stays at the two records sent by thermal_start.
    answer(57, "30", QUEUE_CONSOLE);
    expire();
    ASSERT_EQ(rec.sent.size(), 2u);
    answer(57, "30");
    answer(59, "80,85,90,95,105");
    answer(58, "5");
    ASSERT_EQ(rec.sent.size(), 5u);
    // The interval of 30 s is sent as milliseconds followed by the value 0. There is no periodic
    // flag, so the timer fires once and every check has to ask for the next one.
    EXPECT_EQ(rec.sent[4].data, "30000 0");
    EXPECT_EQ(t.config.hysteresis, 5000);
    rec.sent.clear();

    // Expected records in the form take() returns. The queue numbers are written out: 7 receives
    // the levels and 12 is the timer queue.
    const std::string level = "7:" + std::to_string(MSG_THERMAL_LEVEL) + ":";
    const std::string timer = "12:" + std::to_string(MSG_TIMER) + ":30000 0";
    // The first check publishes even level 0, with an empty status text.
    reading("45000\n");
    expire();
    EXPECT_EQ(take(), (std::vector<std::string>{level + "0", timer}));
    EXPECT_EQ(rec.mib, (std::vector<std::string>{"254.43.6.4="}));
    expire();
    EXPECT_EQ(take(), (std::vector<std::string>{timer}));
    reading("86000\n");
    expire();
    EXPECT_EQ(take(), (std::vector<std::string>{level + "2", timer}));
    reading("106000\n");
    expire();
    EXPECT_EQ(take(), (std::vector<std::string>{level + "5", timer}));
    // An unreadable reading changes nothing; the next check still comes.
    reading("hot\n");
    // "hot\n" has 4 bytes, so it passes the size check and fails in the parser. The timer is still
    // re-armed; without that, one bad reading would end the checks for good.
    expire();
    EXPECT_EQ(take(), (std::vector<std::string>{timer}));
    reading("79000\n");
    expire();
    // 79000 is below 105000 - 5000, which ends level 5, and above no threshold, so one check goes
    // from 5 to 0.
    EXPECT_EQ(take(), (std::vector<std::string>{level + "0", timer}));
    // take() does not clear rec.mib, so this is the full history: one write for each published
    // level and none for the repeated or unreadable readings.
    EXPECT_EQ(rec.mib, (std::vector<std::string>{
                           "254.43.6.4=",
                           "254.43.6.4=Temperature 86 exceeded, reducing resolution to 720P",
                           "254.43.6.4=Temperature 106 exceeded, video is unavailable",
                           "254.43.6.4="}));
    EXPECT_EQ(levels.last_published, 0);
}

// Without one usable threshold the default table applies, while a single "80" fills all five
// slots. An interval or hysteresis that is negative or not a number becomes 0, and interval 0 is
// still sent to the timer, as "0 0".
TEST_F(ThermalHandler, SettingsWithoutValues)
{
    struct Case {
        const char *name;
        const char *interval, *thresholds, *hysteresis;
        const char *timer;
        int thresholds_0, thresholds_4, hysteresis_mdeg;
    } cases[] = {
        {"no threshold: the defaults", "60", "", "5", "60000 0", 80000, 105000, 5000},
        {"words: the defaults", "60", "hot,hotter", "5", "60000 0", 80000, 105000, 5000},
        {"interval 0 and not a number", "0", "80", "x", "0 0", 80000, 80000, 0},
        {"interval not a number", "soon", "80", "2", "0 0", 80000, 80000, 2000},
        {"negative values count as 0", "-5", "80", "-3", "0 0", 80000, 80000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec.sent.clear();
        // The fixture is built once for all rows, so the phase must go back to the start of the
        // chain, or the next interval answer would not be the awaited one.
        t.phase = THERMAL_WAIT_INTERVAL;
        configure(c.interval, c.thresholds, c.hysteresis);
        EXPECT_EQ(t.config.thresholds[0], c.thresholds_0);
        EXPECT_EQ(t.config.thresholds[4], c.thresholds_4);
        EXPECT_EQ(t.config.hysteresis, c.hysteresis_mdeg);
        reading("45000\n");
        expire();
        std::vector<std::string> sent = take();
        ASSERT_FALSE(sent.empty());
        // Only the last record is compared, because a level record comes before the re-arm only
        // when the level is new.
        EXPECT_EQ(sent.back(), "12:" + std::to_string(MSG_TIMER) + ":" + c.timer);
    }
}

TEST_F(ThermalHandler, FailedSendsAndMibWritesStillCountAsPublished)
{
    configure("60", "80,85,90,95,105", "5");
    // The failures are switched on after configure. 91000 is above 90000 and gives level 3, which
    // counts as published although both the send and the MIB write fail, so the next check with
    // the same reading does not repeat it.
    rec.send_result = EAGAIN;
    rec.mib_result = 2;
    reading("91000\n");
    expire();
    EXPECT_EQ(levels.last_measured, 3);
    EXPECT_EQ(levels.last_published, 3);
    ASSERT_EQ(rec.mib.size(), 1u);
    rec.send_result = 0;
    rec.mib_result = 0;
    take();
    expire();
    // Same level: nothing more is published.
    EXPECT_EQ(rec.mib.size(), 1u);
}

} // namespace
