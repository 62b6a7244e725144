// The networked relay client linked into wca: the factory login the relay thread hands the library
// is the key table's defaults of network_relay.username and network_relay.password, and a record
// without a login takes it.
#include "config.h"
#include "network_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(NetworkRelayLogin, FactoryLoginIsTheKeyTableDefault)
{
    int user = get_conf_index_by_group_and_key("network_relay", "username");
    int password = get_conf_index_by_group_and_key("network_relay", "password");
    ASSERT_GE(user, 0);
    ASSERT_GE(password, 0);
    const network_relay_login_t factory = {conf_data[user].default_value,
                                           conf_data[password].default_value};
    ASSERT_NE(factory.username, nullptr);
    ASSERT_NE(factory.password, nullptr);

    // Relay 0 is refused before any connection, after the login has been filled in.
    auto *r = static_cast<network_relay_t *>(std::calloc(1, sizeof(network_relay_t)));
    r->name = strdup("door-a");
    r->mac_addr = strdup("00-1A-2B-3C-4D-5E");
    r->model = strdup(NETWORK_RELAY_DEVICE_NAME);
    r->ip_addr = strdup("127.0.0.1");
    r->http_port = static_cast<int *>(std::malloc(sizeof(int)));
    *r->http_port = 9;
    EXPECT_EQ(network_relay_command(r, {RELAY_SET, 0, 0}, &factory), E_NR_ENCODING_FAILURE);
    EXPECT_STREQ(r->username, conf_data[user].default_value);
    EXPECT_STREQ(r->password, conf_data[password].default_value);
    network_relay_destroy(r);
}

} // namespace
