// RTSP users of the device-settings service (see rtsp.h). The list is the ONVIF user list of
// the security module; these operations ask nothing of wca themselves.
#include "rtsp.h"

#include "logging.h"
#include "onvif/onvif_error.h"
#include "security.h"
#include "soap.h"

#include <cstdlib>
#include <cstring>
#include <string>

#define RTSP_SRC "rtsp"

namespace {

bool rtsp_copy_field(const char *start, const char *end, char *out, size_t size)
{
    size_t len = static_cast<size_t>(end - start);
    if (len >= size)
        return false;
    memcpy(out, start, len);
    out[len] = '\0';
    return true;
}

// The level of an add or edit record: a decimal 0 to 4.
bool rtsp_level_of(const char *text, int *level)
{
    if (!*text)
        return false;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end || value < 0 || value > 4 || !(*text >= '0' && *text <= '9'))
        return false;
    *level = static_cast<int>(value);
    return true;
}

int rtsp_apply(struct soap *soap, const char *record)
{
    char name[RTSP_FIELD_SIZE], password[RTSP_FIELD_SIZE], level_text[RTSP_FIELD_SIZE], op = 0;
    // A malformed record is answered as a refused request: gSOAP would read -1 as a closed
    // connection and answer nothing.
    if (int error = split_onvif_user_line(record, name, password, level_text, &op)) {
        velkor_log(3, error, __func__, RTSP_SRC, __LINE__, "Invalid user record");
        return onvif_error_set_sender_fault(soap, "Invalid user record", 1, "ter:InvalidArgVal");
    }
    int level = 0;
    if ((op == 'a' || op == 'e') && !rtsp_level_of(level_text, &level))
        return onvif_error_set_sender_fault(soap, "Invalid user level", 1, "ter:InvalidArgVal");
    switch (op) {
    case 'd':
        return security_remove_user(soap, name);
    case 'e':
        return security_set_user(soap, name, password, level);
    case 'a': {
        struct tt__User user;
        soap_default_tt__User(soap, &user);
        user.Username = name;
        user.Password = password;
        user.UserLevel = static_cast<enum tt__UserLevel>(level);
        return security_add_users(soap, &user, 1);
    }
    default:
        return 0;
    }
}

} // namespace

int split_onvif_user_line(const char *record, char *name, char *password, char *level_text, char *op)
{
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", record ? record : "");
    bool blank = true;
    for (const char *p = buffer; *p; p++)
        blank &= *p == ' ' || (*p >= '\t' && *p <= '\r');
    if (blank)
        return -3;
    const char *tab[3];
    const char *p = buffer;
    for (int i = 0; i < 3; i++) {
        tab[i] = strchr(p, '\t');
        if (!tab[i])
            return -1;
        p = tab[i] + 1;
    }
    if (!rtsp_copy_field(buffer, tab[0], name, RTSP_FIELD_SIZE) ||
        !rtsp_copy_field(tab[0] + 1, tab[1], password, RTSP_FIELD_SIZE))
        return -1;
    size_t level_len = static_cast<size_t>(tab[2] - tab[1] - 1);
    if (level_len >= RTSP_FIELD_SIZE)
        level_len = RTSP_FIELD_SIZE - 1;
    memcpy(level_text, tab[1] + 1, level_len);
    level_text[level_len] = '\0';
    const char *action = tab[2] + 1;
    if (!(action[0] == 'a' || action[0] == 'e' || action[0] == 'd' || action[0] == 'n') || action[1])
        return -2;
    *op = action[0];
    return 0;
}

extern "C" int __wdr__GetRtsp(struct soap *soap, struct wdr__rtspParameters *request,
                              struct wdr__rtspParameterValues *response)
{
    int error = soap_validate_localhost_endpoint(soap) ? 99 : request && response ? 0 : 99;
    struct tt__User *users = nullptr;
    int count = 0;
    if (!error)
        error = security_get_users(soap, &users, &count);
    if (!error) {
        std::string text;
        for (int i = 0; i < count; i++) {
            std::string line = std::string(users[i].Username) + ",," + std::to_string(static_cast<int>(users[i].UserLevel)) + "\r\n";
            if (text.size() + line.size() > 1023)
                break;
            text += line;
        }
        if (text.size() >= 2)
            text.resize(text.size() - 2);
        if (!(response->UsersList = soap_strdup(soap, text.c_str())))
            error = 99;
    }
    if (error)
        velkor_log(3, error, __func__, RTSP_SRC, __LINE__, "Exiting RTSP get with error code (0x%0x)", error);
    return error;
}

extern "C" int __wdr__SetRtsp(struct soap *soap, struct wdr__rtspParameterValues *request,
                              struct wdr__rtspParameterValues *)
{
    int error = soap_validate_localhost_endpoint(soap) ? 99 : request ? 0 : 99;
    if (!error && request->UsersList && request->UsersList[0]) {
        std::string list = request->UsersList;
        if (list.find_first_not_of('\f') == std::string::npos) {
            error = velkor_log(3, 22, __func__, RTSP_SRC, __LINE__, "Nothing received from UI to set ONVIF users");
        } else {
            size_t start = 0;
            while (!error && start <= list.size()) {
                size_t end = list.find('\f', start);
                if (end == std::string::npos)
                    end = list.size();
                if (end > start)
                    error = rtsp_apply(soap, list.substr(start, end - start).c_str());
                start = end + 1;
            }
        }
    }
    if (error)
        velkor_log(3, error, __func__, RTSP_SRC, __LINE__, "Exiting RTSP set with error code (0x%0x)", error);
    return error;
}
