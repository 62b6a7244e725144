// RTSP users handed to the media engine: the user file made from the ONVIF user list, and the
// "rtsp_auth" commands that tell the engine, against a recording engine and a sandbox root.
#include "stream_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(StreamAuthUsers, TextOfTheUserList)
{
    const struct {
        const char *sets;
        const char *text;
    } cases[] = {
        {"admin plume! 0;operator gravelly! 1", "admin plume!\noperator gravelly!\n"},
        {"admin plume! 0;viewer v 2;guest g 3;ext e 4", "admin plume!\nviewer v\n"},
        {"", ""},
        {"admin plume!;bad 1 2 3;  spaced   out   1 ;x y z", "spaced out\n"},
        // Only the last seven entries count, whatever their level.
        {"a1 p 0;a2 p 0;a3 p 3;a4 p 0;a5 p 0;a6 p 0;a7 p 0;a8 p 0;a9 p 0",
         "a4 p\na5 p\na6 p\na7 p\na8 p\na9 p\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sets);
        EXPECT_EQ(c.text, stream_auth_users_text(c.sets));
    }
}

struct Engine {
    std::vector<std::string> commands;
    std::string reply = "!rtsp_auth=0";
};

int engine_cmd(void *ctx, int command, const char *args, char *reply, bool *sent)
{
    auto *e = static_cast<Engine *>(ctx);
    e->commands.push_back(std::string(stream_server_command_word(command)) + " " + (args ? args : ""));
    std::snprintf(reply, STREAM_SERVER_MSG_SIZE + 1, "%s", e->reply.c_str());
    *sent = true;
    return 0;
}

class StreamAuth : public ::testing::Test {
protected:
    Engine e;
    stream_engine_t engine{engine_cmd, &e};
    std::string root;

    void SetUp() override
    {
        char dir[] = "/tmp/stream-auth-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root = dir;
        setenv("DEVICE_ROOT", root.c_str(), 1);
        ASSERT_EQ(0, system(("mkdir -p " + root + "/WendroCA/opt").c_str()));
        stream_auth_forget();
    }
    void TearDown() override
    {
        unsetenv("DEVICE_ROOT");
        ASSERT_EQ(0, system(("rm -rf " + root).c_str()));
    }
    void users(const std::string &sets)
    {
        std::ofstream(root + "/WendroCA/opt/wca.conf")
            << "[phone]\naccess_code=1\n\n[ws_security]\nauthentication_sets=" << sets << "\n";
    }
    std::string file() const { return root + STREAM_AUTH_USERS_FILE; }
    std::string file_text() const
    {
        std::ifstream in(file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> taken()
    {
        std::vector<std::string> c = e.commands;
        e.commands.clear();
        return c;
    }
};

TEST_F(StreamAuth, OnOffAndChangesReachTheEngine)
{
    users("admin plume! 0;operator gravelly! 1");
    // Nothing to tell before the settings gave the switch, nor while it is off: a new engine
    // starts with the login off.
    EXPECT_EQ(0, stream_auth_check(&engine, 10));
    EXPECT_EQ(0, stream_auth_update(&engine, false, 10));
    EXPECT_TRUE(taken().empty());
    EXPECT_NE(0, access(file().c_str(), F_OK));

    EXPECT_EQ(0, stream_auth_update(&engine, true, 10));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth on"}), taken());
    EXPECT_EQ("admin plume!\noperator gravelly!\n", file_text());
    struct stat st{};
    ASSERT_EQ(0, stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The same again (a settings restart, the periodic check): nothing new to tell.
    EXPECT_EQ(0, stream_auth_update(&engine, true, 10));
    EXPECT_EQ(0, stream_auth_check(&engine, 10));
    EXPECT_TRUE(taken().empty());
    // A user added through ONVIF reaches the running engine at the next check.
    users("admin plume! 0;operator gravelly! 1;viewer s3cret 2");
    EXPECT_EQ(0, stream_auth_check(&engine, 10));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth on"}), taken());
    EXPECT_EQ("admin plume!\noperator gravelly!\nviewer s3cret\n", file_text());
    // An engine started again gets it once more.
    EXPECT_EQ(0, stream_auth_check(&engine, 11));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth on"}), taken());
    // Off: the engine is told, the passwords leave the disk.
    EXPECT_EQ(0, stream_auth_update(&engine, false, 11));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth off"}), taken());
    EXPECT_NE(0, access(file().c_str(), F_OK));
    EXPECT_EQ(0, stream_auth_check(&engine, 11));
    EXPECT_TRUE(taken().empty());
}

TEST_F(StreamAuth, RefusalsAreTriedAgainAndAMissingListLetsNobodyIn)
{
    users("admin plume! 0");
    e.reply = "";   // no answer in time
    EXPECT_NE(0, stream_auth_update(&engine, true, 10));
    e.reply = "!rtsp_auth=13";
    EXPECT_NE(0, stream_auth_check(&engine, 10));
    e.reply = "!rtsp_auth=0";
    EXPECT_EQ(0, stream_auth_check(&engine, 10));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth on", "rtsp_auth on", "rtsp_auth on"}), taken());
    // The key file cannot be read: the login stays on with nobody allowed.
    ASSERT_EQ(0, unlink((root + "/WendroCA/opt/wca.conf").c_str()));
    EXPECT_EQ(0, stream_auth_check(&engine, 10));
    EXPECT_EQ((std::vector<std::string>{"rtsp_auth on"}), taken());
    EXPECT_EQ("", file_text());
}

} // namespace
