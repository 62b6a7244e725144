// ONVIF pieces that need no wca: the fault builder on a real SOAP context (also serialized),
// the stored user list's parser, the password rule, netmask and prefix, MAC formatting, scope
// matching, the RTSP user record splitter and the Base64 helpers.
#include "onvif/onvif_error.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_scope.h"
#include "rtsp.h"
#include "security.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks return codes, faults and output texts of the ONVIF, security and RTSP helpers, mostly by
// running tables of inputs through one function. Tests that need a SOAP context take it from this
// wrapper, which frees the context and what was allocated on it when the scope ends. Faults are
// read straight from the context's fault structure, with subcodes flattening the nested subcode
// chain into a list, and one test also sends a fault and inspects the XML. Calls that would
// normally lead to wca are given input that must be refused beforehand, so the return code tells
// how far a call got.
struct soap_context {
    struct soap *soap = soap_new();
    // Version 2 selects SOAP 1.2, in which a fault is held as Code, Subcode and Reason. The checks
    // below read those members, not the SOAP 1.1 ones.
    soap_context() { soap->version = 2; }
    ~soap_context()
    {
        // gSOAP needs this order: class instances first, then the remaining data managed by the
        // context, then the context itself.
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

std::vector<std::string> subcodes(const struct SOAP_ENV__Code *code)
{
    std::vector<std::string> values;
    // Starts below the top code, so "SOAP-ENV:Sender" itself is not in the list; the outermost
    // subcode comes first. A null code gives an empty list.
    for (const struct SOAP_ENV__Code *c = code ? code->SOAP_ENV__Subcode : nullptr; c; c = c->SOAP_ENV__Subcode)
        values.push_back(c->SOAP_ENV__Value);
    return values;
}

TEST(OnvifError, FaultShapes)
{
    struct row {
        const char *name;
        // Lambdas without captures convert to this pointer type, so the calls with a variable
        // number of subcodes share a column with the ready-made no_such_service builder.
        int (*build)(struct soap *);
        const char *code, *reason;
        std::vector<std::string> subcodes;
    } rows[] = {
        {"sender, two subcodes nest",
         [](struct soap *s) { return onvif_error_set_sender_fault(s, "No user specified", 2, "ter:InvalidArgVal", "ter:UsernameMissing"); },
         "SOAP-ENV:Sender", "No user specified", {"ter:InvalidArgVal", "ter:UsernameMissing"}},
        {"receiver, a null subcode is skipped",
         [](struct soap *s) { return onvif_error_set_receiver_fault(s, "Too many scopes", 3, nullptr, "ter:TooManyScopes", nullptr); },
         "SOAP-ENV:Receiver", "Too many scopes", {"ter:TooManyScopes"}},
        {"no subcodes",
         [](struct soap *s) { return onvif_error_set_sender_fault(s, "Failed to set NTP server", 0); },
         "SOAP-ENV:Sender", "Failed to set NTP server", {}},
        {"no such service", onvif_error_set_no_such_service_fault,
         "SOAP-ENV:Receiver", "Service not supported on device", {"ter:ActionNotSupported", "ter:NoSuchService"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        soap_context c;
        // A fault left by an earlier step is replaced whole.
        soap_sender_fault_subcode(c.soap, "wsse:FailedAuthentication", "earlier", "detail");
        EXPECT_EQ(SOAP_FAULT, r.build(c.soap));
        // These two must be ASSERTs, as the lines after them dereference both pointers.
        ASSERT_NE(nullptr, c.soap->fault);
        ASSERT_NE(nullptr, c.soap->fault->SOAP_ENV__Code);
        EXPECT_STREQ(r.code, c.soap->fault->SOAP_ENV__Code->SOAP_ENV__Value);
        EXPECT_STREQ(r.reason, c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
        EXPECT_EQ(r.subcodes, subcodes(c.soap->fault->SOAP_ENV__Code));
        // faultstring belongs to SOAP 1.1 and stays unset. The earlier fault had a detail text, so
        // a null Detail shows that nothing of it was left behind.
        EXPECT_EQ(nullptr, c.soap->fault->faultstring);
        EXPECT_EQ(nullptr, c.soap->fault->SOAP_ENV__Detail);
    }
    // Without a context there is nowhere to put a fault, so the builders answer 99 and not
    // SOAP_FAULT.
    EXPECT_EQ(99, onvif_error_set_sender_fault(nullptr, "x", 0));
    EXPECT_EQ(99, onvif_error_set_no_such_service_fault(nullptr));
}

TEST(OnvifError, SerializedFault)
{
    soap_context c;
    std::string xml;
    c.soap->user = &xml;
    // gSOAP calls fsend for each piece of output. This one appends the piece to the string behind
    // soap->user in place of writing to a socket, and has to return SOAP_OK for sending to go on.
    c.soap->fsend = [](struct soap *soap, const char *data, size_t n) {
        static_cast<std::string *>(soap->user)->append(data, n);
        return SOAP_OK;
    };
    onvif_error_set_sender_fault(c.soap, "Password type missing", 2, "ter:NotAuthorized", "ter:Second");
    soap_send_fault(c.soap);
    std::string compact;
    // Taking out all whitespace makes the comparison independent of the serializer's indentation.
    // The patterns below must therefore contain no blanks either.
    for (char ch : xml)
        if (ch != '\n' && ch != '\t' && ch != ' ')
            compact += ch;
    EXPECT_NE(std::string::npos, compact.find("xmlns:ter=\"http://www.onvif.org/ver10/error\"")) << xml;
    // The second subcode has to sit inside the first, after its Value; two subcodes side by side
    // would not match.
    EXPECT_NE(std::string::npos, compact.find("<SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                                              "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>"
                                              "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:Second</SOAP-ENV:Value>"
                                              "</SOAP-ENV:Subcode></SOAP-ENV:Subcode></SOAP-ENV:Code>"))
        << xml;
    EXPECT_EQ(std::string::npos, xml.find("faultstring")) << xml;
}

std::string parsed(const char *text)
{
    security_entry entries[SECURITY_MAX_USERS];
    size_t n = security_parse_list(text, entries, SECURITY_MAX_USERS);
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Name and password are taken by their stored lengths and not up to a terminator. Entries
        // come out as "name password level", joined by "|".
        out += (i ? "|" : "") + std::string(entries[i].name, entries[i].name_len) + " " +
               std::string(entries[i].password, entries[i].password_len) + " " + std::to_string(entries[i].level);
    }
    return out;
}

TEST(Security, ParseStoredList)
{
    std::string long_name(900, 'n');
    // 900 + 1 + 100 + 2 makes an entry of 1003 characters, which must come through uncut.
    std::string long_entry = long_name + " " + std::string(100, 'p') + " 2";
    // The result runs from the last entry to the first. With nine users seven remain and the
    // oldest two, u1 and u2, fall away; a malformed entry is skipped and the ones around it still
    // count.
    struct row {
        std::string text, users;
    } rows[] = {
        {"a pa 2;b pb 1", "b pb 1|a pa 2"},
        {"u1 p 2;u2 p 2;u3 p 2;u4 p 2;u5 p 2;u6 p 2;u7 p 2;u8 p 2;u9 p 2", "u9 p 2|u8 p 2|u7 p 2|u6 p 2|u5 p 2|u4 p 2|u3 p 2"},
        {"a pa 2;nolevel pw;b pb 1", "b pb 1|a pa 2"},           // no level: skipped
        {"a pa 2;onlyname;;c pc x", "a pa 2"},                   // no password, empty, bad level
        {"  a   pa   0  ", "a pa 0"},
        {"admin plume! 0;" + long_entry, long_name + " " + std::string(100, 'p') + " 2|admin plume! 0"},
        {"", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 60));
        EXPECT_EQ(r.users, parsed(r.text.c_str()));
    }
}

TEST(Security, PasswordRuleAndLevels)
{
    // 14 stands for the length, 15 for a missing kind of character. "Pass0rd" has seven characters
    // and fails on length; "password1", "PASSWORD1" and "Password" are long enough but lack an
    // upper-case letter, a lower-case letter and a digit. Other characters such as "$" are allowed
    // but not needed.
    struct row {
        const char *password;
        int result;
    } rows[] = {
        {"Passw0rd", 0}, {"Pass0rd", 14}, {"password1", 15}, {"PASSWORD1", 15}, {"Password", 15},
        {"Pa$$w0rd!", 0}, {nullptr, 14}, {"", 14},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.password ? r.password : "(null)");
        EXPECT_EQ(r.result, security_check_password(r.password));
    }
    // 3 + 60 characters give 63, the longest password accepted; the 64th turns the result into 14.
    std::string p63 = "Aa1" + std::string(60, 'x');
    EXPECT_EQ(0, security_check_password(p63.c_str()));
    EXPECT_EQ(14, security_check_password((p63 + "x").c_str()));

    // From 0 to 3 the result is 3 minus the input. 4 shares the result 0 with 3, and the values
    // tried on either side of the range give -1.
    const int levels[][2] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, 0}, {5, -1}, {-1, -1}};
    for (const auto &l : levels)
        EXPECT_EQ(l[1], security_convert_tt_onvif_auth(l[0])) << l[0];
}

TEST(OnvifNetwork, NetmaskAndPrefix)
{
    soap_context c;
    const struct {
        int prefix;
        const char *mask;
    } masks[] = {{1, "128.0.0.0"}, {8, "255.0.0.0"}, {16, "255.255.0.0"}, {23, "255.255.254.0"},
                 {24, "255.255.255.0"}, {25, "255.255.255.128"}, {32, "255.255.255.255"}};
    for (const auto &m : masks) {
        char out[16] = "";
        EXPECT_EQ(0, get_netmask_from_prefixlength(c.soap, m.prefix, out)) << m.prefix;
        EXPECT_STREQ(m.mask, out);
        int prefix = -1;
        EXPECT_EQ(0, network_prefix_of_netmask(m.mask, &prefix)) << m.mask;
        EXPECT_EQ(m.prefix, prefix) << m.mask;
    }
    // Prefix 0 is refused here along with 33 and -1, although the opposite conversion below can
    // report a prefix of 0.
    for (int prefix : {0, 33, -1}) {
        char out[16] = "";
        EXPECT_EQ(SOAP_FAULT, get_netmask_from_prefixlength(c.soap, prefix, out)) << prefix;
        EXPECT_STREQ("Invalid prefix length", c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
    }
    // A missing output buffer is the program's own mistake and not the client's, hence a Receiver
    // fault where a bad prefix gives "Invalid prefix length".
    EXPECT_EQ(SOAP_FAULT, get_netmask_from_prefixlength(c.soap, 24, nullptr));
    EXPECT_STREQ("SOAP-ENV:Receiver", c.soap->fault->SOAP_ENV__Code->SOAP_ENV__Value);
    int prefix = -1;
    EXPECT_EQ(22, network_prefix_of_netmask("0.0.0.0", &prefix));           // 7 characters
    EXPECT_EQ(22, network_prefix_of_netmask("255.255.255.255.0", &prefix));
    EXPECT_EQ(0, network_prefix_of_netmask("0.0.0.0.", &prefix));
    EXPECT_EQ(0, prefix);
}

// Values that would go into a call-control command line are refused with the writer's own
// fault before anything is sent (no wca runs here: a value that got through would fail on
// the missing queue instead, with a queue code).
TEST(OnvifNetwork, WritersRefuseBadValues)
{
    struct row {
        const char *name;
        int (*write)(struct soap *, const char *);
        const char *value;
        const char *reason;
    } rows[] = {
        {"gateway with LF", set_tt_defaultgateway, "10.0.0.1\nMN=x", "invalid gateway"},
        {"gateway text", set_tt_defaultgateway, "gateway", "invalid gateway"},
        {"NTP with CR", network_set_ntp, "pool.ntp.org\rWD=1", "Invalid NTP server provided"},
        {"NTP blank", network_set_ntp, "a b", "Invalid NTP server provided"},
        {"host name with blank", set_tt_hostname, "door 1", "Invalid hostname"},
        {"host name with LF", set_tt_hostname, "door\n1", "Invalid hostname"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh context for each row, so a fault from the row before cannot be taken for this
        // one's.
        soap_context c;
        EXPECT_EQ(SOAP_FAULT, r.write(c.soap, r.value));
        EXPECT_STREQ("SOAP-ENV:Sender", c.soap->fault->SOAP_ENV__Code->SOAP_ENV__Value);
        EXPECT_STREQ(r.reason, c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
        EXPECT_EQ("ter:InvalidArgVal", subcodes(c.soap->fault->SOAP_ENV__Code).at(0));
    }
    soap_context c;
    // The DNS setter reports a bad value as the plain code 22, unlike the setters in the table,
    // which raise a fault.
    EXPECT_EQ(22, set_tt_dnsinfo(c.soap, "10.0.0.1\nMN=x"));
    EXPECT_EQ(99, network_set_ntp(c.soap, nullptr));
    EXPECT_EQ(99, get_tt_dnsinfo(c.soap, nullptr));

    struct tt__PrefixedIPv4Address manual = {const_cast<char *>("10.0.0.2\nWH=1"), 24};
    struct tt__IPv4NetworkInterfaceSetConfiguration conf = {nullptr, 1, &manual, nullptr};
    EXPECT_EQ(SOAP_FAULT, set_tt_ipv4_conf(c.soap, &conf));
    EXPECT_STREQ("Invalid address, must be of IPv4 form xxx.xxx.xxx.xxx", c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
    // conf holds a pointer to manual, so assigning to manual changes what the next call sees. The
    // address is valid now, which leaves the prefix 0 as the cause of the refusal.
    manual = {const_cast<char *>("10.0.0.2"), 0};
    EXPECT_EQ(SOAP_FAULT, set_tt_ipv4_conf(c.soap, &conf));
    EXPECT_STREQ("Invalid prefix length", c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
    // With the count at zero and the last member null, the request names no kind of address
    // setting at all.
    conf.__sizeManual = 0;
    EXPECT_EQ(SOAP_FAULT, set_tt_ipv4_conf(c.soap, &conf));
    EXPECT_STREQ("Invalid network option", c.soap->fault->SOAP_ENV__Reason->SOAP_ENV__Text);
}

TEST(OnvifNetwork, MacFormatting)
{
    // Six pairs, five dashes and the terminator need 18 bytes.
    char out[18] = "";
    EXPECT_EQ(0, network_format_mac("001122334455", out));
    EXPECT_STREQ("00-11-22-33-44-55", out);
    EXPECT_EQ(1, network_format_mac("00112233445", out));
    EXPECT_EQ(1, network_format_mac("0011223344556", out));
    EXPECT_EQ(1, network_format_mac(nullptr, out));
    char small[8];
    EXPECT_EQ(1, network_get_ipv4_addr(small, 15));
    EXPECT_EQ(99, network_get_ipv4_addr(nullptr, 16));
    char addr[99];
    EXPECT_EQ(1, network_get_onvif_service_addr(addr, sizeof addr));
}

TEST(OnvifScope, Matching)
{
    const std::string base = ONVIF_SCOPE_BASE;
    const std::string scopes = base + "/name/Front_Door " + base + "/location/Main " + base +
                               "/hardware/W/Q-71 " + base + "/Profile/Streaming " + base + "/extra";
    // A probe matches a scope when it equals it or ends just before one of its slashes.
    // "/hardware/W" therefore matches "/hardware/W/Q-71", while "/hardware/" with its final slash,
    // the cut-off "/nam", the longer "/Front_Door/x" and the upper-case "NAME" do not.
    struct row {
        std::string probe;
        int result;
    } rows[] = {
        {base + "/name", 0}, {base + "/name/Front_Door", 0}, {base + "/nam", 2}, {base + "/Profile/Streaming", 0},
        {base + "/hardware/W", 0}, {base + "/hardware/", 2}, {base + "/Profile/Stream", 2}, {base + "/extra", 0},
        {base + "/name/Front_Door/x", 2}, {"onvif://www.onvif.org/NAME", 2},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, onvif_scope_match_in(scopes.c_str(), r.probe.c_str())) << r.probe;
    EXPECT_EQ(1, onvif_scope_match(nullptr));
    char small[255];
    // 255 bytes are too few for each of these getters, but the codes differ: 22 for the fixed
    // scopes, 4 for the combined list.
    EXPECT_EQ(22, onvif_scope_get_fixed(small, sizeof small));
    EXPECT_EQ(22, onvif_scope_get_dynamic(nullptr, 1024));
    EXPECT_EQ(4, onvif_scope_get_all(small, sizeof small));
    EXPECT_EQ(1, onvif_scope_set(nullptr, 1));
    char *one[] = {const_cast<char *>("x")};
    EXPECT_EQ(1, onvif_scope_set(one, 0));
    // Refused before wca is asked: a blank or a control character, a text over the limit.
    char *bad[] = {const_cast<char *>("onvif://www.onvif.org/a b")};
    EXPECT_EQ(1, onvif_scope_set(bad, 1));
    char *ctl[] = {const_cast<char *>("onvif://x\nonvif.types=y")};
    EXPECT_EQ(1, onvif_scope_set(ctl, 1));
    EXPECT_EQ(1, onvif_scope_add("a\tb"));
    // One character more than the limit gives 4, the code onvif_scope_add also uses for a full
    // list; malformed scopes give 1.
    std::string at(ONVIF_SCOPE_DYNAMIC_LIMIT + 1, 'x');
    char *over[] = {at.data()};
    EXPECT_EQ(4, onvif_scope_set(over, 1));
}

TEST(Rtsp, SplitRecord)
{
    // -3 is a line with nothing in it but blanks and line ends, -1 a missing field or one that is
    // too long, -2 an operation other than a single a, d, n or e. An empty password is accepted,
    // and the level is passed on unchecked, as the "9" shows.
    struct row {
        std::string record;
        int result;
        const char *name, *password, *level;
        char op;
    } rows[] = {
        {"bob\tPassw0rd\t2\ta", 0, "bob", "Passw0rd", "2", 'a'},
        {"bob\t\t1\td", 0, "bob", "", "1", 'd'},
        {"bob\tx\t9\tn", 0, "bob", "x", "9", 'n'},
        {"bob\tx\t1\te", 0, "bob", "x", "1", 'e'},
        {"bob\tx\t1\tx", -2, nullptr, nullptr, nullptr, 0},
        {"bob\tx\t1\tae", -2, nullptr, nullptr, nullptr, 0},
        {"bob\tx\t1", -1, nullptr, nullptr, nullptr, 0},
        {"broken", -1, nullptr, nullptr, nullptr, 0},
        {"", -3, nullptr, nullptr, nullptr, 0},
        {" \r\n", -3, nullptr, nullptr, nullptr, 0},
        {std::string(63, 'n') + "\tp\t1\ta", 0, nullptr, "p", "1", 'a'},
        {std::string(64, 'n') + "\tp\t1\ta", -1, nullptr, nullptr, nullptr, 0},   // refused, not cut
        {"bob\t" + std::string(64, 'p') + "\t1\ta", -1, nullptr, nullptr, nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.record.substr(0, 40));
        char name[RTSP_FIELD_SIZE] = "", password[RTSP_FIELD_SIZE] = "", level[RTSP_FIELD_SIZE] = "", op = 0;
        EXPECT_EQ(r.result, split_onvif_user_line(r.record.c_str(), name, password, level, &op));
        if (r.result == 0) {
            // The row with 63 characters leaves name null to say that its name is not compared;
            // its result of 0 shows the length was accepted.
            if (r.name) {
                EXPECT_STREQ(r.name, name);
            }
            EXPECT_STREQ(r.password, password);
            EXPECT_STREQ(r.level, level);
            EXPECT_EQ(r.op, op);
        }
    }
}

TEST(Security, Base64)
{
    // One, two and three bytes cover both padding lengths and none. The last row has bytes above
    // 127, which a signed char would spoil, and yields "/" from the end of the alphabet.
    const struct {
        const char *data, *text;
    } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x01", "//4B"}};
    for (const auto &r : rows) {
        char *text = base64_encode(reinterpret_cast<const unsigned char *>(r.data), strlen(r.data));
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(r.text, text);
        // Encoder and decoder return memory that the caller has to release with free.
        free(text);
        EXPECT_EQ(1, is_base64_encoded(r.text)) << r.text;
        // The empty row is encoded and recognised as Base64 but not decoded here.
        if (*r.data) {
            unsigned char *data = base64_decode(r.text, strlen(r.text));
            ASSERT_NE(nullptr, data);
            // Comparing as a C string relies on a terminator after the decoded bytes, and on no
            // row containing a zero byte.
            EXPECT_STREQ(r.data, reinterpret_cast<char *>(data));
            free(data);
        }
    }
    EXPECT_EQ(nullptr, base64_decode("!!!!", 4));
    // Three characters are not a full group of four; "ab-c" has four, but "-" is outside this
    // alphabet.
    EXPECT_EQ(0, is_base64_encoded("abc"));
    EXPECT_EQ(0, is_base64_encoded("ab-c"));
    EXPECT_EQ(1, is_base64_char('+'));
    // "=" is padding and does not count as a character of the alphabet, though is_base64_encoded
    // accepts it at the end of a text.
    EXPECT_EQ(0, is_base64_char('='));
    EXPECT_EQ(0, is_base64_char('\0'));
}

} // namespace
