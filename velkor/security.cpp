// ONVIF users and the WS-Security access check (see security.h).
#include "security.h"

#include "configuration.h"
#include "logging.h"
#include "onvif/onvif_error.h"
#include "queue.h"

#include "wsseapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define SECURITY_SRC "security"

const char *const DEFAULT_USER_ARRAYS[2] = {"admin", "operator"};

namespace {

constexpr char SECURITY_GROUP[] = "ws_security";
constexpr char SECURITY_KEY[] = "authentication_sets";
constexpr char PASSWORD_RULE_CLASSES[] =
    "Bad password specified. Password must contain a upper case letter, lowercase letter, and a number but no "
    "symbols or special characters.";
constexpr char PASSWORD_RULE_LENGTH[] =
    "Bad password specified. Password must be at least 8 characters in length, but not more then 63.";

// Held across the read-modify-write of one user change.
std::mutex security_list_lock;

// A name or password the stored text can carry: no white space, ";" or control character.
bool security_storable(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p <= ' ' || *p == 0x7F || *p == ';')
            return false;
    return true;
}

bool security_is_fixed_user(const char *name)
{
    return strcmp(name, DEFAULT_USER_ARRAYS[0]) == 0 || strcmp(name, DEFAULT_USER_ARRAYS[1]) == 0;
}

int security_password_fault(struct soap *soap, int rule)
{
    return onvif_error_set_sender_fault(soap, rule == 15 ? PASSWORD_RULE_CLASSES : PASSWORD_RULE_LENGTH, 2,
                                        "ter:OperationProhibited", "ter:Password");
}

// The checks every stored name, password and level passes (add and set).
int security_check_storable(struct soap *soap, const char *name, const char *password, int level)
{
    if (!security_storable(name))
        return onvif_error_set_sender_fault(soap, "Invalid username, white space, ';' and control characters are not allowed",
                                            1, "ter:InvalidArgVal");
    if (!security_storable(password))
        return onvif_error_set_sender_fault(soap, "Invalid password, white space, ';' and control characters are not allowed",
                                            2, "ter:OperationProhibited", "ter:Password");
    if (level < 0 || level > 4)
        return onvif_error_set_sender_fault(soap, "Invalid user level", 1, "ter:InvalidArgVal");
    return 0;
}

// Writes the users (in array order) as the whole list.
int security_write_users(const struct tt__User *users, int count, const char *extra_name = nullptr,
                         const char *extra_password = nullptr, int extra_level = 0)
{
    std::string text;
    auto append = [&text](const char *name, const char *password, int level) {
        if (!text.empty())
            text += ';';
        text += name;
        text += ' ';
        text += password;
        text += ' ';
        text += std::to_string(level);
    };
    for (int i = 0; i < count; i++)
        append(users[i].Username, users[i].Password, static_cast<int>(users[i].UserLevel));
    if (extra_name)
        append(extra_name, extra_password, extra_level);
    return configuration_set_value(SECURITY_GROUP, SECURITY_KEY, text.c_str());
}

int security_find(const struct tt__User *users, int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (users[i].Username && strcmp(users[i].Username, name) == 0)
            return i;
    return -1;
}

// One field of an entry: skips blanks, then takes the characters up to the next blank.
const char *security_field(const char *p, const char *end, size_t *len)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    const char *start = p;
    while (p < end && !(*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    *len = static_cast<size_t>(p - start);
    return start;
}

} // namespace

int security_convert_tt_onvif_auth(int level)
{
    switch (level) {
    case tt__UserLevel__Administrator:
        return 3;
    case tt__UserLevel__Operator:
        return 2;
    case tt__UserLevel__User:
        return 1;
    case tt__UserLevel__Anonymous:
    case tt__UserLevel__Extended:
        return 0;
    default:
        velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Invalid auth level: %d", level);
        return -1;
    }
}

size_t security_parse_list(const char *text, security_entry *entries, size_t max)
{
    size_t taken = 0;
    const char *end = text + strlen(text);
    while (taken < max) {
        const char *start = end;
        while (start > text && start[-1] != ';')
            start--;
        security_entry e{};
        const char *p = security_field(start, end, &e.name_len);
        e.name = p;
        p = security_field(p + e.name_len, end, &e.password_len);
        e.password = p;
        size_t level_len;
        const char *level = security_field(p + e.password_len, end, &level_len);
        std::string name(e.name, e.name_len);
        std::string level_text(level, level_len);
        char *level_end = nullptr;
        long number = level_len ? strtol(level_text.c_str(), &level_end, 10) : 0;
        if (!e.name_len || !e.password_len) {
            velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Error checking user/password buffer, user: %s level: %s",
                       name.c_str(), level_text.c_str());
        } else if (!level_len || *level_end || number < -1000000 || number > 1000000) {
            velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Error checking user level, user: %s", name.c_str());
        } else {
            e.level = static_cast<int>(number);
            entries[taken++] = e;
        }
        if (start == text)
            break;
        end = start - 1;
    }
    return taken;
}

int security_get_users(struct soap *soap, struct tt__User **users, int *count)
{
    if (!users || !count) {
        velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "NULL user list ptr");
        return onvif_error_set_receiver_fault(soap, "User list is null", 1, "ter:OutofMemory");
    }
    char value[QUEUE_VALUE_SIZE] = "";
    int error = configuration_get_value_s(SECURITY_GROUP, SECURITY_KEY, value);
    if (error)
        return error;
    if (!value[0]) {
        velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "No users returned from configuration...");
        return onvif_error_set_receiver_fault(soap, "User configuration is empty", 1, "ter:OutofMemory");
    }
    security_entry entries[SECURITY_MAX_USERS];
    size_t n = security_parse_list(value, entries, SECURITY_MAX_USERS);
    auto *list = static_cast<struct tt__User *>(soap_malloc(soap, sizeof(struct tt__User) * (n ? n : 1)));
    if (!list) {
        velkor_log(3, 12, __func__, SECURITY_SRC, __LINE__, "Failed to allocate memory for users..");
        return onvif_error_set_receiver_fault(soap, "Failed to allocate user list", 1, "ter:OutofMemory");
    }
    for (size_t i = 0; i < n; i++) {
        soap_default_tt__User(soap, &list[i]);
        list[i].Username = soap_strdup(soap, std::string(entries[i].name, entries[i].name_len).c_str());
        list[i].Password = soap_strdup(soap, std::string(entries[i].password, entries[i].password_len).c_str());
        list[i].UserLevel = static_cast<enum tt__UserLevel>(entries[i].level);
        if (!list[i].Username || !list[i].Password) {
            velkor_log(3, 12, __func__, SECURITY_SRC, __LINE__, "Failed to allocate memory for user");
            return onvif_error_set_receiver_fault(soap, "Failed to allocate buffer", 1, "ter:OutofMemory");
        }
    }
    *users = list;
    *count = static_cast<int>(n);
    return 0;
}

int security_check_password(const char *password)
{
    if (!password)
        return 14;
    size_t len = strlen(password);
    if (len < 8 || len > 63)
        return 14;
    bool lower = false, upper = false, digit = false;
    for (const char *p = password; *p; p++) {
        lower |= *p >= 'a' && *p <= 'z';
        upper |= *p >= 'A' && *p <= 'Z';
        digit |= *p >= '0' && *p <= '9';
    }
    return lower && upper && digit ? 0 : 15;
}

int security_add_user(struct soap *soap, const char *name, const char *password, int level)
{
    if (!name)
        return onvif_error_set_sender_fault(soap, "Username missing..", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    if (!password) {
        velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "NULL PASSWORD PTR ERROR");
        return onvif_error_set_sender_fault(soap, "Password missing..", 2, "ter:InvalidArgVal", "ter:Password");
    }
    if (int error = security_check_storable(soap, name, password, level))
        return error;
    std::lock_guard<std::mutex> hold(security_list_lock);
    struct tt__User *users = nullptr;
    int count = 0;
    if (int error = security_get_users(soap, &users, &count))
        return error;
    if (security_find(users, count, name) >= 0)
        return onvif_error_set_sender_fault(soap, "User already exists...", 2, "ter:OperationProhibited", "ter:UsernameClash");
    if (count >= SECURITY_MAX_USERS) {
        velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "User create operation failed, too many users..");
        return onvif_error_set_receiver_fault(soap, "Operation failed, too many users", 2, "ter:OperationProhibited",
                                              "ter:TooManyUsers");
    }
    return security_write_users(users, count, name, password, level);
}

int security_add_users(struct soap *soap, struct tt__User *requested, int count)
{
    if (!requested) {
        velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "Users are null");
        return onvif_error_set_receiver_fault(soap, "Failed to allocate buffer", 1, "ter:OutofMemory");
    }
    bool incomplete = false;
    for (int i = 0; i < count; i++) {
        if (!requested[i].Username || !requested[i].Password) {
            velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "Null username or password index:%d", i);
            incomplete = true;
        }
    }
    if (incomplete)
        return onvif_error_set_receiver_fault(soap, "Invalid username or password", 1, "ter:InvalidArgVal");
    for (int i = 0; i < count; i++) {
        size_t len = strlen(requested[i].Username);
        if (len < 3 || len > 63)
            return onvif_error_set_sender_fault(soap, "Username length must be between 3 and 63 characters long", 2,
                                                "ter:OperationProhibited",
                                                len < 3 ? "ter:UsernameTooShort" : "ter:UsernameTooLong");
    }
    struct tt__User *stored = nullptr;
    int stored_count = 0;
    if (int error = security_get_users(soap, &stored, &stored_count)) {
        velkor_log(3, error, __func__, SECURITY_SRC, __LINE__, "Error thrown getting users");
        return error;
    }
    for (int i = 0; i < count; i++) {
        if (security_find(stored, stored_count, requested[i].Username) >= 0) {
            velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "User %s already exists.. request failed",
                       requested[i].Username);
            return onvif_error_set_sender_fault(soap, "User already exists...", 2, "ter:OperationProhibited",
                                                "ter:UsernameClash");
        }
    }
    if (stored_count + count > SECURITY_MAX_USERS) {
        velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "User create operation failed, too many users..");
        return onvif_error_set_receiver_fault(soap, "Operation failed, too many users", 2, "ter:OperationProhibited",
                                              "ter:TooManyUsers");
    }
    for (int i = 0; i < count; i++)
        if (int rule = security_check_password(requested[i].Password))
            return security_password_fault(soap, rule);
    for (int i = 0; i < count; i++)
        if (int error = security_add_user(soap, requested[i].Username, requested[i].Password,
                                          static_cast<int>(requested[i].UserLevel)))
            return error;
    return 0;
}

int security_remove_user(struct soap *soap, const char *name)
{
    if (!name)
        return onvif_error_set_sender_fault(soap, "No username supplied", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    std::lock_guard<std::mutex> hold(security_list_lock);
    struct tt__User *users = nullptr;
    int count = 0;
    if (int error = security_get_users(soap, &users, &count))
        return error;
    if (count < 2)
        return onvif_error_set_sender_fault(soap, "Cannot delete only user, please create another user first", 1,
                                            "ter:InvalidArgVal");
    if (security_is_fixed_user(name)) {
        velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Cannot delete default user...");
        return onvif_error_set_sender_fault(soap, "Invalid user requested for deletion", 2, "ter:InvalidArgVal",
                                            "ter:FixedUser");
    }
    int matches = 0, kept = 0;
    for (int i = 0; i < count; i++) {
        if (strcmp(users[i].Username, name) == 0)
            matches++;
        else
            users[kept++] = users[i];
    }
    if (matches != 1)
        return onvif_error_set_sender_fault(soap, "Invalid user requested for deletion", 2, "ter:InvalidArgVal",
                                            "ter:UsernameMissing");
    return security_write_users(users, kept);
}

int security_remove_users(struct soap *soap, char **names, int count)
{
    if (!names) {
        velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "usernames is null");
        return onvif_error_set_sender_fault(soap, "Username missing..", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    }
    bool missing = false;
    for (int i = 0; i < count; i++) {
        if (!names[i]) {
            velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "Null username[i]:%d", i);
            missing = true;
        }
    }
    if (missing)
        return onvif_error_set_sender_fault(soap, "Username missing..", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    struct tt__User *stored = nullptr;
    int stored_count = 0;
    if (int error = security_get_users(soap, &stored, &stored_count)) {
        velkor_log(3, error, __func__, SECURITY_SRC, __LINE__, "Error thrown getting users");
        return error;
    }
    int pairs = 0;
    for (int i = 0; i < count; i++) {
        if (security_is_fixed_user(names[i])) {
            velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Cannot delete default user...");
            return onvif_error_set_sender_fault(soap, "Invalid user requested for deletion", 2, "ter:InvalidArgVal",
                                                "ter:FixedUser");
        }
        for (int j = 0; j < stored_count; j++)
            pairs += strcmp(stored[j].Username, names[i]) == 0;
    }
    if (pairs != count) {
        velkor_log(3, -1, __func__, SECURITY_SRC, __LINE__, "Error finding user to delete...");
        return onvif_error_set_sender_fault(soap, "Invalid user requested for deletion", 2, "ter:InvalidArgVal",
                                            "ter:UsernameMissing");
    }
    for (int i = 0; i < count; i++)
        if (int error = security_remove_user(soap, names[i]))
            return error;
    return 0;
}

int security_set_user(struct soap *soap, const char *name, const char *password, int level)
{
    int error = 0;
    if (!name) {
        error = onvif_error_set_sender_fault(soap, "No username supplied", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    } else if (int rule = security_check_password(password)) {
        error = security_password_fault(soap, rule);
    } else if (!(error = security_check_storable(soap, name, password, level))) {
        std::lock_guard<std::mutex> hold(security_list_lock);
        struct tt__User *users = nullptr;
        int count = 0;
        if (!(error = security_get_users(soap, &users, &count))) {
            int at = security_find(users, count, name);
            if (at < 0) {
                error = onvif_error_set_sender_fault(soap, "User does not exist", 2, "ter:InvalidArgVal",
                                                     "ter:UsernameMissing");
            } else {
                users[at].Password = const_cast<char *>(password);
                users[at].UserLevel = static_cast<enum tt__UserLevel>(level);
                error = security_write_users(users, count);
            }
        }
    }
    if (error)
        velkor_log(3, error, __func__, SECURITY_SRC, __LINE__, "Error during set_user");
    return error;
}

int security_set_users(struct soap *soap, struct tt__User *requested, int count)
{
    if (!requested)
        return onvif_error_set_sender_fault(soap, "No username(s)", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    struct tt__User *stored = nullptr;
    int stored_count = 0;
    if (int error = security_get_users(soap, &stored, &stored_count))
        return error;
    int pairs = 0;
    for (int i = 0; i < count; i++)
        for (int j = 0; j < stored_count; j++)
            pairs += requested[i].Username && strcmp(stored[j].Username, requested[i].Username) == 0;
    if (pairs != count)
        return onvif_error_set_sender_fault(soap, "User does not exist", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
    for (int i = 0; i < count; i++)
        if (int error = security_set_user(soap, requested[i].Username, requested[i].Password,
                                          static_cast<int>(requested[i].UserLevel)))
            return error;
    return 0;
}

int security_check_access(struct soap *soap, int cls)
{
    if (!soap)
        return 99;
    int error = 0;
    if (cls > 6) {
        error = 43;
    } else {
        if (cls != 0) {
            _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, nullptr);
            if (!token || !token->Password || !token->Password->Type || !*token->Password->Type)
                error = onvif_error_set_sender_fault(soap, "Password type missing", 1, "ter:NotAuthorized");
            else if (!token->Nonce)
                error = onvif_error_set_sender_fault(soap, "Nonce missing", 1, "ter:NotAuthorized");
            else if (!token->wsu__Created || !*token->wsu__Created)
                error = onvif_error_set_sender_fault(soap, "Created missing", 1, "ter:NotAuthorized");
        }
        const char *name = error ? nullptr : soap_wsse_get_Username(soap);
        if (!error && !name) {
            velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "Username null");
            error = onvif_error_set_sender_fault(soap, "No user specified", 2, "ter:InvalidArgVal", "ter:UsernameMissing");
            velkor_log(3, error, __func__, SECURITY_SRC, __LINE__, "get_user failed with error");
        }
        const struct tt__User *user = nullptr;
        if (!error) {
            struct tt__User *users = nullptr;
            int count = 0;
            int read = security_get_users(soap, &users, &count);
            int at = read ? -1 : security_find(users, count, name);
            if (at < 0) {
                velkor_log(3, read ? read : 61, __func__, SECURITY_SRC, __LINE__, "error while getting password from conf");
                error = onvif_error_set_sender_fault(soap, "No password included", 2, "ter:InvalidArgVal", "ter:Password");
                velkor_log(3, 22, __func__, SECURITY_SRC, __LINE__, "Password Null");
                velkor_log(3, error, __func__, SECURITY_SRC, __LINE__, "get_user failed with error");
            } else {
                user = &users[at];
            }
        }
        if (!error && soap_wsse_verify_Password(soap, user->Password))
            error = soap->error ? soap->error : SOAP_FAULT;
        if (!error) {
            int level = security_convert_tt_onvif_auth(static_cast<int>(user->UserLevel));
            const char *refusal = nullptr;
            if ((cls == 1 || cls == 5) && level < 1)
                refusal = "Authentication failed, valid user login or higher required";
            else if (cls >= 2 && cls <= 4 && level < 3)
                refusal = "Authentication failed, valid administrator login required";
            else if (cls == 6 && level < 2)
                refusal = "Authentication failed, valid operator login or higher required";
            if (refusal)
                error = onvif_error_set_sender_fault(soap, refusal, 1, "ter:NotAuthorized");
        }
    }
    if (error)
        soap_wsse_delete_Security(soap);
    return error;
}

// Base64 helpers.

namespace {
constexpr char base64_map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c)
{
    const char *at = c ? strchr(base64_map, c) : nullptr;
    return at ? static_cast<int>(at - base64_map) : -1;
}
} // namespace

char *base64_encode(const unsigned char *data, size_t length)
{
    char *out = static_cast<char *>(malloc((length + 2) / 3 * 4 + 1));
    if (!out)
        return nullptr;
    char *p = out;
    for (size_t i = 0; i < length; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (i + 1 < length)
            v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (i + 2 < length)
            v |= data[i + 2];
        *p++ = base64_map[(v >> 18) & 63];
        *p++ = base64_map[(v >> 12) & 63];
        *p++ = i + 1 < length ? base64_map[(v >> 6) & 63] : '=';
        *p++ = i + 2 < length ? base64_map[v & 63] : '=';
    }
    *p = '\0';
    return out;
}

unsigned char *base64_decode(const char *text, size_t length)
{
    if (!text)
        return nullptr;
    unsigned char *out = static_cast<unsigned char *>(calloc(length + 1, 1));
    if (!out)
        return nullptr;
    size_t n = 0;
    unsigned v = 0;
    int bits = 0;
    for (size_t i = 0; i < length && text[i] && text[i] != '='; i++) {
        int d = base64_value(text[i]);
        if (d < 0)
            break;
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>((v >> bits) & 0xFF);
        }
    }
    if (!n) {
        free(out);
        return nullptr;
    }
    return out;
}

int is_base64_char(char character)
{
    return base64_value(character) >= 0;
}

int is_base64_encoded(const char *text)
{
    if (!text || strlen(text) % 4)
        return 0;
    for (const char *p = text; *p; p++)
        if (!is_base64_char(*p) && *p != '=')
            return 0;
    return 1;
}
