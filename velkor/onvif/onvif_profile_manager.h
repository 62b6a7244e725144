// The media profile store: media profiles and the configurations they point to, one fixed-size
// record per file under $DEVICE_ROOT/WendroCA/opt/onvif/.profiles/<kind directory>/<token>.config.
// A file holds exactly the record's bytes (32-bit little-endian words, NUL-padded texts, every
// byte not named 0); the structs below are that image, guarded by static_assert. The store keeps
// nothing in memory: every call opens, reads or writes and closes its files. Results are 0 or an
// error number; absent arguments give 22.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "record files hold little-endian words");

constexpr int ONVIF_TEXT_SIZE = 64;

enum onvif_record_kind : uint32_t {
    ONVIF_KIND_PROFILE = 980,
    ONVIF_KIND_V_SRC = 981,
    ONVIF_KIND_V_ENC = 982,
    ONVIF_KIND_A_SRC = 983,
    ONVIF_KIND_A_ENC = 984,
    ONVIF_KIND_METADATA = 985,
    ONVIF_KIND_SLOT_986 = 986,   // the sixth profile slot, never written
};

struct onvif_record_head {
    char name[ONVIF_TEXT_SIZE];
    char token[ONVIF_TEXT_SIZE];
    uint32_t kind;
    uint32_t fixed;
};

struct onvif_profile_record {
    onvif_record_head head;
    char v_src[ONVIF_TEXT_SIZE];
    char a_src[ONVIF_TEXT_SIZE];
    char v_enc[ONVIF_TEXT_SIZE];
    char a_enc[ONVIF_TEXT_SIZE];
    char metadata[ONVIF_TEXT_SIZE];
    char slot_986[ONVIF_TEXT_SIZE];
    char reserved[ONVIF_TEXT_SIZE];
};

struct onvif_v_src_record {
    onvif_record_head head;
    uint8_t reserved[60];
    char source_token[ONVIF_TEXT_SIZE];
    uint32_t number_260;             // 1 in the default, not read
    uint32_t bounds_width;
    uint32_t bounds_height;
    uint32_t number_272;             // 15 in the default, not read
};

struct onvif_v_enc_record {
    onvif_record_head head;
    char session_timeout[16];
    uint32_t guaranteed_framerate;
    uint32_t width;
    uint32_t height;
    char encoding[16];               // "h264", "mjpeg" or "mpeg4"
    uint32_t gov_length;
    uint32_t encoding_interval;
    uint32_t quality;
    uint32_t bitrate_limit;
    uint32_t h264_profile;           // 0 Baseline, 1 Main, 2 Extended, 3 High
    char multicast_address[ONVIF_TEXT_SIZE];
    uint32_t multicast_port;
    uint32_t multicast_ttl;
    uint32_t multicast_autostart;
};

struct onvif_a_src_record {
    onvif_record_head head;
    uint8_t reserved[60];
    uint32_t number_196;             // 1 in the default, not read
    uint32_t channels;
};

struct onvif_a_enc_record {
    onvif_record_head head;
    uint8_t reserved[64];
    uint32_t number_200;             // 64 in the default
    uint32_t number_204;             // 8 in the default
    char text_208[16];               // "PT1H" in the default
};

struct onvif_metadata_record {
    onvif_record_head head;
    char session_timeout[16];
    char multicast_address[ONVIF_TEXT_SIZE];
    uint32_t multicast_port;
    uint32_t multicast_ttl;
    uint32_t multicast_autostart;
};

static_assert(sizeof(onvif_record_head) == 136 && offsetof(onvif_record_head, kind) == 128 &&
              offsetof(onvif_record_head, fixed) == 132);
static_assert(sizeof(onvif_profile_record) == 584 && offsetof(onvif_profile_record, v_src) == 136 &&
              offsetof(onvif_profile_record, a_src) == 200 && offsetof(onvif_profile_record, v_enc) == 264 &&
              offsetof(onvif_profile_record, a_enc) == 328 && offsetof(onvif_profile_record, metadata) == 392 &&
              offsetof(onvif_profile_record, slot_986) == 456 && offsetof(onvif_profile_record, reserved) == 520);
static_assert(sizeof(onvif_v_src_record) == 276 && offsetof(onvif_v_src_record, source_token) == 196 &&
              offsetof(onvif_v_src_record, number_260) == 260 && offsetof(onvif_v_src_record, bounds_width) == 264 &&
              offsetof(onvif_v_src_record, bounds_height) == 268 && offsetof(onvif_v_src_record, number_272) == 272);
static_assert(sizeof(onvif_v_enc_record) == 276 && offsetof(onvif_v_enc_record, session_timeout) == 136 &&
              offsetof(onvif_v_enc_record, guaranteed_framerate) == 152 && offsetof(onvif_v_enc_record, width) == 156 &&
              offsetof(onvif_v_enc_record, height) == 160 && offsetof(onvif_v_enc_record, encoding) == 164 &&
              offsetof(onvif_v_enc_record, gov_length) == 180 && offsetof(onvif_v_enc_record, encoding_interval) == 184 &&
              offsetof(onvif_v_enc_record, quality) == 188 && offsetof(onvif_v_enc_record, bitrate_limit) == 192 &&
              offsetof(onvif_v_enc_record, h264_profile) == 196 && offsetof(onvif_v_enc_record, multicast_address) == 200 &&
              offsetof(onvif_v_enc_record, multicast_port) == 264 && offsetof(onvif_v_enc_record, multicast_ttl) == 268 &&
              offsetof(onvif_v_enc_record, multicast_autostart) == 272);
static_assert(sizeof(onvif_a_src_record) == 204 && offsetof(onvif_a_src_record, number_196) == 196 &&
              offsetof(onvif_a_src_record, channels) == 200);
static_assert(sizeof(onvif_a_enc_record) == 224 && offsetof(onvif_a_enc_record, number_200) == 200 &&
              offsetof(onvif_a_enc_record, number_204) == 204 && offsetof(onvif_a_enc_record, text_208) == 208);
static_assert(sizeof(onvif_metadata_record) == 228 && offsetof(onvif_metadata_record, session_timeout) == 136 &&
              offsetof(onvif_metadata_record, multicast_address) == 152 &&
              offsetof(onvif_metadata_record, multicast_port) == 216 && offsetof(onvif_metadata_record, multicast_ttl) == 220 &&
              offsetof(onvif_metadata_record, multicast_autostart) == 224);

// Directories below the store's root.
extern const char ONVIF_PROFILES_DIR[];      // "onvif_profiles"
extern const char ONVIF_V_SRC_DIR[];         // "v_src"
extern const char ONVIF_V_ENC_DIR[];         // "v_enc"
extern const char ONVIF_A_SRC_DIR[];         // "a_src"
extern const char ONVIF_A_ENC_DIR[];         // "a_enc"
extern const char ONVIF_METADATA_DIR[];      // "metadata"

// Writes the 21 default records (each save skips an identical file); the first failing save
// ends it with its error.
int onvif_generate_default_fixed_configurations();

// Per kind: load the file of a token into the caller's (cleared) buffer; save a record under
// its own token (kind stamped); delete the file of a token; list the tokens of the directory.
int onvif_load_profile(const char *token, onvif_profile_record *record);
int onvif_save_profile(onvif_profile_record *record);
int onvif_delete_profile(const char *token);
int onvif_get_profiles(int *count, char ***list);
int onvif_load_v_src_profile(const char *token, onvif_v_src_record *record);
int onvif_save_v_src_profile(onvif_v_src_record *record);
int onvif_delete_v_src_profile(const char *token);
int onvif_get_v_src_profiles(int *count, char ***list);
int onvif_load_v_enc_profile(const char *token, onvif_v_enc_record *record);
int onvif_save_v_enc_profile(onvif_v_enc_record *record);
int onvif_delete_v_enc_profile(const char *token);
int onvif_get_v_enc_profiles(int *count, char ***list);
int onvif_load_a_src_profile(const char *token, onvif_a_src_record *record);
int onvif_save_a_src_profile(onvif_a_src_record *record);
int onvif_delete_a_src_profile(const char *token);
int onvif_get_a_src_profiles(int *count, char ***list);
int onvif_load_a_enc_profile(const char *token, onvif_a_enc_record *record);
int onvif_save_a_enc_profile(onvif_a_enc_record *record);
int onvif_delete_a_enc_profile(const char *token);
int onvif_get_a_enc_profiles(int *count, char ***list);
int onvif_load_metadata_profile(const char *token, onvif_metadata_record *record);
int onvif_save_metadata_profile(onvif_metadata_record *record);
int onvif_delete_metadata_profile(const char *token);
int onvif_get_metadata_profiles(int *count, char ***list);

// Frees a token list and clears the caller's pointer; 22 when an argument or the list is absent.
int onvif_cleanup_profiles(int count, char ***list);

// The number of profiles whose slot of the record's kind holds its token (for a profile: that
// bear its token), added to *count. 60 for an empty token.
int onvif_get_dep_count(const onvif_record_head *record, int *count);

// A new unique token from the profile's name (blanks, "/" and control characters dropped, cut
// to 62 characters) and a digit 0 to 9; -1 when all ten are taken.
int onvif_generate_token(onvif_profile_record *record);

// Activation: the profile's video encoder into wca's stream_one settings, then onvif.profile.
int onvif_activate_profile(const char *token);
int onvif_activate_v_enc_profile(const char *token);
// Stubs of the other kinds: 22 for an absent token, else 0.
int onvif_activate_v_src_profile(const char *token);
int onvif_activate_a_src_profile(const char *token);
int onvif_activate_a_enc_profile(const char *token);
int onvif_activate_metadata_profile(const char *token);
// 0 when the profile is active and the stream settings match its encoder, 67 when not, 61 when
// a setting cannot be read, or the load error.
int onvif_activated_profile_updated(const char *token);

// Internals, for the tests.
int onvif_profiles_check_create_directories();
int try_write_file(const void *data, size_t length, const char *path);
int onvif_delete_file(const char *path);
int get_profiles(const char *directory, int *count, char ***list);
// The path of a token's file in a directory of the store (out: at least ONVIF_PATH_SIZE bytes).
// 60 empty token; 22 ".", "..", "/" or a control character; 27 or 115 overlong.
constexpr size_t ONVIF_PATH_SIZE = 4096;
int onvif_get_profile_path(char *path, const char *directory, const char *token);
// 0 when a token may name a record file (the checks of onvif_get_profile_path).
int onvif_check_token(const char *token);
// The store's root on this machine ($DEVICE_ROOT/WendroCA/opt/onvif/.profiles).
const char *onvif_profiles_root();
