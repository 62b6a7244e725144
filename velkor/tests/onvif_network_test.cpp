// Network settings and scopes against the scripted bridge fake, inside the namespace harness:
// the service address with a last valid address to fall back on, the fixed scopes with blanks,
// the configurable scopes' limit, the static address with its netmask, and the RTSP port that
// GetNetworkProtocols reports when wca cannot answer it.
#include "harness.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_scope.h"

#include "wsseapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the network and scope functions against a separate fake process that answers from a
// key=value table. SetUp writes the table, starts the fake and waits until its log says "ready"; a
// test then calls the functions, may change a value through control, and reads back with logged
// which requests reached the fake. The log, control and table paths are the same for all tests, so
// the fake of one test has to be gone before the next one starts.
class OnvifNetworkFake : public ::testing::Test {
protected:
    std::string run = getenv("WENDRO_RUN") ? getenv("WENDRO_RUN") : "/tmp";
    std::string log_path = run + "/bridge.log";
    std::string control_path = run + "/bridge.ctl";
    pid_t fake = -1;

    void SetUp() override
    {
        if (harness_device_root().empty())
            GTEST_SKIP() << "runs inside the namespace harness";
        // A log left by an earlier test would already hold "ready" and end the wait below before
        // the new fake is listening.
        unlink(log_path.c_str());
        std::string table = run + "/bridge.table";
        std::ofstream(table) << "arcnet.WI=192.0.2.7\narcnet.MN=Front Door\narcnet.MO=Main Entrance\n"
                                "device.manufacturer=Wendro Electronics\ndevice.model=Q 71\n"
                                "onvif.dynamic_scopes=\narcnet.WH=0\narcnet.WD=192.0.2.1\n"
                                "ws_security.authentication_sets=admin plume! 0;\nrtsp.rtsp_server_enabled=true\n";
        fake = harness_spawn({BRIDGE_FAKE, "--log", log_path, "--control", control_path, "--table", table});
        ASSERT_GT(fake, 0);
        // Polls at most 100 times with 20 ms between, so about two seconds, and stops at the first
        // "ready".
        for (int i = 0; i < 100 && logged("ready").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(logged("ready").empty()) << "bridge fake did not start";
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp; fake is still -1 when nothing was
        // spawned.
        if (fake > 0)
            harness_stop(fake, SIGTERM, 5);
    }
    void control(const std::string &command)
    {
        // The ASSERT macros return from the function they stand in, so this helper must stay void,
        // and a failure here does not by itself end the calling test.
        int fd = open(control_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string line = command + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
    }
    // Requests received that begin with prefix (the text after the reply queue's name).
    std::vector<std::string> logged(const std::string &prefix)
    {
        std::vector<std::string> out;
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) {
            // Drops the first word of the log line. Without a blank, find gives npos, and npos + 1
            // wraps to 0, which keeps the whole line.
            std::string text = line.substr(line.find(' ') + 1);
            size_t comma = text.find(',');
            // A line such as "ready" has no comma and is taken as it is; "q,arcnet.WI" becomes
            // "arcnet.WI".
            std::string request = comma == std::string::npos ? text : text.substr(comma + 1);
            // rfind with position 0 can match at the start only, so a prefix found later in the
            // request does not count.
            if (request.rfind(prefix, 0) == 0)
                out.push_back(request);
        }
        return out;
    }
};

TEST_F(OnvifNetworkFake, ServiceAddressFallsBackToLastValid)
{
    char addr[128];
    ASSERT_EQ(0, network_get_onvif_service_addr(addr, sizeof addr));
    EXPECT_STREQ("http://192.0.2.7:8080/onvif/device_service", addr);
    control("set arcnet.WI=no address");
    // "no address" is not a usable address, so the result must still be the one from the first
    // call, 192.0.2.7.
    ASSERT_EQ(0, network_get_onvif_service_addr(addr, sizeof addr));
    EXPECT_STREQ("http://192.0.2.7:8080/onvif/device_service", addr);
    EXPECT_EQ(3u, logged("arcnet.WI").size());   // one valid read, then a read and its retry
    control("set arcnet.WI=255.255.255.255");
    char ipv4[16];
    // This getter returns the text as read, without the fallback. The 15 characters and the
    // terminator fill the buffer of 16 exactly.
    ASSERT_EQ(0, network_get_ipv4_addr(ipv4, sizeof ipv4));
    EXPECT_STREQ("255.255.255.255", ipv4);
}

TEST_F(OnvifNetworkFake, FixedScopesReplaceBlanks)
{
    char scopes[1024];
    ASSERT_EQ(0, onvif_scope_get_fixed(scopes, sizeof scopes));
    std::string base = ONVIF_SCOPE_BASE;
    // The blanks in the table's "Front Door", "Main Entrance", "Wendro Electronics" and "Q 71"
    // become underscores, because a blank separates one scope from the next in this list.
    EXPECT_EQ(base + "/name/Front_Door " + base + "/location/Main_Entrance " + base +
                  "/hardware/Wendro_Electronics/Q_71 " + base + "/Profile/Streaming",
              scopes);
    EXPECT_EQ(0, onvif_scope_match((base + "/hardware/Wendro_Electronics").c_str()));
    // A shorter probe has to end where a path segment ends: "Wendro" stops inside
    // "Wendro_Electronics" and gets 2.
    EXPECT_EQ(2, onvif_scope_match((base + "/hardware/Wendro").c_str()));
}

TEST_F(OnvifNetworkFake, ConfigurableScopesLimit)
{
    // The stored text reaches exactly the limit: one leading blank (an add to an empty text)
    // plus 211 characters; one more is refused and nothing is written.
    std::string first(100, 'a'), second(110, 'b');
    ASSERT_EQ(0, onvif_scope_add(first.c_str()));
    ASSERT_EQ(0, onvif_scope_add(second.c_str()));
    size_t writes = logged("onvif.dynamic_scopes=").size();
    // The two adds stored 1 + 100 and 1 + 110 characters, 212 in all; "c" with its blank would
    // make 214.
    EXPECT_EQ(4, onvif_scope_add("c"));
    EXPECT_EQ(writes, logged("onvif.dynamic_scopes=").size());
    char dynamic[1024];
    ASSERT_EQ(0, onvif_scope_get_dynamic(dynamic, sizeof dynamic));
    // The stored text begins with a blank, but the text handed out does not.
    EXPECT_EQ(first + " " + second, dynamic);
    ASSERT_EQ(0, onvif_scope_remove(first.c_str()));
    ASSERT_EQ(0, onvif_scope_get_dynamic(dynamic, sizeof dynamic));
    EXPECT_EQ(second, dynamic);
}

TEST_F(OnvifNetworkFake, StaticAddressWritesNetmask)
{
    struct soap *soap = soap_new();
    struct tt__PrefixedIPv4Address manual = {const_cast<char *>("192.0.2.50"), 23};
    struct tt__IPv4NetworkInterfaceSetConfiguration conf = {nullptr, 1, &manual, nullptr};
    // A prefix of 23 is 8 + 8 + 7 bits, and seven leading bits in the third byte make 254.
    EXPECT_EQ(0, set_tt_ipv4_conf(soap, &conf));
    std::vector<std::string> writes;
    // Requests without "=" are reads and are left out. The comparison below then fixes the writes,
    // their order and that there are no others.
    for (const std::string &r : logged("arcnet."))
        if (r.find('=') != std::string::npos)
            writes.push_back(r);
    EXPECT_EQ((std::vector<std::string>{"arcnet.WI=192.0.2.50", "arcnet.WK0=255.255.254.0", "arcnet.WH=0", "arcnet.ME=1"}),
              writes);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

// The table holds no rtsp.rtsp_server_port: the fake answers "unknown=null", a failed read.
TEST_F(OnvifNetworkFake, NetworkProtocolsReportPort554WhenThePortReadFails)
{
    struct soap *soap = soap_new();
    // The user and password are those of the table's ws_security.authentication_sets entry. The
    // token is put on the same context that the handler is called with.
    ASSERT_EQ(SOAP_OK, soap_wsse_add_UsernameTokenDigest(soap, "Auth", "admin", "plume!"));
    struct _tds__GetNetworkProtocolsResponse response = {};
    ASSERT_EQ(0, __tds__GetNetworkProtocols(soap, nullptr, &response));
    ASSERT_EQ(2, response.__sizeNetworkProtocols);
    EXPECT_EQ(tt__NetworkProtocolType__HTTP, response.NetworkProtocols[0].Name);
    EXPECT_EQ(8080, response.NetworkProtocols[0].Port[0]);
    EXPECT_EQ(tt__NetworkProtocolType__RTSP, response.NetworkProtocols[1].Name);
    EXPECT_EQ(554, response.NetworkProtocols[1].Port[0]);
    EXPECT_EQ(xsd__boolean__true_, response.NetworkProtocols[1].Enabled);
    // One request means the failed port read is not repeated, unlike the address read, which is
    // tried twice.
    EXPECT_EQ(1u, logged("rtsp.rtsp_server_port").size());
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

} // namespace
