// E-mail notifications of the device-settings service (GetSMTP, SetSMTP, GetSMTPTest). Each
// setting is taken for the primary and then for the secondary server. GetSMTP always reads
// every readable field; the passwords are write-only. SetSMTP writes Enabled first (nothing
// else when it is absent or fails), then the other fields without reading their echoes, and in
// every case tells the notification manager to reload its settings. GetSMTPTest has a test
// mail sent: the manager answers "0" when it went out.
#include "configuration.h"
#include "get_types.h"
#include "logging.h"
#include "queue.h"
#include "set_types.h"
#include "soap.h"
#include "wdr.h"

#include <cstring>
#include <iterator>

namespace {

#define SMTP_FIELD(member) WDR_FIELD(struct wdr__SMTPParameters, struct wdr__SMTPParameterValues, member)
#define SMTP_PAIR(member, key, flags)                                                          \
    {SMTP_FIELD(Primary##member), "smtp", "primary_" key, WDR_TEXT, nullptr, nullptr, flags}, \
        {SMTP_FIELD(Secondary##member), "smtp", "secondary_" key, WDR_TEXT, nullptr, nullptr, flags}

const wdr_field smtp_fields[] = {
    {SMTP_FIELD(Enabled), "notification_manager", "enabled", WDR_BOOLEAN, nullptr, nullptr, 0},
    SMTP_PAIR(Server, "server", 0),
    SMTP_PAIR(Port, "port", 0),
    SMTP_PAIR(ConnectionSecurity, "connection_security", 0),
    SMTP_PAIR(AuthenticationMethod, "authentication_method", 0),
    SMTP_PAIR(Username, "username", 0),
    SMTP_PAIR(Password, "password", WDR_WRITE_ONLY),
    SMTP_PAIR(FromAddress, "from_address", 0),
    SMTP_PAIR(ToAddress, "to_address", 0),
    SMTP_PAIR(ToName, "to_name", 0),
    SMTP_PAIR(FromName, "from_name", 0),
    {SMTP_FIELD(NotificationEnabledFlags), "notification_manager", "notification_enabled_flags", WDR_TEXT, nullptr,
     nullptr, 0},
};

const wdr_topic smtp_topic = {"SMTP", smtp_fields, std::size(smtp_fields), nullptr};

const char *smtp_text(const struct wdr__SMTPParameterValues *request, const wdr_field &f)
{
    return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(request) + f.value);
}

// The writes of SetSMTP on one pair: 0, 1 at the first failed write, or the pair's code.
int smtp_write(const struct wdr__SMTPParameterValues *request)
{
    wdr_pair pair;
    if (int error = get_queues(&pair.reply, pair.reply_name, &pair.request))
        return error;
    char value[QUEUE_VALUE_SIZE] = "";
    int error = set_boolean(pair.request, pair.reply, pair.reply_name, "notification_manager", "enabled",
                            *request->Enabled, value);
    if (error)
        error = velkor_log(3, 1, __func__, "notifications", __LINE__, "SetSMTP: Enabled failed with %d", error);
    for (size_t i = 1; i < std::size(smtp_fields) && !error; i++) {
        const wdr_field &f = smtp_fields[i];
        const char *text = smtp_text(request, f);
        if (!text)
            continue;
        int code = set_value(pair.request, pair.reply, pair.reply_name, f.group, f.key, text);
        // The front end sends the flags also where the manager keeps none; that write may fail.
        if (code && std::strcmp(f.name, "NotificationEnabledFlags") != 0)
            error = velkor_log(3, 1, __func__, "notifications", __LINE__, "SetSMTP: %s failed with %d", f.name, code);
    }
    close_queues(pair.reply, pair.reply_name, pair.request);
    return error;
}

} // namespace

extern "C" int __wdr__GetSMTP(struct soap *soap, struct wdr__SMTPParameters *,
                              struct wdr__SMTPParameterValues *response)
{
    if (soap_validate_localhost_endpoint(soap) != 0 || !response)
        return 99;
    struct wdr__SMTPParameters all = {};
    return wdr_get(soap, smtp_topic, &all, response);
}

extern "C" int __wdr__SetSMTP(struct soap *soap, struct wdr__SMTPParameterValues *request,
                              struct wdr__SMTPParameterValues *)
{
    if (soap_validate_localhost_endpoint(soap) != 0)
        return 99;
    if (int refused = wdr_refuse_bad_values(smtp_topic, request))
        return refused;
    int error = request && request->Enabled ? smtp_write(request) : 0;
    int reload = configuration_set_value("notification_mgr_thread", "update_configuration", "1");
    return error ? error : reload;
}

extern "C" int __wdr__GetSMTPTest(struct soap *soap, struct wdr__SMTPTestParameterValues *,
                                  struct wdr__SMTPTestParameterValues *response)
{
    if (soap_validate_localhost_endpoint(soap) != 0 || !response)
        return 99;
    wdr_pair pair;
    if (int error = get_queues(&pair.reply, pair.reply_name, &pair.request))
        return error;
    char value[QUEUE_VALUE_SIZE] = "";
    int error = get_value(pair.request, pair.reply, pair.reply_name, "notification_mgr_thread",
                          "send_test_notification", value);
    close_queues(pair.reply, pair.reply_name, pair.request);
    if (error)
        return velkor_log(3, error, __func__, "notifications", __LINE__, "test mail request failed");
    // "0": sent; "1" (not sent) and "timeout" (notifications off) are false.
    return get_boolean(soap, std::strcmp(value, "0") == 0 ? "true" : "false", &response->EmailSent);
}
