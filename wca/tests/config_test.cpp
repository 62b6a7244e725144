// Tests of the configuration store: the key table, lookups, hardware description and defaults,
// the key file operations, the start modes and the reads by key number. Each test works in a
// fresh DEVICE_ROOT under /tmp and talks through a private POSIX queue that stands in for the
// router, so every record the configuration thread sends can be read back.
#include "config.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh device tree and a private queue in place of the router.
class ConfigTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp early and the test body is skipped, but TearDown still runs.
    // The members therefore keep their initial values until each step has succeeded.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/wendro-config-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // The environment belongs to the whole process, so two of these tests cannot run side by
        // side in threads. TearDown takes the variable out again.
        setenv("DEVICE_ROOT", root.c_str(), 1);
        // WendroCA/opt/onvif is left out on purpose: the create test asserts that it is absent
        // before conf_file_create has to make it.
        fs::create_directories(root / "WendroCA/opt");
        fs::create_directories(root / "WendroCA/etc");
        fs::create_directories(root / "var/run");
        fs::create_directories(root / "tmp");

        // Queue names are shared by the whole system, unlike the folder from mkdtemp. The process
        // id keeps test programs that run at the same time apart.
        std::string name = "/wendro_config_test_" + std::to_string(getpid());
        struct mq_attr attr = {};
        // At most ten records fit. With O_NONBLOCK an eleventh send on this descriptor fails at
        // once instead of hanging the test, so a test that causes more traffic has to drain in
        // between.
        attr.mq_maxmsg = 10;
        // mq_receive refuses a buffer smaller than this size, so message_t, which drain() passes
        // as the buffer, must be at least this large.
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        // Removes a queue left by an earlier process that had the same id; O_EXCL would otherwise
        // make the open fail.
        mq_unlink(name.c_str());
        // O_NONBLOCK is what lets drain() finish: an empty queue returns an error instead of
        // waiting for a record.
        router = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        ASSERT_NE(router, static_cast<mqd_t>(-1)) << strerror(errno);
        // The queue lives on until its descriptor is closed, so dropping the name now leaves
        // nothing behind even if the test crashes.
        mq_unlink(name.c_str());
        files = config_open_files_new();
    }

    // Also runs after a SetUp that stopped half way, hence the checks on the table and on the
    // descriptor before they are released.
    void TearDown() override
    {
        if (files)
            g_hash_table_destroy(files);
        if (router != static_cast<mqd_t>(-1))
            mq_close(router);
        unsetenv("DEVICE_ROOT");
        // With an error_code, remove_all reports a failure through it rather than throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Every record waiting on the router queue, in order; their priorities in `priorities`.
    std::vector<message_t> drain()
    {
        // A POSIX queue hands out the highest priority first and the oldest first among equals, so
        // the result is in sending order only for records of equal priority. Each call also
        // replaces the priorities of the call before.
        std::vector<message_t> records;
        priorities.clear();
        for (;;) {
            // Cleared for each record, so the bytes after a short text are 0 and not the remains
            // of the previous record.
            message_t record = {};
            unsigned priority = 0;
            ssize_t n = mq_receive(router, reinterpret_cast<char *>(&record), sizeof record,
                                   &priority);
            // An empty queue gives -1. The cast keeps the comparison signed; against an unsigned
            // size -1 would become a huge number and the loop would not stop. Anything shorter
            // than a head ends the drain too.
            if (n < static_cast<ssize_t>(MESSAGE_HEAD_SIZE))
                return records;
            // Records travel cut to their used length: "config" has to arrive as the head plus 6
            // bytes, not as a whole message_t.
            EXPECT_EQ(static_cast<size_t>(n), MESSAGE_HEAD_SIZE + record.len);
            records.push_back(record);
            priorities.push_back(priority);
        }
    }

    void hardware(const std::string &name, const std::string &text)
    {
        // Each value is a file of its own, named after the value. SetUp does not make this folder,
        // so the helper counts on test_write_file to create missing parents.
        test_write_file(root / "WendroCA/opt/.hardware_conf" / name, text);
    }

    // The door station of the fixture: model, MAC, volumes and brightness that differ from
    // the key table, and an eth0 address that differs from MAC_ADDRESS.
    void full_hardware()
    {
        hardware("MODEL_NAME", "Q-71\n");
        hardware("MAC_ADDRESS", "00:1f:a2:33:44:55\n");
        hardware("LED_BRIGHTNESS", "75\n");
        hardware("SPEAKER_VOLUME", "12\n");
        hardware("MIC_VOLUME", "7\n");
        // The different address shows which source was used: the start sequence sends the one from
        // MAC_ADDRESS as WM0, while the uuid ends in the digits of this one, 001FA2aabbcc, with
        // their case kept.
        test_write_file(root / "sys/class/net/eth0/address", "00:1F:A2:aa:bb:cc\n");
    }

    // Looks at the key file held in memory, not at the disk; tests that care about the stored text
    // read it with test_read_file. The two bracketed answers keep an absent file or key apart from
    // a key whose value is empty.
    std::string value(const char *name, const char *group, const char *key)
    {
        conf_t *conf = config_open_file(files, name);
        if (!conf)
            return "<no file>";
        // Returns the raw text without resolving backslash escapes, in a copy that the caller must
        // free. A missing key gives null, which g_free accepts.
        gchar *v = g_key_file_get_value(conf->keyfile, group, key, nullptr);
        std::string result = v ? v : "<missing>";
        g_free(v);
        return result;
    }

    fs::path root;
    // The failure value of mq_open doubles as "not open", which TearDown tests before closing.
    mqd_t router = static_cast<mqd_t>(-1);
    GHashTable *files = nullptr;
    // Runs parallel to the vector returned by the latest drain(): priorities[i] belongs to
    // records[i].
    std::vector<unsigned> priorities;
};

std::string data_of(const message_t &record)
{
    // Takes the length from the record instead of searching for a terminator, so bytes of value 0
    // inside the data would show up in a comparison.
    return std::string(record.data, record.len);
}

} // namespace

// ---- Key table ----

TEST(ConfigKeyTable, ChosenRowsAsGiven)
{
    struct row_case {
        int n;
        const char *group, *key, *default_value;
        uint32_t type;
        const char *mibkey, *okv_key;
        uint32_t no_backup, secret;
    };
    // Spelling is compared exactly, including the double underscore in encoder__profiles and the
    // capital in "Enabled", a boolean default that config_convert_value counts as true.
    const row_case cases[] = {
        {1, "phone", "access_code", "508293", CONF_TYPE_STRING, "", "", 0, 1},
        {7, "phone", "loud_ring", "false", CONF_TYPE_BOOL, "", "", 0, 0},
        {37, "multicast", "volume9", "0", CONF_TYPE_STRING, "", "", 0, 0},
        {44, "relay_one", "door_strike_buzz", "Enabled", CONF_TYPE_BOOL, "", "", 0, 0},
        {45, "relay_one", "door_strike_code", "", CONF_TYPE_STRING, "", "", 0, 1},
        {55, "network_relay", "password", "tarpon", CONF_TYPE_STRING, "", "", 0, 1},
        {57, "thermal", "check_interval", "60", CONF_TYPE_STRING, "", "", 1, 0},
        {77, "ws_discovery", "uuid", "", CONF_TYPE_STRING, "", "", 1, 0},
        {78, "ws_security", "authentication_sets", "admin plume! 0;operator gravelly! 1",
         CONF_TYPE_STRING, "", "", 0, 1},
        {82, "onvif", "simple_profile_mode", "true", CONF_TYPE_BOOL, "", "", 1, 0},
        {83, "rtsp", "rtsp_server_port", "554", CONF_TYPE_STRING, "", "", 0, 0},
        {97, "stream_one", "encoder__profiles", "3", CONF_TYPE_STRING, "", "", 1, 0},
        {103, "stream_two", "video_max_height", "1080", CONF_TYPE_STRING, "", "", 0, 0},
        {104, "default", "audio_encoding", "g711a", CONF_TYPE_STRING, "", "", 0, 0},
        {108, "camera", "night_mode", "true", CONF_TYPE_BOOL, "", "", 0, 0},
        {109, "system_network", "lan_ip_address_type", "", CONF_TYPE_STRING, "", "WH0", 0, 0},
        {122, "system_network", "support_failover_to_ipv4ll", "", CONF_TYPE_BOOL, "254.2.6.99.2",
         "", 0, 0},
        {124, "system_network", "alternate_dns_1", "", CONF_TYPE_STRING, "", "WD0", 0, 0},
        {125, "system_network", "hostname", "", CONF_TYPE_STRING, "1.5", "", 0, 0},
        {138, "system_network", "account_authenticated_password", "", CONF_TYPE_STRING,
         "254.19.3.1.4", "", 0, 1},
        {174, "system_network", "device_name", "", CONF_TYPE_STRING, "254.16.1", "", 0, 0},
        {175, "smtp", "primary_server", "", CONF_TYPE_STRING, "", "", 0, 0},
        {186, "smtp", "secondary_password", "", CONF_TYPE_STRING, "", "", 0, 1},
        {194, "smtp", "secondary_from_name", "", CONF_TYPE_STRING, "", "", 0, 0},
        {197, "network", "interfaces", "1", CONF_TYPE_STRING, "", "", 1, 0},
        {198, "network", "ntp_from_dhcp", "true", CONF_TYPE_STRING, "", "", 0, 0},
        {203, "device", "firmware", "N/A", CONF_TYPE_STRING, "", "", 1, 0},
        {212, "device", "hardware_is_emergency_phone", "false", CONF_TYPE_BOOL, "", "", 1, 0},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.n));
        // The key number is the index itself, without an offset, because row 0 is an empty row.
        const conf_entry_t &row = conf_data[c.n];
        EXPECT_STREQ(row.group, c.group);
        EXPECT_STREQ(row.key, c.key);
        // EXPECT_STREQ tells null from "", so a row without a default must hold an empty string
        // and not a null pointer.
        EXPECT_STREQ(row.default_value, c.default_value);
        EXPECT_EQ(row.type, c.type);
        EXPECT_STREQ(row.mibkey, c.mibkey);
        EXPECT_STREQ(row.okv_key, c.okv_key);
        EXPECT_EQ(row.no_backup, c.no_backup);
        EXPECT_EQ(row.secret, c.secret);
    }
}

// Checks rules that hold across rows, then pins the totals, so that adding, removing or retyping a
// row in the table has to be matched here.
TEST(ConfigKeyTable, CountsAndShape)
{
    int booleans = 0, no_backup = 0, okv = 0, mib = 0, secret = 0;
    EXPECT_STREQ(conf_data[0].group, "");
    EXPECT_STREQ(conf_data[0].key, "");
    for (int n = 1; n <= CONF_KEY_LAST; n++) {
        SCOPED_TRACE("key " + std::to_string(n));
        const conf_entry_t &row = conf_data[n];
        EXPECT_NE(row.group[0], '\0');
        EXPECT_NE(row.key[0], '\0');
        // Looks the row up by its own name and expects its own number back. If two rows shared a
        // group and key, the lookup could return only one of the numbers and the other row would
        // fail.
        EXPECT_EQ(get_conf_index_by_group_and_key(row.group, row.key), n) << "name used twice";
        // A comparison yields 0 or 1, so adding it counts the matching rows.
        booleans += row.type == CONF_TYPE_BOOL;
        no_backup += row.no_backup != 0;
        okv += row.okv_key[0] != '\0';
        mib += row.mibkey[0] != '\0';
        secret += row.secret != 0;
        bool network_row = n >= CONF_MIB_FIRST && n <= CONF_MIB_LAST;
        // Checked in both directions: a row inside the range must be in system_network, and a row
        // outside must not be.
        EXPECT_EQ(network_row, strcmp(row.group, "system_network") == 0);
        if (network_row) {
            EXPECT_STREQ(row.default_value, "");
            // Unequal booleans mean that exactly one of the two texts is filled; both filled or
            // both empty fails.
            EXPECT_NE(row.okv_key[0] != '\0', row.mibkey[0] != '\0') << "exactly one home";
        }
    }
    EXPECT_EQ(booleans, 34);
    EXPECT_EQ(no_backup, 35);
    // The network rows run from 109 to 174, which is 66 rows with one home each. As 14 + 52 = 66,
    // the totals also prove that no row outside the range has an okv_key or a mibkey.
    EXPECT_EQ(okv, 14);
    EXPECT_EQ(mib, 52);
    EXPECT_EQ(secret, 12);
}

// ---- Lookups ----

TEST(ConfigLookup, ByIndexAndName)
{
    struct lookup_case {
        int n;
        const char *name, *filename;
    };
    // Mostly the edges of the ranges: 82 still belongs to wca and 83 starts rtsp, 174 ends
    // virtual_mib and 175 starts smtp. 0, 213 and -1 lie outside and must give null for both
    // lookups.
    const lookup_case cases[] = {
        {0, nullptr, nullptr},
        {1, "wca", "/WendroCA/opt/wca.conf"},
        {82, "wca", "/WendroCA/opt/wca.conf"},
        {83, "rtsp", "/WendroCA/opt/onvif/rtsp.conf"},
        {103, "v_enc", "/WendroCA/opt/onvif/v_enc.conf"},
        {104, "a_enc", "/WendroCA/opt/onvif/a_enc.conf"},
        {108, "camera", "/WendroCA/opt/onvif/camera.conf"},
        {109, "virtual_mib", "/tmp/virtual_mib.conf"},
        {174, "virtual_mib", "/tmp/virtual_mib.conf"},
        {175, "smtp", "/WendroCA/opt/smtp.conf"},
        {197, "smtp", "/WendroCA/opt/smtp.conf"}, // in both ranges: the first row answers
        {198, "options", "/WendroCA/opt/options.conf"},
        {212, "options", "/WendroCA/opt/options.conf"},
        {213, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.n));
        const char *name = get_hash_key_by_index(c.n);
        const char *filename = get_filename_by_index(c.n);
        if (c.name) {
            // Fatal, so that a missing name stops the test here with the key number from the
            // trace.
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(filename, c.filename);
        } else {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(filename, nullptr);
        }
    }
    EXPECT_EQ(get_conf_index_by_group_and_key("onvif", "simple_profile_mode"), 82);
    // The text is only the beginning of the key found above at 82, so the match has to cover the
    // whole name.
    EXPECT_EQ(get_conf_index_by_group_and_key("onvif", "simple_profile"), -1);
    EXPECT_EQ(get_conf_index_by_group_and_key(nullptr, "x"), -1);
    // This name is key 197, which both smtp and options cover; the lookup by name has to give the
    // same answer as the lookup by number.
    EXPECT_STREQ(get_hash_key_by_group_and_key("network", "interfaces"), "smtp");
    EXPECT_STREQ(get_filename_by_group_and_key("device", "model"), "/WendroCA/opt/options.conf");
    EXPECT_EQ(get_hash_key_by_group_and_key("stream_one", "name"), nullptr);
}

TEST(ConfigLookup, AddConfigKeys)
{
    // A list is a C string with one key number per byte. The extra byte holds the terminator, and
    // the zero filling makes the list start out empty.
    char list[CONF_KEY_LIST_MAX + 1] = {};
    // The keys are variable arguments ended by 0, so a call without the final 0 would read past
    // its arguments.
    EXPECT_EQ(add_config_keys(list, 1, 37, 212, 0), 0);
    // Key 37 is the byte 0x25, a percent sign, and 212 is 0xd4. Text taken from such a list must
    // not be used as a format string, and the bytes above 127 are negative where char is signed.
    EXPECT_STREQ(list, "\x01%\xd4");
    // Three keys are in the list already, so 13 more fill it to 16.
    for (int i = 0; i < 13; i++)
        ASSERT_EQ(add_config_keys(list, 2, 0), 0);
    EXPECT_EQ(strlen(list), 16u);
    // A full list is refused with a nonzero code and stays as it was, which the length check below
    // confirms.
    EXPECT_EQ(add_config_keys(list, 3, 0), 7);
    EXPECT_EQ(strlen(list), 16u);
    EXPECT_EQ(add_config_keys(nullptr, 3, 0), 22);
}

TEST(ConfigLookup, SecretsAreMaskedInLogValues)
{
    // The mask has a fixed width: a value of six characters and one of seven both become four
    // stars, so the log does not give away the length either.
    EXPECT_STREQ(config_log_value(1, "508293"), "****");
    EXPECT_STREQ(config_log_value(185, "hunter2"), "****");
    EXPECT_STREQ(config_log_value(2, "180"), "180");
    // Null becomes an empty text, so the result can go straight into a log line.
    EXPECT_STREQ(config_log_value(2, nullptr), "");
}

// ---- Hardware description and defaults ----

TEST_F(ConfigTest, HardwareValues)
{
    // Only the first line counts, and both the carriage return and the newline are cut off.
    hardware("MODEL_NAME", "Q-71\r\nsecond line\n");
    hardware("MIC_VOLUME", "");
    // Longer than the lookup returns: of the 40 digits, 31 come back.
    hardware("LED_BRIGHTNESS", std::string(40, '9'));
    // For a feature the existence of the file is enough. An empty KEYPAD_ENABLED turns feature 1
    // to "true", while the empty MIC_VOLUME above yields no value at all.
    hardware("KEYPAD_ENABLED", "");
    EXPECT_STREQ(config_get_model_name(), "Q-71");
    EXPECT_EQ(config_get_MAC_address(), nullptr);                  // missing: 13
    EXPECT_EQ(config_get_hardware_conf_value("MIC_VOLUME"), nullptr); // empty: 61
    EXPECT_EQ(config_get_hardware_conf_value(nullptr), nullptr);
    EXPECT_EQ(std::string(config_get_hardware_conf_value("LED_BRIGHTNESS")), std::string(31, '9'));
    EXPECT_STREQ(config_get_feature_configuration(0), "false");
    EXPECT_STREQ(config_get_feature_configuration(1), "true");
    EXPECT_STREQ(config_get_feature_configuration(5), "false");
    EXPECT_STREQ(get_firmware(), "1.1");
}

TEST_F(ConfigTest, UuidFromEth0)
{
    struct uuid_case {
        const char *name;
        const char *address; // nullptr: no file
        const char *uuid;
    };
    // The last twelve digits are the address without its colons. If the address cannot be used
    // they are all zeros, so the result keeps its shape. The last case has the length of a good
    // address, with a newline where a digit belongs, so checking the length alone would let it
    // through.
    const uuid_case cases[] = {
        {"mixed case kept", "00:1F:a2:Bb:cc:0d\n", "57656e64-726f-1051-3730-001Fa2Bbcc0d"},
        {"no file", nullptr, "57656e64-726f-1051-3730-000000000000"},
        {"short", "00:1f:a2\n", "57656e64-726f-1051-3730-000000000000"},
        {"not hexadecimal", "00:1f:a2:bb:c\n:0d\n", "57656e64-726f-1051-3730-000000000000"},
    };
    for (const uuid_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the address of the case before, otherwise "no file" would still find one.
        // Removing a file that does not exist is no error here.
        fs::remove(root / "sys/class/net/eth0/address");
        if (c.address)
            test_write_file(root / "sys/class/net/eth0/address", c.address);
        EXPECT_STREQ(get_uuid(), c.uuid);
    }
}

TEST_F(ConfigTest, DefaultsFromHardwareOrTable)
{
    struct default_case {
        int n;
        const char *with_hardware, *without;
    };
    // Key 2 comes from the table either way. Keys 18 and 43 have no hardware file of their own and
    // change with the emergency phone flag; 210 and 211 stay "false" because the fixture writes no
    // file for them.
    const default_case cases[] = {
        {2, "180", "180"},
        {12, "12", "16"},
        {13, "7", "5"},
        {18, "emergency_phone", "entry_phone"},
        {43, "2", "1"},
        {77, "57656e64-726f-1051-3730-001FA2aabbcc", "57656e64-726f-1051-3730-000000000000"},
        {203, "1.1", "1.1"},
        {206, "Q-71", "Q-70"},
        {207, "75", "90"},
        {208, "true", "false"},
        {209, "true", "false"},
        {210, "false", "false"},
        {211, "false", "false"},
        {212, "true", "false"},
    };
    // The pass with hardware comes first, so the second pass also shows that values from the first
    // are not remembered once the files are gone.
    for (int present = 1; present >= 0; present--) {
        std::error_code ignored;
        fs::remove_all(root / "WendroCA/opt/.hardware_conf", ignored);
        // The uuid default reads the eth0 address from this tree, so it has to go together with
        // the hardware folder.
        fs::remove_all(root / "sys", ignored);
        if (present) {
            full_hardware();
            hardware("VIDEO_DISABLED", "");
            hardware("KEYPAD_ENABLED", "");
            hardware("EMERGENCY_PHONE_ENABLED", "");
        }
        for (const default_case &c : cases) {
            SCOPED_TRACE("key " + std::to_string(c.n) + (present ? " with" : " without") +
                         " hardware");
            EXPECT_STREQ(config_get_default_key_value(c.n), present ? c.with_hardware : c.without);
        }
    }
    // One past the last key gives null, not an empty text.
    EXPECT_EQ(config_get_default_key_value(213), nullptr);
}

// ---- Key file operations ----

TEST_F(ConfigTest, CreateMakesFolderHeaderAndPrivateMode)
{
    // Only fills the table with its entries: the folder check below shows that nothing has been
    // written to disk for rtsp yet.
    ASSERT_EQ(config_open_files_add_all(files), 0);
    conf_t *rtsp = config_open_file(files, "rtsp");
    ASSERT_NE(rtsp, nullptr);
    ASSERT_FALSE(fs::exists(root / "WendroCA/opt/onvif"));
    ASSERT_EQ(conf_file_create(rtsp), 0);
    fs::path path = root / "WendroCA/opt/onvif/rtsp.conf";
    EXPECT_EQ(test_read_file(path),
              "# @@/WendroCA/opt/onvif/rtsp.conf@@\n# Wendro Electronics configuration file\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An existing file is left alone.
    test_write_file(path, "[rtsp]\nrtsp_server_port=8554\n");
    ASSERT_EQ(conf_file_create(rtsp), 0);
    EXPECT_EQ(test_read_file(path), "[rtsp]\nrtsp_server_port=8554\n");
}

TEST_F(ConfigTest, SaveIsAtomicAndPrivateOverAWiderFile)
{
    ASSERT_EQ(config_open_files_add_all(files), 0);
    conf_t *smtp = config_open_file(files, "smtp");
    fs::path path = root / "WendroCA/opt/smtp.conf";
    // A backslash followed by e is no valid key file escape, so the password survives only if load
    // and save treat values as raw text.
    test_write_file(path, "# mine\n[smtp]\nprimary_password=s3cr\\et\n");
    // Widened on purpose. Saving must bring the mode back to 0600 rather than carry over that of
    // the file it replaces.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(conf_file_load(smtp), 0);
    g_key_file_set_value(smtp->keyfile, "smtp", "primary_port", "465");
    ASSERT_EQ(conf_file_save(smtp), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = test_read_file(path);
    // The leading comment has to pass through load and save, so the user's own notes in a file are
    // not lost.
    EXPECT_NE(text.find("# mine\n"), std::string::npos);
    EXPECT_NE(text.find("primary_password=s3cr\\et\n"), std::string::npos);
    EXPECT_NE(text.find("primary_port=465\n"), std::string::npos);
    // The trailing dot in the pattern matters: the saved file smtp.conf does not match it, while a
    // leftover name with a suffix such as smtp.conf.x would.
    for (const auto &entry : fs::directory_iterator(root / "WendroCA/opt"))
        EXPECT_EQ(entry.path().filename().string().find("smtp.conf."), std::string::npos)
            << "temporary file left: " << entry.path();
}

TEST_F(ConfigTest, UnreadableFileIsMovedAsideAndDefaultsServed)
{
    ASSERT_EQ(config_open_files_add_all(files), 0);
    conf_t *wca = config_open_file(files, "wca");
    fs::path path = root / "WendroCA/opt/wca.conf";
    // The third line is neither a group, a key with a value nor a comment, so the parser rejects
    // the text although the lines around it are valid.
    const std::string broken = "[phone]\ncall_time=90\nstray line\naccess_code=1234\n";
    test_write_file(path, broken);
    // Success is reported even though nothing could be parsed: the load recovers by itself, and
    // the start can go on with defaults.
    EXPECT_EQ(conf_file_load(wca), 0);
    EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf.bad"), broken);
    // Nothing parsed before the bad line is kept: the file starts again from defaults.
    EXPECT_EQ(value("wca", "phone", "call_time"), "<missing>");
    // Loading does not fill in values, so the defaults have to be set and then saved before the
    // file holds usable settings again.
    ASSERT_EQ(conf_file_defaults(wca), 0);
    ASSERT_EQ(conf_file_save(wca), 0);
    EXPECT_EQ(value("wca", "phone", "call_time"), "180");
    std::string text = test_read_file(path);
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the header.
    EXPECT_EQ(text.rfind("# @@/WendroCA/opt/wca.conf@@\n", 0), 0u);
    EXPECT_NE(text.find("call_time=180\n"), std::string::npos);
    EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf.bad"), broken);

    // A second unreadable file goes beside the first, which may hold the only copy of the
    // settings.
    const std::string again = "[phone]\nanother stray line\n";
    test_write_file(path, again);
    EXPECT_EQ(conf_file_load(wca), 0);
    EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf.bad"), broken);
    EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf.bad.1"), again);
    // No defaults or save were called this time, so the fresh header was written by the load
    // itself.
    EXPECT_EQ(test_read_file(path).rfind("# @@/WendroCA/opt/wca.conf@@\n", 0), 0u);
}

TEST_F(ConfigTest, DefaultsFillOnlyMissingKeysAndRewriteTheFirmware)
{
    ASSERT_EQ(config_open_files_add_all(files), 0);
    // The values differ from the defaults on purpose: interfaces would be 1 and model Q-70, so a
    // key that was wrongly overwritten shows.
    test_write_file(root / "WendroCA/opt/options.conf",
               "[network]\ninterfaces=2\n[device]\nfirmware=0.9\nmodel=Custom\n");
    conf_t *options = config_open_file(files, "options");
    // Loading comes first so that the defaults can see which keys the file already has.
    ASSERT_EQ(conf_file_load(options), 0);
    ASSERT_EQ(conf_file_defaults(options), 0);
    EXPECT_EQ(value("options", "network", "interfaces"), "2");
    EXPECT_EQ(value("options", "device", "model"), "Custom");
    // The exception to filling only what is missing: the stored 0.9 gives way to the running
    // version.
    EXPECT_EQ(value("options", "device", "firmware"), "1.1");
    EXPECT_EQ(value("options", "network", "dns_type"), "ipv4");
    EXPECT_EQ(value("options", "device", "hardware_has_no_camera"), "false");
}

TEST_F(ConfigTest, ResetKeepsUnknownKeysAndDeletesTheFile)
{
    ASSERT_EQ(config_open_files_add_all(files), 0);
    fs::path path = root / "WendroCA/opt/wca.conf";
    test_write_file(path, "# note\n[phone]\ncall_time=90\nmy_own_key=x\n");
    conf_t *wca = config_open_file(files, "wca");
    ASSERT_EQ(conf_file_load(wca), 0);
    // Works on two levels: the file is deleted, while in memory the known keys return to their
    // defaults. Until the caller saves, the settings exist in memory only.
    ASSERT_EQ(conf_file_reset(wca), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(value("wca", "phone", "call_time"), "180");
    EXPECT_EQ(value("wca", "phone", "my_own_key"), "x");
    ASSERT_EQ(conf_file_save(wca), 0);
    // The user's comment is still the first line, so saving after a reset does not put the
    // standard header above it.
    EXPECT_EQ(test_read_file(path).rfind("# note\n", 0), 0u);
}

// ---- Start sequence ----

TEST_F(ConfigTest, FirstStartWithEmptyOptCreatesEveryFile)
{
    // No .FIRST_BOOT marker is written, so this is an ordinary start that merely finds no files,
    // and the mode is normal rather than reset.
    full_hardware();
    EXPECT_EQ(config_start(router, files), CONF_MODE_NORMAL);
    const char *header = "@@\n# Wendro Electronics configuration file\n";
    for (const conf_param_t &row : conf_params) {
        SCOPED_TRACE(row.name);
        // The names begin with a slash, and joining an absolute path would discard root and point
        // at the real system. Skipping one character makes them relative.
        fs::path path = root / (row.filename + 1);
        std::string text = test_read_file(path);
        EXPECT_EQ(text.rfind(std::string("# @@") + row.filename + header, 0), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The header has no equals sign, so one in the text means that a key was stored.
        // virtual_mib gets its header only.
        bool holds_keys = text.find('=') != std::string::npos;
        EXPECT_EQ(holds_keys, strcmp(row.name, "virtual_mib") != 0);
    }
    EXPECT_EQ(value("wca", "phone", "spk_volume"), "12");
    EXPECT_EQ(value("wca", "ws_discovery", "uuid"), "57656e64-726f-1051-3730-001FA2aabbcc");
    // Key 197 lies in both ranges, so its default is written to both files, although the lookups
    // answer with smtp.
    EXPECT_EQ(value("smtp", "network", "interfaces"), "1");
    EXPECT_EQ(value("options", "network", "interfaces"), "1");
    EXPECT_EQ(value("options", "device", "led_brightness"), "75");
    std::vector<message_t> records = drain();
    // Exactly one record: an ordinary start sends nothing to the timer or to QUEUE_ARCNET.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, MSG_THREAD_READY);
    EXPECT_EQ(records[0].src, QUEUE_CONFIG);
    EXPECT_EQ(records[0].dst, QUEUE_DAEMON);
    EXPECT_EQ(data_of(records[0]), "config");
}

TEST_F(ConfigTest, StartModes)
{
    // The first three flags say which marker files exist before the start. mode and reset are
    // separate because a restored configuration is kept even when the mode is CONF_MODE_RESET.
    struct mode_case {
        const char *name;
        bool first_boot, restored, upgrade;
        const char *printbenv; // answer of the boot environment; nullptr: no tool
        int mode;
        bool reset;
    };
    // The answer of the boot environment counts only together with the upgrade marker. Two codes
    // ask for a reset and one keeps the settings in upgrade mode; another code, or no tool, falls
    // back to a normal start.
    const mode_case cases[] = {
        {"ordinary start", false, false, false, nullptr, CONF_MODE_NORMAL, false},
        {"first boot", true, false, false, nullptr, CONF_MODE_RESET, true},
        {"first boot, restored", true, true, false, nullptr, CONF_MODE_RESET, false},
        {"upgrade keeping settings", false, false, true, "8747233", CONF_MODE_UPGRADE, false},
        {"upgrade asking reset", false, false, true, "3332858", CONF_MODE_RESET, true},
        {"upgrade asking reset, long code", false, false, true, "33228679", CONF_MODE_RESET, true},
        {"upgrade asking reset, restored", false, true, true, "33228679", CONF_MODE_RESET, false},
        {"upgrade, other code", false, false, true, "12345", CONF_MODE_NORMAL, false},
        {"upgrade, no tool", false, false, true, nullptr, CONF_MODE_NORMAL, false},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the table and the folders are emptied each time; a
        // marker or loaded value from the case before would change the mode or hide a missed
        // reset.
        g_hash_table_remove_all(files);
        std::error_code ignored;
        fs::remove_all(root / "WendroCA", ignored);
        fs::remove_all(root / "sbin", ignored);
        fs::remove_all(root / "var", ignored);
        full_hardware();
        // 90 differs from the default of 180, so this one key shows afterwards whether the
        // settings were reset or kept.
        test_write_file(root / "WendroCA/opt/wca.conf", "[phone]\ncall_time=90\n");
        // Stands for saved profiles: a real reset removes the whole .profiles folder, and a start
        // that keeps the settings must leave it.
        test_write_file(root / "WendroCA/opt/onvif/.profiles/profile_0", "x");
        if (c.first_boot)
            test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
        if (c.restored)
            test_write_file(root / "WendroCA/opt/.wendro_restored", "");
        if (c.upgrade)
            test_write_file(root / "var/run/UPGRADE_MODE", "");
        if (c.printbenv) {
            // copy_file does not create parent folders, and sbin was removed above.
            fs::create_directories(root / "sbin");
            fs::copy_file(PRINTBENV_STAND_IN, root / "sbin/printbenv");
            test_write_file(root / "var/lib/printbenv/env", std::string("MIB-UPGRADE=") + c.printbenv + "\n");
        }

        EXPECT_EQ(config_start(router, files), c.mode);

        EXPECT_FALSE(fs::exists(root / "WendroCA/opt/.FIRST_BOOT"));
        // A start in mode 0 that kept a restored configuration has seen the marker: it goes,
        // so that the next factory reset resets. Other starts leave it for the timer.
        if (c.restored) {
            EXPECT_EQ(fs::exists(root / "WendroCA/opt/.wendro_restored"), c.mode != CONF_MODE_RESET);
        }
        EXPECT_EQ(value("wca", "phone", "call_time"), c.reset ? "180" : "90");
        // The disk is checked as well as the memory: old settings left in the file would come back
        // at the next start.
        EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf").find("call_time=90") ==
                      std::string::npos,
                  c.reset);
        EXPECT_EQ(fs::exists(root / "WendroCA/opt/onvif/.profiles"), !c.reset);
        // Records are sorted by receiver, so the checks do not depend on how the priorities of
        // different receivers interleave. Within one receiver the order is kept.
        std::vector<std::string> arcnet, timer;
        std::vector<message_t> records = drain();
        for (size_t i = 0; i < records.size(); i++) {
            const message_t &r = records[i];
            if (r.dst == QUEUE_ARCNET) {
                EXPECT_EQ(priorities[i], 13u);
                EXPECT_EQ(r.id, MSG_ARCNET);
                // Nobody awaits them: sent as the daemon's, whose router drops the answers.
                EXPECT_EQ(r.src, QUEUE_DAEMON);
                arcnet.push_back(data_of(r));
            }
            if (r.dst == QUEUE_TIMER) {
                EXPECT_EQ(r.id, MSG_TIMER);
                timer.push_back(data_of(r));
            }
        }
        // ME=1 is expected after each of the two values. WM0 carries the address from MAC_ADDRESS,
        // not that of eth0. The parentheses around the vector keep the macro from splitting it at
        // its commas.
        if (c.reset)
            EXPECT_EQ(arcnet, (std::vector<std::string>{"MN=Q-71", "ME=1", "WM0=00:1f:a2:33:44:55",
                                                        "ME=1"}));
        else
            EXPECT_TRUE(arcnet.empty());
        // Depends on the upgrade marker alone, so the timer is asked even when the code is unknown
        // or the upgrade resets. The final 1 is the value that
        // TimerValueOneClearsTheRestoredMarker hands back as an expiry.
        EXPECT_EQ(timer, c.upgrade ? std::vector<std::string>{"10000 1"} : std::vector<std::string>{});
        // Counted rather than looked for, so a second ready record fails as well.
        int ready = 0;
        for (const message_t &r : records)
            ready += r.id == MSG_THREAD_READY && data_of(r) == "config";
        EXPECT_EQ(ready, 1);
    }
}

TEST_F(ConfigTest, FactoryResetWithoutHardwareSendsNothingToCallControl)
{
    // No hardware files are written, so there is no model or address to send: a reset then
    // produces the ready record alone, and the model comes from the key table.
    test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
    EXPECT_EQ(config_start(router, files), CONF_MODE_RESET);
    std::vector<message_t> records = drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, MSG_THREAD_READY);
    EXPECT_EQ(value("options", "device", "model"), "Q-70");
}

TEST_F(ConfigTest, EmergencyPhoneAtFirstStart)
{
    full_hardware();
    // The single empty file has to reach three keys in two files: the LED mode, the relay mode and
    // the flag in options.
    hardware("EMERGENCY_PHONE_ENABLED", "");
    test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
    config_start(router, files);
    EXPECT_EQ(value("wca", "phone", "led_mode"), "emergency_phone");
    EXPECT_EQ(value("wca", "relay_one", "relay_mode"), "2");
    EXPECT_EQ(value("options", "device", "hardware_is_emergency_phone"), "true");
}

TEST_F(ConfigTest, UpdatePicMarker)
{
    struct pic_case {
        const char *name;
        bool first_boot;
        bool asks;
    };
    // An ordinary start uses up the marker and sends one check. A first boot sends none and leaves
    // the marker for a later start.
    const pic_case cases[] = {{"ordinary start", false, true}, {"first boot", true, false}};
    for (const pic_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties only the table. The files of the first case stay on disk, and the .FIRST_BOOT
        // marker alone makes the second start different.
        g_hash_table_remove_all(files);
        test_write_file(root / "WendroCA/etc/update_pic", "");
        if (c.first_boot)
            test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
        config_start(router, files);
        EXPECT_EQ(fs::exists(root / "WendroCA/etc/update_pic"), !c.asks);
        int checks = 0;
        for (const message_t &r : drain())
            if (r.id == MSG_PIC_CHECK_FIRMWARE) {
                checks++;
                EXPECT_EQ(r.dst, QUEUE_PIC);
                EXPECT_EQ(r.src, QUEUE_CONFIG);
                EXPECT_EQ(r.len, 0u);
            }
        EXPECT_EQ(checks, c.asks ? 1 : 0);
        // The first boot case leaves the marker behind, so it is cleared here in both cases.
        fs::remove(root / "WendroCA/etc/update_pic");
    }
}

TEST_F(ConfigTest, TimerValueOneClearsTheRestoredMarker)
{
    config_start(router, files);
    // Written after the start, so that only the expiry record can be what removes it.
    test_write_file(root / "WendroCA/opt/.wendro_restored", "");
    message_t expiry = {};
    expiry.src = QUEUE_TIMER;
    expiry.dst = QUEUE_CONFIG;
    expiry.id = MSG_TIMER;
    expiry.len = 1;
    // The value arrives as text. One other than 1 must leave the marker alone, which shows that
    // the handler looks at the value and not just at the record id.
    strcpy(expiry.data, "2");
    config_handle_record(router, router, files, &expiry);
    EXPECT_TRUE(fs::exists(root / "WendroCA/opt/.wendro_restored"));
    strcpy(expiry.data, "1");
    config_handle_record(router, router, files, &expiry);
    EXPECT_FALSE(fs::exists(root / "WendroCA/opt/.wendro_restored"));
}

// ---- Reads by key number ----

TEST(ConfigConvert, ValueByType)
{
    struct convert_case {
        uint32_t type;
        const char *stored;
        // Compared together with its length, so an empty text means that no bytes are sent.
        std::string sent;
    };
    // True is a short list of spellings plus a leading 1, so "10" counts and "TRUE" does not.
    // False is sent as no bytes at all, not as a 0. A contact becomes 1 or 2, and an unknown word
    // gives nothing.
    const convert_case cases[] = {
        {CONF_TYPE_BOOL, "true", "\x01"},       {CONF_TYPE_BOOL, "True", "\x01"},
        {CONF_TYPE_BOOL, "Enabled", "\x01"},    {CONF_TYPE_BOOL, "enabled", "\x01"},
        {CONF_TYPE_BOOL, "1", "\x01"},          {CONF_TYPE_BOOL, "10", "\x01"},
        {CONF_TYPE_BOOL, "false", ""},          {CONF_TYPE_BOOL, "TRUE", ""},
        {CONF_TYPE_BOOL, "", ""},               {CONF_TYPE_CONTACT, "normally_open", "\x01"},
        {CONF_TYPE_CONTACT, "normally_closed", "\x02"}, {CONF_TYPE_CONTACT, "open", ""},
        {CONF_TYPE_STRING, "180", "180"},       {CONF_TYPE_STRING, "", ""},
        {CONF_TYPE_STRING, "C:\\new", "C:\\new"},
    };
    for (const convert_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.stored);
        char out[CONF_VALUE_MAX * 2];
        // The returned length is what counts; the text is built from it without relying on a
        // terminator in the buffer.
        size_t len = config_convert_value(c.type, c.stored, out, sizeof out);
        EXPECT_EQ(std::string(out, len), c.sent);
    }
}

TEST_F(ConfigTest, ReadByKeyNumber)
{
    test_write_file(root / "WendroCA/opt/wca.conf",
               "[phone]\nloud_ring=true\naccess_code=C:\\new\n[relay_one]\ndoor_strike_buzz=Enabled\n");
    // The same key gets a different value in each file, so the reply for 197 shows which one was
    // read.
    test_write_file(root / "WendroCA/opt/smtp.conf", "[network]\ninterfaces=from-smtp\n");
    test_write_file(root / "WendroCA/opt/options.conf", "[network]\ninterfaces=from-options\n");
    config_start(router, files);
    // Throws away the ready record of the start, which would otherwise be taken for a reply.
    drain();
    // The start has just filled in the default for key 2, so it is removed from memory again to
    // get a key without a value.
    g_key_file_remove_key(config_open_file(files, "wca")->keyfile, "phone", "call_time", nullptr);

    struct read_case {
        const char *name;
        std::string keys;
        std::vector<std::string> replies; // data of each MSG_CONFIG_VALUE, in order
    };
    // Each request byte is a key number, and a reply repeats that byte before the value: a comma
    // is 44, 0x6d is 109, 0xc5 is 197 and 0xd5 is 213. Some literals are split because a hex
    // escape would swallow a following digit or letter from a to f. A number above 212 is passed
    // over, but a key without a value ends the request, so key 14 after 109 gets no reply.
    const read_case cases[] = {
        {"boolean false", "\x09", {"\x09"}},
        {"boolean true", "\x07", {"\x07\x01"}},
        {"boolean Enabled", ",", {",\x01"}},
        {"string", "\x0e", {"\x0erex"}},
        {"raw text, no unescaping", "\x01", {"\x01" "C:\\new"}},
        {"several in order", "\x0e\x08\x0b", {"\x0erex", "\x08\x01", "\x0b" "30"}},
        {"key 37 travels as a percent sign", "%", {"%0"}},
        {"key 197 from smtp", "\xc5", {"\xc5" "from-smtp"}},
        {"above 212 is skipped", "\xd5\x0e", {"\x0erex"}},
        {"missing value ends the request", "\x0e\x02\x0b", {"\x0erex"}},
        {"setting held elsewhere has no stored value", "\x6d\x0e", {}},
        {"stops at the first 0", std::string("\x0e\0\x0b", 3), {"\x0erex"}},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The zero filling also ends the key list, since the case texts are copied without a
        // terminator.
        message_t request = {};
        // The reply goes to whoever asked, so this value has to come back as dst below.
        request.src = QUEUE_PHONE;
        request.dst = QUEUE_CONFIG;
        request.id = MSG_CONFIG_GET_KEYS;
        request.len = static_cast<uint32_t>(c.keys.size());
        // memcpy rather than strcpy, because one case has a 0 in the middle followed by another
        // key.
        memcpy(request.data, c.keys.data(), c.keys.size());
        config_handle_record(router, router, files, &request);
        std::vector<std::string> replies;
        std::vector<message_t> records = drain();
        for (size_t i = 0; i < records.size(); i++) {
            const message_t &r = records[i];
            // All replies share one priority, so the queue keeps their sending order and the
            // comparison below can check it.
            EXPECT_EQ(priorities[i], 12u);
            EXPECT_EQ(r.id, MSG_CONFIG_VALUE);
            EXPECT_EQ(r.src, QUEUE_CONFIG);
            EXPECT_EQ(r.dst, QUEUE_PHONE);
            replies.push_back(data_of(r));
        }
        EXPECT_EQ(replies, c.replies);
    }

    message_t bad = {};
    // Apart from the sender the request is good: key 14 was answered above. The code 22 and the
    // empty queue are therefore due to the unknown source.
    bad.src = 99;
    bad.id = MSG_CONFIG_GET_KEYS;
    bad.len = 1;
    bad.data[0] = 14;
    EXPECT_EQ(conf_process_get_by_type(router, QUEUE_CONFIG, files, &bad), 22);
    EXPECT_TRUE(drain().empty());
}
