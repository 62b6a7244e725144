// The path layer: DEVICE_ROOT-prefixed paths and the recorded stand-ins of the host calls.
// Runs inside the harness, where a reboot could never reach the machine anyway.
#include "device_path.h"
#include "harness.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

// Yields an empty string when the file can't be opened, the same as for an empty file, so a record
// that was never written compares equal to "".
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DevicePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests overwrite DEVICE_ROOT for the whole process, so the harness's root is kept
        // here and put back in TearDown for the next test.
        saved_ = harness_device_root();
        ASSERT_FALSE(saved_.empty()) << "run inside tests/harness/ns-run";
    }
    void TearDown() override { setenv("DEVICE_ROOT", saved_.c_str(), 1); }
    std::string saved_;
};

} // namespace

TEST_F(DevicePath, Paths)
{
    // One slash joins root and path even if the root ends in one. "/proc" counts only as a whole
    // component, so "/procfs" still gets the prefix, and a relative path is returned unchanged.
    struct Case {
        const char *root;
        const char *path;
        const char *expected;
    } cases[] = {
        {"/sandbox", "/WendroCA/bin/velkor", "/sandbox/WendroCA/bin/velkor"},
        {"/sandbox/", "/opt/audio", "/sandbox/opt/audio"},
        {"/", "/WendroCA/bin/velkor", "/WendroCA/bin/velkor"},
        {"", "/dev/ttymxc2", "/dev/ttymxc2"},
        {"/sandbox", "/proc/self/cmdline", "/proc/self/cmdline"},
        {"/sandbox", "/proc", "/proc"},
        {"/sandbox", "/procfs", "/sandbox/procfs"},
        {"/sandbox", "relative/file", "relative/file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        setenv("DEVICE_ROOT", c.root, 1);
        EXPECT_EQ(c.expected, device_path(c.path));
    }
    unsetenv("DEVICE_ROOT");
    EXPECT_TRUE(device_root_is_host());
    EXPECT_EQ("/WendroCA", device_path("/WendroCA"));
}

TEST_F(DevicePath, HostCallsAreRecordedUnderTheRoot)
{
    // Must hold before device_reboot() below is called: only with a root set is the call recorded
    // instead of made.
    ASSERT_FALSE(device_root_is_host());
    std::string record = saved_ + "/host_calls";
    unlink(record.c_str());
    size_t mark = harness_log_mark();
    EXPECT_EQ(0, device_sethostname("door-1", 6));
    EXPECT_EQ(0, device_reboot());
    EXPECT_EQ("sethostname door-1\nreboot\n", read_file(record));
    EXPECT_TRUE(harness_wait_log("WCA\\[[0-9]+\\]: reboot requested under DEVICE_ROOT", 5, mark));
    char host[64] = {};
    // The real host name has to stay as it was, since the new one went only into the record.
    gethostname(host, sizeof host - 1);
    EXPECT_STREQ("wendro-test", host);
}

TEST_F(DevicePath, HostNameWithLineBreakIsRefused)
{
    std::string record = saved_ + "/host_calls";
    unlink(record.c_str());
    // 22 is EINVAL. The 8 bytes include the line break; written out, they would add a line reading
    // "reboot" to the record, which looks just like a real reboot entry.
    EXPECT_EQ(22, device_sethostname("a\nreboot", 8));
    EXPECT_EQ("", read_file(record));
}
