// ONVIF users and the WS-Security access check. The users live in one setting of wca,
// ws_security.authentication_sets: entries "name password level" joined by ";" (the level is
// the number of tt:UserLevel, 0 Administrator ... 4 Extended). Every function reads the setting
// afresh through the queue client; the changes of one user are one read-modify-write under one
// process-wide lock, so of two concurrent changes neither is lost.
//
// Every function taking a context fills a fault and returns 12 when it refuses, or returns the
// queue client's code when reading or writing the setting fails.
#pragma once

#include "soap_generated.h"

#include <cstddef>

constexpr int SECURITY_MAX_USERS = 7;   // the reader keeps the last 7 entries
extern const char *const DEFAULT_USER_ARRAYS[2];    // "admin", "operator": cannot be deleted

// Access level of a user level number: Administrator 3, Operator 2, User 1, Anonymous and
// Extended 0, anything else -1 (logged).
int security_convert_tt_onvif_auth(int level);

// The access check of an operation of access class `cls` (0 any stored user; 1 and 5 User or
// higher; 2, 3 and 4 Administrator; 6 Operator or higher). 0 when the request may proceed (its
// security header is left for the operation); 12 with a fault; 43 for a class above 6; or
// gSOAP's code when the password does not verify (its fault stands). Every refusal removes the
// request's security header.
int security_check_access(struct soap *soap, int cls);

// Reads the list: the last 7 entries, in reverse stored order, into a new array of the context.
int security_get_users(struct soap *soap, struct tt__User **users, int *count);

// Appends one user (refused when 7 are stored, or when the name, password or level cannot be
// stored).
int security_add_user(struct soap *soap, const char *name, const char *password, int level);
// CreateUsers' rules, then security_add_user for each.
int security_add_users(struct soap *soap, struct tt__User *users, int count);
// Removes one user (never the only one, nor a fixed one).
int security_remove_user(struct soap *soap, const char *name);
// DeleteUsers' rules, then security_remove_user for each.
int security_remove_users(struct soap *soap, char **names, int count);
// Changes the password and level of one user.
int security_set_user(struct soap *soap, const char *name, const char *password, int level);
// SetUser's rules, then security_set_user for each.
int security_set_users(struct soap *soap, struct tt__User *users, int count);

// The password rule: 0; 14 when not 8 to 63 characters (or null); 15 without a lower-case
// letter, an upper-case letter and a digit.
int security_check_password(const char *password);

// Parses a stored list into (name, password, level) entries as security_get_users does (the
// last `max` entries, last first); entries without a name, password or level are skipped and
// logged by name. For the reader and its tests.
struct security_entry {
    const char *name;
    size_t name_len;
    const char *password;
    size_t password_len;
    int level;
};
size_t security_parse_list(const char *text, security_entry *entries, size_t max);

// Base64 of `length` bytes without line breaks, a new NUL-terminated buffer (free());
// null when memory runs out.
char *base64_encode(const unsigned char *data, size_t length);
// The bytes that `length` characters of Base64 decode to, in a new buffer of `length` bytes
// with a NUL after them (free()); null when nothing decodes.
unsigned char *base64_decode(const char *text, size_t length);
int is_base64_char(char character);
int is_base64_encoded(const char *text);
