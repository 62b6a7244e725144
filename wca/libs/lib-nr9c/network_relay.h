// Client of the networked relay controllers (NR-9C kind): boxes on the local network with up to
// four relays. They are found by a UDP broadcast on port 30303 and switched by HTTP GET requests on
// "/protect/relays.cgi" that need Basic or Digest (RFC 2617, MD5, no qop) authentication.
// The library keeps no state and starts no thread: every call opens and closes its own sockets and
// blocks its caller for at most its time-outs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

// One discovered controller. Every member is allocated (malloc) and owned by the record;
// network_relay_destroy frees them all.
typedef struct s_network_relay {
    char *name;      // first word of the name line of the discovery reply
    char *username;  // login for the HTTP authentication; set by the caller
    char *password;
    int *http_port;  // TCP port of the controller's web server
    char *mac_addr;  // as the controller reports it ("00-1A-2B-3C-4D-5E")
    char *model;     // model line of the discovery reply
    char *ip_addr;   // dotted IPv4 address the discovery reply came from
    struct s_network_relay *next;
} network_relay_t;

typedef enum e_network_relay_commands : int {
    RELAY_RESET = 0,    // relay off
    RELAY_SET = 1,      // relay on
    __RELAY_FLASH = 2,  // reserved; refused
    RELAY_TIMED = 3,    // on for duration_s seconds
    RELAY_TOGGLE = 4,
} network_relay_commands_t;

typedef struct {
    network_relay_commands_t command;
    int index;       // relay number, 1 to 4
    int duration_s;  // RELAY_TIMED only; sent as at most 999
} network_relay_command_args_t;

typedef enum {
    E_NR_SUCCESS = 0,
    E_NR_INVALID_RELAY_DETAILS = 1,
    E_NR_INVALID_LOGIN = 2,
    E_NR_INVALID_IP = 3,
    E_NR_INVALID_COMMAND = 4,
    E_NR_DIGEST_GENERATION_FAILURE = 5,
    E_NR_ENCODING_FAILURE = 6,
    E_NR_AUTH_GENERATION_FAILURE = 7,
    E_NR_NETWORK_FAILURE = 8,
    E_NR_NETWORK_TIMEOUT = 9,
    E_NR_NETWORK_OUT_OF_ORDER = 10,
    E_NR_NOMEM = 11,
} network_relay_command_errors_t;

// Model text every valid discovery reply begins with.
#define NETWORK_RELAY_DEVICE_NAME "Wendro NR-9C"

// Broadcasts the discovery request and collects the replies for timeout_ms (500 when 0 or less).
// Without a filter: every valid reply in arrival order, after the whole time-out. With a MAC filter
// (17 characters, either case): the first controller whose MAC matches, or none.
// Returns none when nothing answered or on a socket error; the caller frees the result with
// network_relays_destroy.
network_relay_t *network_relay_discovery(int timeout_ms, const char *mac_filter);

// One record from one discovery reply (lines ended by CR LF: port, name, MAC, model, one more
// line that is not used), or none when the reply is invalid. The record belongs to the caller.
network_relay_t *network_relay_parse(const char *reply, const char *device_name);

// The factory login of the controllers: the defaults of the settings network_relay.username and
// network_relay.password. The caller reads them from its key table, so that the library holds no
// credentials of its own.
typedef struct {
    const char *username;
    const char *password;
} network_relay_login_t;

// Switches one relay of the controller. The record must carry name, address, port, MAC and model;
// a missing username or password is filled in (allocated into the record) from factory_login.
// Returns an E_NR_* code (E_NR_INVALID_LOGIN when a part of the login is missing and factory_login
// has none), or 22 for an unknown command.
int network_relay_command(network_relay_t *relay, network_relay_command_args_t args,
                          const network_relay_login_t *factory_login);

// Frees all members and the record; none is accepted.
void network_relay_destroy(network_relay_t *relay);
// Destroys every record of the list; 0, or 22 when the head is none.
int network_relays_destroy(network_relay_t *head);

// Sends the text in buffer over the connected socket and reads the answer into the same buffer
// (NUL-terminated) until its header block ends, the peer closes or the buffer is full, all within
// one time-out. 0, or E_NR_NETWORK_FAILURE (8), or E_NR_NETWORK_TIMEOUT (9) when the wait fails with
// ETIMEDOUT.
int socket_xfer(int sock, char *buffer, size_t length, time_t seconds, suseconds_t microseconds);

// RFC 2617 response without qop: H(H(user:realm:password):nonce:H("GET:" uri)) as 32 lower-case
// hexadecimal digits and a NUL in result (33 bytes). hash names an OpenSSL digest ("md5").
int generate_digest(const char *hash, const char *username, const char *password,
                    const char *realm, const char *nonce, const char *uri, char *result);

