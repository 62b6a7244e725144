// Configuration store of wca: the key table (what settings exist, their groups, names, types
// and defaults), the eight key files that hold them (GLib key files under /WendroCA/opt and
// /tmp), the defaults taken from the hardware description, the device UUID, the start modes
// (first boot, upgrade, restored configuration, factory reset) and the configuration thread
// `config` (thread 2, reading queue 11) that owns all of it. Other threads read settings by
// key number (MSG_CONFIG_GET_KEYS, answered with one MSG_CONFIG_VALUE per key); the SOAP
// bridge, the console and the self-tests read and write them by name (MSG_CONFIG_GET and
// MSG_CONFIG_SET); the backup manager has the whole configuration written to or read back from
// an XML backup file (MSG_CONFIG_BACKUP, MSG_CONFIG_RESTORE). Settings held on the call-control
// service or in the MIB agent are read and written there, which blocks the thread meanwhile.
//
// Everything here is used by the configuration thread alone: the static buffers of the
// hardware value, the UUID and the firmware text are not shared with other threads.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <glib.h>
#include <mqueue.h>

enum : uint32_t {
    CONF_TYPE_BOOL = 1,
    CONF_TYPE_CONTACT = 2, // a relay contact: "normally_open" or "normally_closed"
    CONF_TYPE_STRING = 4,
};

enum : int {
    CONF_KEY_FIRST = 1,
    CONF_KEY_LAST = 212,
    CONF_DATA_ROWS = 213,     // row 0 is empty and never a setting
    CONF_FILE_COUNT = 8,
    CONF_MIB_FIRST = 109,     // rows 109..174 live on the call-control service or in the MIB
    CONF_MIB_LAST = 174,
    CONF_KEY_FIRMWARE = 203,  // rewritten at every start
    CONF_VALUE_MAX = 128,
    CONF_KEY_LIST_MAX = 16,   // a key list of add_config_keys holds 16 keys and a NUL
    CONF_HARDWARE_VALUE_MAX = 31,
    CONF_FEATURE_COUNT = 5,
};

// Start modes of the configuration thread.
enum : int {
    CONF_MODE_RESET = 0,   // first boot, or an upgrade that asks for it
    CONF_MODE_UPGRADE = 1, // an upgrade that keeps the settings
    CONF_MODE_NORMAL = 2,
};

// One configuration file: its name, its device path and the range of key numbers it holds.
struct conf_param_t {
    const char *name;
    const char *filename;
    int first;
    int last;
};

// One row of the key table. `secret` marks the rows whose values are never logged (access and
// relay codes, passwords, SMTP user names); a log line shows them as "****".
struct conf_entry_t {
    char group[64];
    char key[64];
    char default_value[128];
    uint32_t type;
    char mibkey[64];
    char okv_key[8];
    uint32_t no_backup;
    uint32_t secret;
};

extern const conf_param_t conf_params[CONF_FILE_COUNT];
extern const conf_entry_t conf_data[CONF_DATA_ROWS];

// Feature flag files of the hardware description, feature 0 to 4.
extern const char *const hardware_conf_key_files[CONF_FEATURE_COUNT];

// An open configuration file, the value of the table of open files (keyed by its name).
// Owned by that table; `keyfile` lives as long as the record.
struct conf_t {
    const char *name;   // the conf_params row's name
    char *filename;     // the device path, as the key files name it ("/WendroCA/opt/wca.conf")
    char *path;         // where it is on this machine (under DEVICE_ROOT)
    int first;
    int last;
    GKeyFile *keyfile;
    // Set when the file on disk could not be read and could not be moved aside either: it is
    // then never written, and its settings are served from memory.
    bool keep_on_disk;
};

// ---- Lookups (pure functions over the tables) ----

// Key number 0..212 of the first row with exactly that group and key; -1 when none.
int get_conf_index_by_group_and_key(const char *group, const char *key);
// Name of the first conf_params row whose range holds n; nullptr when none does.
const char *get_hash_key_by_index(int n);
const char *get_hash_key_by_group_and_key(const char *group, const char *key);
const char *get_filename_by_index(int n);
const char *get_filename_by_group_and_key(const char *group, const char *key);
// Appends the key numbers (a list ended by 0) as bytes to the NUL-terminated list (room for
// CONF_KEY_LIST_MAX keys and the NUL). 7 when the list already holds more than 15 keys,
// 22 for a null list.
int add_config_keys(char *list, ...);

// The value to show in a log line for key n: "****" for a secret row, else the value.
const char *config_log_value(int n, const char *value);

// ---- Defaults and hardware ----

// The first line (at most 31 characters, without its line end) of the hardware description
// file `name` under /WendroCA/opt/.hardware_conf, or nullptr when it cannot be read. The
// result lives in one static buffer, valid until the next call.
const char *config_get_hardware_conf_value(const char *name);
const char *config_get_model_name(void);
const char *config_get_MAC_address(void);
// "true" when feature n's flag file exists and is readable, else "false".
const char *config_get_feature_configuration(int n);
// The device UUID built from eth0's MAC address (twelve zeros when it cannot be read).
const char *get_uuid(void);
// The firmware version text "1.1".
const char *get_firmware(void);
// The default of key n (from the table, the hardware description or the program); nullptr
// for a number outside 0..212. Valid until the next call of any function above.
const char *config_get_default_key_value(int n);

// ---- The table of open files and the file operations ----

// The table of open files: name -> conf_t, empty. Free it with g_hash_table_destroy.
GHashTable *config_open_files_new(void);
int hash_add(GHashTable *hash, const conf_param_t *params);
// Adds every conf_params row in table order; the result is the last failure, or 0.
int config_open_files_add_all(GHashTable *hash);
// The open file of conf_params row `name`, or nullptr.
conf_t *config_open_file(GHashTable *files, const char *name);
// The open file that holds key n (the first conf_params row whose range holds it), or nullptr.
conf_t *config_open_file_by_index(GHashTable *files, int n);

// Writes data to path through a temporary file in the same directory (flushed, mode 0600,
// then renamed over path). 0 or an errno value.
int config_write_file_atomic(const char *path, const char *data, size_t len);

// Each works on one open file and returns 0 or an error code (logged).
int conf_file_create(conf_t *conf);   // creates a missing file (and its folder) with the header
int conf_file_load(conf_t *conf);     // loads it, comments kept; an unreadable file is moved aside
int conf_file_save(conf_t *conf);     // saves it whole, atomically, mode 0600
int conf_file_defaults(conf_t *conf); // writes the defaults of the keys it lacks (and the firmware)
int conf_file_reset(conf_t *conf);    // deletes the file and writes every default

// ---- Start modes, factory reset ----

// Start mode from the boot environment ("/sbin/printbenv -c MIB-UPGRADE"): 0, 1 or 2.
int config_upgrade_mode(void);
// Removes everything inside the directory path, depth first, stopping at the first failure;
// the directory itself stays. Symbolic links are removed, never followed.
int remove_dir(const char *path);
bool is_dir(const char *path);

int config_arcnet_set_model_name(mqd_t router, const char *model);
int config_arcnet_set_MAC_address(mqd_t router, const char *mac);
int config_arcnet_set_default_sip_server(void);
int config_factory_reset(mqd_t router);

// Runs the start sequence of the configuration thread on the open files (created by the
// caller with config_open_files_new): markers, creating and loading the files, defaults or
// the reset, the controller firmware check, the saves and the ready message. Returns the
// start mode it ran in.
int config_start(mqd_t router, GHashTable *files);

// ---- Requests ----

// The value sent for a stored text by the row's type: the text, the byte 1 (true, or the
// normally-open contact), the byte 2 (normally closed) or nothing. out holds at least
// CONF_VALUE_MAX * 2 bytes; the result is the number of bytes written.
size_t config_convert_value(uint32_t type, const char *stored, char *out, size_t size);
// Answers a read by key number (MSG_CONFIG_GET_KEYS): one MSG_CONFIG_VALUE per key, in order.
int conf_process_get_by_type(mqd_t router, uint32_t own_queue, GHashTable *files,
                             const message_t *record);
// Reads one setting by name: "[<file>:]<group>.<key>" (the file name is accepted and not
// used). Rows held on the call-control service are read through the call-control link, MIB
// rows through the MIB client, the others from their key file as stored. 0 and *value (free it
// with g_free), or an error code: 14 for a text without ".", 2 for an unknown setting or a
// missing open file, 20 when the key file lacks the key, or the failed read's code.
int conf_get_by_string(mqd_t router, mqd_t own, GHashTable *files, const char *text,
                       char **value);
// Answers a read by name (MSG_CONFIG_GET) with "<request>=<value>", a failure with MSG_TEXT
// "<request> could not be read".
int config_process_get(mqd_t router, mqd_t own, GHashTable *files, const message_t *record);
// Performs a write by name (MSG_CONFIG_SET, "<group>.<key>=<value>"): stores the value, saves
// its key file and asks the thread itself for the read-back that answers the requester; a
// refused set is answered with its reason. 0 or the refusal's code.
int config_process_set(mqd_t router, mqd_t own_queue, GHashTable *files, const message_t *record);

// ---- Backup and restore ----

enum : int {
    CONF_BACKUP_ENTRIES = CONF_DATA_ROWS,
    CONF_BACKUP_NAME_SIZE = 64,
    // A value as long as the longest a set can carry, so a round trip never cuts one.
    CONF_BACKUP_VALUE_SIZE = 256,
    // Bound of the call-control and MIB work of one backup or restore: once it is spent, the
    // remaining remote settings fail at once (the backup manager waits longer than this).
    CONF_REMOTE_BUDGET_MS = 40000,
};

// One setting of the backup key space, indexed by key number.
struct backup_entry_t {
    char group[CONF_BACKUP_NAME_SIZE];
    char key[CONF_BACKUP_NAME_SIZE];
    char value[CONF_BACKUP_VALUE_SIZE];
    uint8_t loaded;   // the backup file held the setting (restore)
    uint8_t excluded; // a row left out of backups (backup)
    uint8_t unread;   // its value could not be had; written without a value (backup)
};

// The backup context of one backup or restore.
struct backup_data {
    mqd_t router;
    mqd_t own;
    backup_entry_t *backup_conf; // CONF_BACKUP_ENTRIES entries while a request runs, else null
    int status;                  // first failure of the request, 0 when none
    // Set once the call-control link answered that it is down or an exchange timed out (or
    // the MIB agent did not answer in time, or the budget is spent): the rest of the request's
    // settings of that kind fail at once instead of waiting in turn.
    bool okv_down;
    bool mib_down;
    int64_t deadline_ms;         // monotonic end of CONF_REMOTE_BUDGET_MS; 0 = not bounded
};

// Frees an earlier key space and allocates a zeroed one: 0, 12 or 22.
int config_allocate_backup_keyspace(backup_data *data);
void config_free_backup_keyspace(backup_data *data);
// Fills the entries of one open file's keys from the table and the stored, call-control or
// MIB values (an unreadable value marks the entry unread and the status 14).
int conf_prep_backup(const char *key, conf_t *conf, backup_data *data);
// Writes the key space as the XML backup file at path (atomically, mode 0600): 0 or a code.
int config_save_backup(backup_data *data, const char *path);
// Reads a backup file into the key space: 0, 2 (not XML), 9 (no root), 24 (root not
// "settings", or a document type declaration), 22 (missing context or path).
int config_load_backup(backup_data *data, const char *path);
// Writes back the loaded entries of one open file's keys; failures set the status.
int conf_restore_backup(const char *key, conf_t *conf, backup_data *data);
// Answer MSG_CONFIG_BACKUP and MSG_CONFIG_RESTORE with their result texts.
int config_process_backup(mqd_t router, mqd_t own, GHashTable *files, const message_t *record);
int config_process_restore(mqd_t router, mqd_t own, GHashTable *files, const message_t *record);

// Handles one record received on queue 11 (own is queue 11 itself, read during a key
// exchange with the call-control service).
void config_handle_record(mqd_t router, mqd_t own, GHashTable *files, const message_t *record);
// Takes the oldest record that reached queue 11 during a key exchange and was kept for later:
// true, or false when none is kept. The serve loop handles these before reading the queue.
bool config_take_held(message_t *record);

// The thread entry `config` is declared with the other entries in wca_threads.h.
