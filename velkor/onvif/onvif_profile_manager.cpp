// The media profile store (see onvif_profile_manager.h).
#include "onvif/onvif_profile_manager.h"

#include "configuration.h"
#include "device_path.h"
#include "logging.h"
#include "queue.h"
#include "string_validation.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Maps a token to one record file, reads and writes that file whole, and pushes a stored profile
// into the running configuration. The per-kind functions are thin shells over load_record,
// save_record, delete_record and get_profiles, which differ by directory, kind number and record
// size. Paths come from onvif_get_profile_path, which checks the token first, and saves end in
// try_write_file, which replaces a file by rename. Listing a directory with no record writes the
// default set before counting again. Activation goes from profile to video encoder to
// configuration_set_value, and stores the active token last.
#define PROFILE_SRC "onvif_profile_manager"

const char ONVIF_PROFILES_DIR[] = "onvif_profiles";
const char ONVIF_V_SRC_DIR[] = "v_src";
const char ONVIF_V_ENC_DIR[] = "v_enc";
const char ONVIF_A_SRC_DIR[] = "a_src";
const char ONVIF_A_ENC_DIR[] = "a_enc";
const char ONVIF_METADATA_DIR[] = "metadata";

namespace {

// Path as the device sees it; onvif_profiles_root passes it through device_path to get the path
// used for file access.
constexpr char STORE_DEVICE_DIR[] = "/WendroCA/opt/onvif/.profiles";
constexpr char CONFIG_ENDING[] = ".config";
constexpr size_t CONFIG_ENDING_LEN = sizeof CONFIG_ENDING - 1;
// Measured on the device path, not on the path after device_path, so a token's length is judged
// the same whatever the root is.
constexpr size_t STORE_PATH_LIMIT = 128;
// Owner rwx, group wx, others x, before mkdir takes off the bits of the process umask.
constexpr mode_t STORE_DIR_MODE = 0731;
// Result of onvif_activated_profile_updated when the profile or its encoder differs from the
// current settings; it is an answer, not a failed read.
constexpr int NOT_ACTIVE = 67;
// Used both for a record file that ends too early and for a setting that cannot be read.
constexpr int READ_FAILED = 61;

// Directories that onvif_profiles_check_create_directories makes below the root. A new kind needs
// its directory here, or its first save fails when the temporary file is opened.
const char *const store_dirs[] = {ONVIF_PROFILES_DIR, ONVIF_V_SRC_DIR, ONVIF_V_ENC_DIR,
                                  ONVIF_A_SRC_DIR, ONVIF_A_ENC_DIR, ONVIF_METADATA_DIR};

// Clears the whole field before copying, so the last byte stays NUL and no old bytes follow the
// text. Longer text is cut: a 64-byte field keeps 63 characters. Null text leaves the field empty.
// The clean tail matters because try_write_file compares records byte by byte.
void copy_text(char *field, size_t size, const char *text)
{
    memset(field, 0, size);
    if (text)
        strncpy(field, text, size - 1);
}

// A text field as a string: up to its first NUL or the end of the field.
std::string field_text(const char *field, size_t size)
{
    // A text may fill its field with no NUL, so the length is bounded by the field; a plain C
    // string read would run on into the next field.
    return std::string(field, strnlen(field, size));
}

// Reads exactly size bytes into record. The kind and token inside the file are not compared with
// the request, and extra bytes after size are ignored. On a failure the buffer may already be
// partly filled, so its content counts only when the result is 0.
int load_record(const char *directory, const char *token, void *record, size_t size)
{
    if (!token || !record)
        return 22;
    char path[ONVIF_PATH_SIZE];
    if (int error = onvif_get_profile_path(path, directory, token))
        return error;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    auto *bytes = static_cast<char *>(record);
    size_t got = 0;
    int error = 0;
    // A short read gets one more try for the rest; end of file or an error stops the loop at once.
    for (int attempt = 0; attempt < 2 && got < size && !error; attempt++) {
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0)
            error = errno;
        else if (n == 0)
            break;
        else
            got += static_cast<size_t>(n);
    }
    close(fd);
    if (!error && got < size) {
        velkor_log(3, READ_FAILED, __func__, PROFILE_SRC, __LINE__, "record file of %s is shorter than its record", token);
        error = READ_FAILED;
    }
    return error;
}

// Takes the file name from the record's own token, so changing the token and saving makes a second
// file and leaves the first in place. The record must begin with onvif_record_head, because the
// pointer is read as one.
int save_record(const char *directory, uint32_t kind, void *record, size_t size)
{
    if (!record)
        return 22;
    auto *head = static_cast<onvif_record_head *>(record);
    if (!head->token[0])
        return 60;
    // The token may fill its 64 bytes with no NUL; this terminated copy holds at most 63
    // characters, as the path functions need a C string.
    char token[ONVIF_TEXT_SIZE];
    copy_text(token, sizeof token, field_text(head->token, sizeof head->token).c_str());
    char path[ONVIF_PATH_SIZE];
    if (int error = onvif_get_profile_path(path, directory, token))
        return error;
    if (int error = onvif_profiles_check_create_directories())
        return error;
    // Stamped before the write, so the file carries the kind of its directory whatever the caller
    // left there; onvif_get_dep_count later picks the profile slot by it.
    head->kind = kind;
    return try_write_file(record, size, path);
}

// Looks neither at the record's fixed word nor at profiles that still name the token;
// onvif_get_dep_count gives the number of those.
int delete_record(const char *directory, const char *token)
{
    if (!token)
        return 22;
    char path[ONVIF_PATH_SIZE];
    if (int error = onvif_get_profile_path(path, directory, token))
        return error;
    return onvif_delete_file(path);
}

// The regular files of a directory whose names end in ".config" with something before it.
bool is_record_file(DIR *dir, const struct dirent *entry)
{
    size_t length = strlen(entry->d_name);
    // The ending is 7 characters, so ".config" alone is refused and "a.config" passes. Temporary
    // files such as "a.config.tmp12.0" end differently and stay out of listings.
    if (length <= CONFIG_ENDING_LEN || strcmp(entry->d_name + length - CONFIG_ENDING_LEN, CONFIG_ENDING) != 0)
        return false;
    struct stat st;
    // The name is resolved against the open directory, so no path has to be built. A symbolic link
    // is judged as itself and refused, and an entry that vanished since readdir fails the call and
    // is not counted.
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Rewinds first, so it can be called again after files were added. It leaves the stream at its
// end, so a caller must rewind before reading names.
int count_record_files(DIR *dir)
{
    int count = 0;
    rewinddir(dir);
    while (const struct dirent *entry = readdir(dir))
        count += is_record_file(dir, entry);
    return count;
}

// Returns a pointer into the given profile, valid as long as that profile, and possibly without a
// NUL within 64 bytes, so compare it with a bound. An unknown kind, such as 0 in a record that was
// never saved, gives null and matches no profile.
const char *slot_of(const onvif_profile_record &profile, uint32_t kind)
{
    switch (kind) {
    case ONVIF_KIND_PROFILE: return profile.head.token;
    case ONVIF_KIND_V_SRC: return profile.v_src;
    case ONVIF_KIND_V_ENC: return profile.v_enc;
    case ONVIF_KIND_A_SRC: return profile.a_src;
    case ONVIF_KIND_A_ENC: return profile.a_enc;
    case ONVIF_KIND_METADATA: return profile.metadata;
    case ONVIF_KIND_SLOT_986: return profile.slot_986;
    default: return nullptr;
    }
}

// ----- Default records ---------------------------------------------------------------------

struct default_v_enc {
    const char *token, *name;
    uint32_t width, height;
    const char *encoding, *session_timeout;
    uint32_t gov_length, quality, bitrate_limit;
};
// The MJPEG rows carry 0 for gov_length and bitrate_limit; activation sends quality in place of
// the bitrate for them.
const default_v_enc default_v_encs[] = {
    {"V_ENC_H264_H", "H264 High Quality Encoder", 1920, 1080, "h264", "PT24H", 15, 30, 2048},
    {"V_ENC_H264_M", "H264 Medium Quality Encoder", 1280, 720, "h264", "PT24H", 15, 30, 1596},
    {"V_ENC_H264_L", "H264 Low Quality Encoder", 704, 576, "h264", "PT24H", 15, 30, 768},
    {"V_ENC_H264_LT", "H264 Lowest Quality Encoder", 352, 288, "h264", "PT24H", 15, 30, 486},
    {"V_ENC_MJPEG_H", "MJPEG High Quality Encoder", 1920, 1080, "mjpeg", "PT1H", 0, 45, 0},
    {"V_ENC_MJPEG_M", "MJPEG Medium Quality Encoder", 1280, 720, "mjpeg", "PT1H", 0, 40, 0},
    {"V_ENC_MJPEG_L", "MJPEG Low Quality Encoder", 704, 576, "mjpeg", "PT1H", 0, 30, 0},
    {"V_ENC_MJPEG_LT", "MJPEG Lowest Quality Encoder", 352, 288, "mjpeg", "PT1H", 0, 30, 0},
};

// v_enc must be a token from default_v_encs, or the profile points to a record that the defaults
// do not create.
struct default_profile {
    const char *token, *name, *v_enc;
};
const default_profile default_profiles[] = {
    {"DEFAULT_PROFILE_H264_H", "Default H264 1080p Profile", "V_ENC_H264_H"},
    {"DEFAULT_PROFILE_H264_M", "Default H264 720p Profile", "V_ENC_H264_M"},
    {"DEFAULT_PROFILE_H264_L", "Default H264 480p Profile", "V_ENC_H264_L"},
    {"DEFAULT_PROFILE_H264_LT", "Default H264 360p Profile", "V_ENC_H264_LT"},
    {"DEFAULT_PROFILE_MJPEG_H", "Default MJPEG 1080p Profile", "V_ENC_MJPEG_H"},
    {"DEFAULT_PROFILE_MJPEG_M", "Default MJPEG 720p Profile", "V_ENC_MJPEG_M"},
    {"DEFAULT_PROFILE_MJPEG_L", "Default MJPEG 480p Profile", "V_ENC_MJPEG_L"},
    {"DEFAULT_PROFILE_MJPEG_LT", "Default MJPEG 360p Profile", "V_ENC_MJPEG_LT"},
};

// Leaves kind alone, since the save stamps it. Expects a zeroed record, as fields not set
// afterwards go into the file as they are.
void set_head(onvif_record_head &head, const char *token, const char *name, uint32_t fixed)
{
    copy_text(head.token, sizeof head.token, token);
    copy_text(head.name, sizeof head.name, name);
    head.fixed = fixed;
}

// The activation's settings of one video encoder record, in order.
struct activation_step {
    const char *key;
    // Owns its text, because the std::to_string results it is filled from are temporaries that end
    // with the initializer.
    std::string value;
    const char *failure;   // null: no log text of its own
    bool dead;             // a key wca's table lacks: wca refuses it, the step counts as done
};

} // namespace

const char *onvif_profiles_root()
{
    // Worked out on the first call and kept, so the returned pointer stays usable and later
    // changes to what device_path would give have no effect.
    static const std::string root = device_path(STORE_DEVICE_DIR);
    return root.c_str();
}

// The token becomes a single file name, so a separator or a dot name that would lead out of the
// kind's directory is refused. Null gives 60 here, though load and delete answer 22 for null
// before they get this far. Length is left to onvif_get_profile_path.
int onvif_check_token(const char *token)
{
    if (!token || !*token)
        return 60;
    if (strcmp(token, ".") == 0 || strcmp(token, "..") == 0 || strchr(token, '/') || string_validation_has_control(token))
        return 22;
    return 0;
}

int onvif_get_profile_path(char *path, const char *directory, const char *token)
{
    if (!path || !directory)
        return 22;
    if (int error = onvif_check_token(token))
        return error;
    std::string device_dir = std::string(STORE_DEVICE_DIR) + "/" + directory;
    // For "onvif_profiles" the device directory has 44 characters: a token above 84 gives 27, one
    // of 77 to 84 passes here but gives 115 below, since "/" and ".config" add 8. A token that
    // fits a record has at most 63 characters and gives 115 in total, within the limit.
    if (device_dir.size() + strlen(token) > STORE_PATH_LIMIT)
        return 27;
    std::string device_file = device_dir + "/" + token + CONFIG_ENDING;
    if (device_file.size() > STORE_PATH_LIMIT)
        return 115;
    std::string full = std::string(onvif_profiles_root()) + "/" + directory + "/" + token + CONFIG_ENDING;
    // The real path can be longer than the device path, so it is checked against the caller's
    // buffer as well; the terminating NUL needs the last byte.
    if (full.size() >= ONVIF_PATH_SIZE)
        return 115;
    memcpy(path, full.c_str(), full.size() + 1);
    return 0;
}

int onvif_profiles_check_create_directories()
{
    std::string root = onvif_profiles_root();
    std::string dirs[1 + std::size(store_dirs)];
    // The root goes first because mkdir makes one level and the kind directories lie below it. The
    // root's own parent must already exist.
    dirs[0] = root;
    for (size_t i = 0; i < std::size(store_dirs); i++)
        dirs[i + 1] = root + "/" + store_dirs[i];
    for (const std::string &dir : dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0)
            continue;
        // EEXIST means that someone else made the directory between stat and mkdir, which serves
        // as well.
        if (mkdir(dir.c_str(), STORE_DIR_MODE) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Writes nothing when the file already holds the same bytes; otherwise readers of path see either
// the old file or the new one, not a half-written mix. A file that exists but cannot be opened or
// read ends the call with that error.
int try_write_file(const void *data, size_t length, const char *path)
{
    if (!data || !path)
        return 22;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Compares up to 1023 bytes, enough for the largest record (584). Data longer than that
        // would never compare equal and would be rewritten on each save.
        char existing[1024];
        ssize_t got = read(fd, existing, sizeof existing - 1);
        int error = got < 0 ? errno : 0;
        close(fd);
        if (error)
            return error;
        if (static_cast<size_t>(got) == length && memcmp(existing, data, length) == 0)
            return 0;
    } else if (errno != ENOENT) {
        return errno;
    }
    // A temporary file beside the record, flushed, then renamed over it.
    static std::atomic<unsigned> sequence{0};
    // The process id keeps processes apart and the counter keeps calls within one process apart;
    // O_EXCL then refuses a name that is left over instead of writing into it.
    std::string temporary = std::string(path) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(sequence++);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    const char *bytes = static_cast<const char *>(data);
    size_t written = 0;
    int error = 0;
    // A short write gets one more try; if bytes are still left after it, the result is EIO and the
    // old record stays.
    for (int attempt = 0; attempt < 2 && written < length; attempt++) {
        ssize_t n = write(fd, bytes + written, length - written);
        if (n < 0) {
            error = errno;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (!error && written < length)
        error = EIO;
    // Data must reach the disk before the rename, or a power loss could leave the record's name on
    // an empty or partial file.
    if (!error && fsync(fd) != 0)
        error = errno;
    // The close runs even after an earlier error, so the descriptor is released, while the first
    // error is the one kept.
    if (close(fd) != 0 && !error)
        error = errno;
    // Both names lie in the same directory, so the rename stays within one file system and
    // replaces the record in one step.
    if (!error && rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error)
        unlink(temporary.c_str());
    return error;
}

int onvif_delete_file(const char *path)
{
    if (!path)
        return 22;
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    return remove(path);
}

// Lists tokens as an array of strdup-style copies that the caller frees with
// onvif_cleanup_profiles. The number is added to *count, so start it at 0 and *list at null: when
// no file is found, neither is touched, and the result can still be 0.
int get_profiles(const char *directory, int *count, char ***list)
{
    if (!directory || !count || !list)
        return 22;
    std::string path = std::string(onvif_profiles_root()) + "/" + directory;
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        onvif_profiles_check_create_directories();
        if (!(dir = opendir(path.c_str())))
            return 20;
    }
    int files = count_record_files(dir);
    int error = 0;
    if (files == 0) {
        // Writes the defaults of all kinds, not just this directory's. Emptying one directory and
        // listing it therefore also puts back default records elsewhere, including those changed
        // under their default token.
        error = onvif_generate_default_fixed_configurations();
        if (!error)
            files = count_record_files(dir);
    }
    if (files >= 1) {
        char **names = static_cast<char **>(calloc(static_cast<size_t>(files), sizeof(char *)));
        if (!names) {
            closedir(dir);
            return 12;
        }
        int stored = 0;
        rewinddir(dir);
        while (const struct dirent *entry = readdir(dir)) {
            // The directory may have gained files since the count; the array has room for the
            // counted number, so extra ones are left out.
            if (stored >= files)
                break;
            if (!is_record_file(dir, entry))
                continue;
            // Cuts the ending off, so "USER0.config" is listed as "USER0", the form the load and
            // delete functions take.
            char *name = strndup(entry->d_name, strlen(entry->d_name) - CONFIG_ENDING_LEN);
            if (name)
                names[stored++] = name;
        }
        *list = names;
        *count += stored;
    } else {
        velkor_log(3, error, __func__, PROFILE_SRC, __LINE__, "Failed to load media profiles, zero profiles stored..");
    }
    closedir(dir);
    return error;
}

// count must be the number of names in this list, since each one is freed by index.
int onvif_cleanup_profiles(int count, char ***list)
{
    if (!list || !*list)
        return 22;
    for (int i = 0; i < count; i++)
        free((*list)[i]);
    free(*list);
    *list = nullptr;
    return 0;
}

// ----- Per kind ------------------------------------------------------------------------------

#define ONVIF_STORE_KIND(load, save, remove, list, type, dir, kind)                               \
    int load(const char *token, type *record) { return load_record(dir, token, record, sizeof(type)); } \
    int save(type *record) { return save_record(dir, kind, record, sizeof(type)); }                 \
    int remove(const char *token) { return delete_record(dir, token); }                             \
    int list(int *count, char ***names) { return get_profiles(dir, count, names); }

// Each use ties a directory, a kind number and a record type together, and sizeof(type) fixes the
// file size. The three must belong together: video source and video encoder records are both 276
// bytes, so a load from the wrong directory would not be noticed by its length.
ONVIF_STORE_KIND(onvif_load_profile, onvif_save_profile, onvif_delete_profile, onvif_get_profiles,
                 onvif_profile_record, ONVIF_PROFILES_DIR, ONVIF_KIND_PROFILE)
ONVIF_STORE_KIND(onvif_load_v_src_profile, onvif_save_v_src_profile, onvif_delete_v_src_profile, onvif_get_v_src_profiles,
                 onvif_v_src_record, ONVIF_V_SRC_DIR, ONVIF_KIND_V_SRC)
ONVIF_STORE_KIND(onvif_load_v_enc_profile, onvif_save_v_enc_profile, onvif_delete_v_enc_profile, onvif_get_v_enc_profiles,
                 onvif_v_enc_record, ONVIF_V_ENC_DIR, ONVIF_KIND_V_ENC)
ONVIF_STORE_KIND(onvif_load_a_src_profile, onvif_save_a_src_profile, onvif_delete_a_src_profile, onvif_get_a_src_profiles,
                 onvif_a_src_record, ONVIF_A_SRC_DIR, ONVIF_KIND_A_SRC)
ONVIF_STORE_KIND(onvif_load_a_enc_profile, onvif_save_a_enc_profile, onvif_delete_a_enc_profile, onvif_get_a_enc_profiles,
                 onvif_a_enc_record, ONVIF_A_ENC_DIR, ONVIF_KIND_A_ENC)
ONVIF_STORE_KIND(onvif_load_metadata_profile, onvif_save_metadata_profile, onvif_delete_metadata_profile,
                 onvif_get_metadata_profiles, onvif_metadata_record, ONVIF_METADATA_DIR, ONVIF_KIND_METADATA)

int onvif_generate_default_fixed_configurations()
{
    // The braces zero the record, so fields not set below are 0 in the file and repeated runs
    // yield identical bytes that try_write_file can skip.
    onvif_v_src_record v_src{};
    set_head(v_src.head, "SRC_CAMERA_CNF_1080p", "Video Source High Quality", 0);
    copy_text(v_src.source_token, sizeof v_src.source_token, "VideoSource0");
    v_src.number_260 = 1;
    v_src.bounds_width = 1920;
    v_src.bounds_height = 1080;
    v_src.number_272 = 15;
    if (int error = onvif_save_v_src_profile(&v_src))
        return error;
    for (const default_v_enc &d : default_v_encs) {
        onvif_v_enc_record v_enc{};
        set_head(v_enc.head, d.token, d.name, 1);
        copy_text(v_enc.session_timeout, sizeof v_enc.session_timeout, d.session_timeout);
        v_enc.guaranteed_framerate = 1;
        v_enc.width = d.width;
        v_enc.height = d.height;
        copy_text(v_enc.encoding, sizeof v_enc.encoding, d.encoding);
        v_enc.gov_length = d.gov_length;
        v_enc.encoding_interval = 1;
        v_enc.quality = d.quality;
        v_enc.bitrate_limit = d.bitrate_limit;
        v_enc.h264_profile = 0;
        copy_text(v_enc.multicast_address, sizeof v_enc.multicast_address, "234.87.68.82");
        v_enc.multicast_port = 5004;
        v_enc.multicast_ttl = 255;
        v_enc.multicast_autostart = 0;
        if (int error = onvif_save_v_enc_profile(&v_enc))
            return error;
    }
    onvif_a_src_record a_src{};
    set_head(a_src.head, "A_SRC_DUAL", "Audio source", 0);
    a_src.number_196 = 1;
    a_src.channels = 2;
    if (int error = onvif_save_a_src_profile(&a_src))
        return error;
    onvif_a_enc_record a_enc{};
    set_head(a_enc.head, "A_ENC_MIXER", "Audio Encoder", 0);
    a_enc.number_200 = 64;
    a_enc.number_204 = 8;
    copy_text(a_enc.text_208, sizeof a_enc.text_208, "PT1H");
    if (int error = onvif_save_a_enc_profile(&a_enc))
        return error;
    // Profiles are saved after the source and encoder records they name, so a save that fails
    // earlier leaves no new profile pointing at a missing one. Their metadata slot stays empty.
    for (const default_profile &d : default_profiles) {
        onvif_profile_record profile{};
        set_head(profile.head, d.token, d.name, 1);
        copy_text(profile.v_src, sizeof profile.v_src, "SRC_CAMERA_CNF_1080p");
        copy_text(profile.a_src, sizeof profile.a_src, "A_SRC_DUAL");
        copy_text(profile.a_enc, sizeof profile.a_enc, "A_ENC_MIXER");
        copy_text(profile.v_enc, sizeof profile.v_enc, d.v_enc);
        if (int error = onvif_save_profile(&profile))
            return error;
    }
    for (int i = 0; i < 2; i++) {
        onvif_metadata_record metadata{};
        set_head(metadata.head, i ? "USER1" : "USER0", i ? "user1" : "user0", 1);
        copy_text(metadata.session_timeout, sizeof metadata.session_timeout, "PT0S");
        copy_text(metadata.multicast_address, sizeof metadata.multicast_address, "0.0.0.0");
        metadata.multicast_autostart = 1;
        if (int error = onvif_save_metadata_profile(&metadata))
            return error;
    }
    return 0;
}

// Reads the stored profiles one by one and adds matches to *count, so the caller sets it to 0
// first. With just the defaults stored, the video source "SRC_CAMERA_CNF_1080p" counts 8 and the
// encoder "V_ENC_H264_H" counts 1. One profile that fails to load ends the count with its error,
// with earlier matches already added.
int onvif_get_dep_count(const onvif_record_head *record, int *count)
{
    if (!record || !count)
        return 22;
    // An empty token would equal the unused slots of profiles and count them as users.
    if (!record->token[0])
        return 60;
    int profiles = 0;
    char **tokens = nullptr;
    if (int error = onvif_get_profiles(&profiles, &tokens))
        return error;
    int error = 0;
    for (int i = 0; i < profiles && !error; i++) {
        onvif_profile_record profile{};
        if ((error = onvif_load_profile(tokens[i], &profile)))
            break;
        const char *slot = slot_of(profile, record->kind);
        if (slot && strncmp(slot, record->token, ONVIF_TEXT_SIZE) == 0)
            (*count)++;
    }
    if (tokens)
        onvif_cleanup_profiles(profiles, &tokens);
    return error;
}

// Tries the cleaned name with 0 to 9 and keeps the first token that no stored profile bears:
// "Front Door/1" becomes "FrontDoor1", then "FrontDoor10" if free. Nothing is reserved until the
// profile is saved. On -1 the record holds the last token tried.
int onvif_generate_token(onvif_profile_record *record)
{
    if (!record)
        return 22;
    std::string base;
    for (char c : field_text(record->head.name, sizeof record->head.name)) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != ' ' && byte != '/' && byte >= 0x20 && byte != 0x7f)
            base += c;
    }
    // 62 characters plus the digit make 63, leaving the last byte of the field for the NUL.
    if (base.size() > ONVIF_TEXT_SIZE - 2)
        base.resize(ONVIF_TEXT_SIZE - 2);
    // Set before counting, because onvif_get_dep_count chooses the slot by kind, and here it must
    // compare profile tokens.
    record->head.kind = ONVIF_KIND_PROFILE;
    for (char digit = '0'; digit <= '9'; digit++) {
        copy_text(record->head.token, sizeof record->head.token, (base + digit).c_str());
        int count = 0;
        // A count that fails is treated like a taken token, so a store that cannot be read ends in
        // -1, not in a token that may already exist.
        if (onvif_get_dep_count(&record->head, &count) == 0 && count == 0)
            return 0;
    }
    return -1;
}

int onvif_activate_v_enc_profile(const char *token)
{
    if (!token)
        return 22;
    onvif_v_enc_record v_enc{};
    if (int error = onvif_load_v_enc_profile(token, &v_enc))
        return velkor_log(3, error, __func__, PROFILE_SRC, __LINE__, "Failed to load video encoder for activation");
    std::string name = field_text(v_enc.head.name, sizeof v_enc.head.name);
    std::string encoding = field_text(v_enc.encoding, sizeof v_enc.encoding);
    std::string timeout = field_text(v_enc.session_timeout, sizeof v_enc.session_timeout);
    std::string address = field_text(v_enc.multicast_address, sizeof v_enc.multicast_address);
    // Checked before the first setting is written, so a refused record changes nothing in the
    // configuration.
    for (const std::string *text : {&name, &encoding, &timeout, &address}) {
        if (string_validation_has_control(text->c_str()))
            return velkor_log(3, 22, __func__, PROFILE_SRC, __LINE__, "video encoder %s holds a control character, not activated", token);
    }
    // Matches by the start of the text. It decides which of two steps is used below: quality for
    // MJPEG, bitrate for other encodings.
    bool mjpeg = encoding.rfind("mjpeg", 0) == 0;
    const activation_step steps[] = {
        {"name", name, "Failed to set video encoder name", true},
        {"rtsp_video_encoding", encoding, "Failed to set video encoder encoding", false},
        {"session_timeout", timeout, "Failed to set video encoder session timeout", false},
        {"resolution_width", std::to_string(v_enc.width), "Failed to set video encoder width", false},
        {"resolution_height", std::to_string(v_enc.height), "Failed to set video encoder height", false},
        {"guaranteed_framerate", std::to_string(v_enc.guaranteed_framerate), "Failed to set video encoder guaranteed framerate", false},
        {"encoder__gov_length", std::to_string(v_enc.gov_length), "Failed to set video encoder gov length", true},
        mjpeg ? activation_step{"mjpeg_quality", std::to_string(v_enc.quality), "Failed to set video encoder quality", true}
              : activation_step{"rtsp_bitrate", std::to_string(v_enc.bitrate_limit), "Failed to set video encoder bitrate", false},
        {"encoder_interval", std::to_string(v_enc.encoding_interval), nullptr, false},
        {"multicast_address", address, "Failed to set video encoder multicast address", false},
        {"multicast_video_port", std::to_string(v_enc.multicast_port), "Failed to set video encoder multicast port", false},
        {"multicast_ttl", std::to_string(v_enc.multicast_ttl), nullptr, false},
        {"multicast_autostart", v_enc.multicast_autostart ? "true" : "false", "Failed to set video encoder multicast autostart", false},
    };
    for (const activation_step &step : steps) {
        int error = configuration_set_value("stream_one", step.key, step.value.c_str());
        // A failing step stops the rest, and the settings written before it stay. Steps marked
        // dead go on whatever the result.
        if (error && !step.dead) {
            if (step.failure)
                velkor_log(3, error, __func__, PROFILE_SRC, __LINE__, "%s", step.failure);
            else
                velkor_log(3, error, __func__, PROFILE_SRC, __LINE__, "Failed to set stream_one.%s", step.key);
            return error;
        }
    }
    return 0;
}

int onvif_activate_profile(const char *token)
{
    if (!token)
        return 22;
    onvif_profile_record profile{};
    if (int error = onvif_load_profile(token, &profile))
        return error;
    // The token stored in the record, not the argument, goes into onvif.profile.
    std::string stored = field_text(profile.head.token, sizeof profile.head.token);
    if (string_validation_has_control(stored.c_str()))
        return velkor_log(3, 22, __func__, PROFILE_SRC, __LINE__, "profile token holds a control character, not activated");
    // The encoder comes first: if it fails, onvif.profile still names the previously active
    // profile.
    if (int error = onvif_activate_v_enc_profile(field_text(profile.v_enc, sizeof profile.v_enc).c_str()))
        return error;
    return configuration_set_value("onvif", "profile", stored.c_str());
}

// The token is not looked up, so one without a record gives 0 too.
int onvif_activate_v_src_profile(const char *token) { return token ? 0 : 22; }
int onvif_activate_a_src_profile(const char *token) { return token ? 0 : 22; }
int onvif_activate_a_enc_profile(const char *token) { return token ? 0 : 22; }
int onvif_activate_metadata_profile(const char *token) { return token ? 0 : 22; }

// Compares the active token, then encoding, width and height. Changes to other encoder fields,
// such as bitrate or frame rate, are not noticed and still give 0.
int onvif_activated_profile_updated(const char *token)
{
    if (!token)
        return 22;
    onvif_profile_record profile{};
    if (int error = onvif_load_profile(token, &profile))
        return error;
    char value[QUEUE_VALUE_SIZE] = "";
    if (configuration_get_value_s("onvif", "profile", value))
        return READ_FAILED;
    if (strncmp(value, token, 128) != 0)
        return NOT_ACTIVE;
    onvif_v_enc_record v_enc{};
    if (int error = onvif_load_v_enc_profile(field_text(profile.v_enc, sizeof profile.v_enc).c_str(), &v_enc))
        return error;
    if (configuration_get_value_s("stream_one", "rtsp_video_encoding", value))
        return READ_FAILED;
    if (field_text(v_enc.encoding, sizeof v_enc.encoding) != value)
        return NOT_ACTIVE;
    if (configuration_get_value_s("stream_one", "resolution_width", value))
        return READ_FAILED;
    // Settings are text: "1280" is read as 1280 and equals the record's width, while text without
    // a leading number reads as 0.
    if (strtoul(value, nullptr, 10) != v_enc.width)
        return NOT_ACTIVE;
    if (configuration_get_value_s("stream_one", "resolution_height", value))
        return READ_FAILED;
    if (strtoul(value, nullptr, 10) != v_enc.height)
        return NOT_ACTIVE;
    return 0;
}
