// Inner pieces of the networked relay client: the HTTP answer parser, the URI and request
// formatters and the credential helpers. Not part of the library's interface; the unit tests use
// them to check each wire format on its own.
#pragma once

#include "network_relay.h"

#include <cstddef>
#include <cstdint>

typedef enum e_network_relay_msg_order {
    NR_E_PORT = 0,
    NR_E_NAME = 1,
    NR_E_MAC_ADDR = 2,
    NR_E_MODEL = 3,
    NR_E_PRODUCT_END = 4,
} network_relay_msg_order_t;

typedef enum {
    NRCS_CONNECT = 0,
    NRCS_TEST_CONNECTION = 1,
    NRCS_TRY_BASIC = 2,
    NRCS_TRY_DIGEST = 3,
    NRCS_COMMAND_COMPLETE = 4,
    NRCS_FAILURE = 5,
} e_network_relay_command_states_t;

typedef enum {
    NR_INVALID_RESPONSE = 0,
    NR_NOT_AUTHORIZED = 1,
    NR_ACTION_SUCCESSFUL = 2,
} e_message_type_t;

// Longest realm or nonce taken from a challenge; a longer one fails the parse.
#define NR_CHALLENGE_VALUE_MAX 128

typedef struct {
    uint8_t isBasicAuth;  // bit 0: the server asked for Basic
    char realm[NR_CHALLENGE_VALUE_MAX + 1];
    char nonce[NR_CHALLENGE_VALUE_MAX + 1];
    e_message_type_t message_type;
} packet_info_t;

#define TERMINATOR_SEQUENCE "\r\n"
#define NR_CLIENT_VERSION "0.1.0"

// Status line and challenge of one HTTP answer. 0; 8 without text, without status, for an unknown
// scheme or for a realm or nonce that is too long or holds control characters; 14 when a
// non-200 answer has no WWW-Authenticate header. realm and nonce keep their old values unless the
// challenge carries non-empty new ones.
int parse_response_packet(const char *text, size_t length, packet_info_t *info);

// "/protect/relays.cgi?relay=N&state=on" and friends into uri. 0; 22 for a buffer under 45 bytes
// or an unknown command; E_NR_ENCODING_FAILURE for a relay number outside 1..4 or a negative time.
int network_relay_command_format(char *uri, size_t length, network_relay_command_args_t args);

// The three requests: the unauthenticated probe, Basic and Digest. 0, or E_NR_INVALID_RELAY_DETAILS
// when the request does not fit the buffer.
int network_relay_probe_format(char *buffer, size_t length, const network_relay_t *relay);
int network_relay_basic_format(char *buffer, size_t length, const network_relay_t *relay,
                               const char *uri, const char *credentials);
int network_relay_digest_format(char *buffer, size_t length, const network_relay_t *relay,
                                const char *uri, const packet_info_t *info, const char *response);

// Base64 of "username:password" (each part at most 64 characters) without line breaks, allocated
// into *result (the caller frees it). 0; 22 for a missing argument; 7 for a part too long; 12 when
// the text cannot be allocated.
int generate_basic_auth(const char *username, const char *password, char **result);

// OpenSSL digest by name over data, as 32 lower-case hexadecimal digits and a NUL.
// 0; 95 for an unknown name; 12 without a digest context; 14 when hashing fails.
int get_digest(const char *hash, const char *data, size_t length, char *result);
