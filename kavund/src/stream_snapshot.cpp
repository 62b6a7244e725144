// Snapshot writer. /dev/shm is writable by everyone, so the snapshot directory must be a real
// directory owned by the engine's user, and the file is written to a fresh temporary file
// (never following a planted link) that is renamed over the target once complete.
#include "stream_snapshot.h"
#include "device_path.h"
#include "logging.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gst/video/video.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define KAVUND_FILE "src/stream_snapshot"

namespace {
std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes data to a temporary file beside target and renames it over target.
int write_atomically(const std::string &target, const guint8 *data, size_t size)
{
    std::string dir = parent_of(target);
    std::string tmpl = dir + "/.snapshot-XXXXXX";
    int fd = mkstemp(tmpl.data());   // O_CREAT|O_EXCL: never opens an existing name or link
    if (fd < 0)
        return errno;
    int error = 0;
    if (fchmod(fd, 0644) != 0)
        error = errno;
    for (size_t done = 0; !error && done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    if (!error && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(tmpl.c_str(), target.c_str()) != 0)
        error = errno;
    if (error)
        unlink(tmpl.c_str());
    return error;
}

// Time (monotonic, microseconds) of the last frame that reached the snapshot sink; 0 = none.
std::atomic<gint64> last_frame_us{0};

GstPadProbeReturn frame_seen(GstPad *, GstPadProbeInfo *, gpointer)
{
    last_frame_us.store(g_get_monotonic_time());
    return GST_PAD_PROBE_OK;
}

// The target must be a plain name in the engine's own snapshot directory, however the path
// spells it ("..", extra slashes, links): 0, the errno of a missing directory, or 13.
int check_target(const std::string &target)
{
    const std::string own = device_path(STREAM_SNAPSHOT_DIR);
    struct stat st{};
    if (lstat(own.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return EACCES;
    size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return EACCES;
    char *dir = realpath(parent_of(target).c_str(), nullptr);
    if (!dir)
        return errno;
    char *own_real = realpath(own.c_str(), nullptr);
    bool inside = own_real && strcmp(dir, own_real) == 0;
    free(dir);
    free(own_real);
    if (!inside)
        return EACCES;
    // Only snapshots are replaced: an earlier picture (or a link, which the rename replaces
    // without following it), never a directory or a special file.
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return EACCES;
    return 0;
}
}  // namespace

int stream_snapshot_prepare_directory()
{
    std::string dir = device_path(STREAM_SNAPSHOT_DIR);
    // Parents too: under a sandbox root /dev/shm may not exist yet.
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return KLOG(LOG_ERR, errno, "Failed to create snapshot directory %s", part.c_str());
        if (slash == std::string::npos)
            break;
    }
    return 0;
}

void stream_snapshot_watch_frames(GstElement *sink)
{
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, frame_seen, nullptr, nullptr);
    gst_object_unref(pad);
}

int stream_take_snapshot(stream_handle *handle, const char *path)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    if (!path || !*path)
        return KLOG(LOG_ERR, EINVAL, "Invalid snapshot filename");
    GstElement *bin = gst_bin_get_by_name(GST_BIN(handle->pipeline), "video_snk_0");
    if (!bin)
        return KLOG(LOG_ERR, EFAULT, "Could not get %s bin", "video_snk_0");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "v_sink");
    gst_object_unref(bin);
    if (!sink)
        return KLOG(LOG_ERR, EFAULT, "could not get %s from %s", "v_sink", "video_snk_0");
    std::string target = device_path(path);
    int error = check_target(target);
    if (error) {
        gst_object_unref(sink);
        return KLOG(LOG_ERR, error, "Snapshot path %s is not in the engine's own directory", path);
    }
    GstSample *sample = nullptr;
    g_object_get(sink, "last-sample", &sample, nullptr);
    gst_object_unref(sink);
    if (!sample)
        return KLOG(LOG_ERR, EFAULT, "failed to get sample for snapshot");
    // A camera branch that stopped leaves its last picture in the sink: that is no snapshot.
    gint64 age_ms = (g_get_monotonic_time() - last_frame_us.load()) / 1000;
    if (age_ms > STREAM_SNAPSHOT_MAX_AGE_MS) {
        gst_sample_unref(sample);
        return KLOG(LOG_ERR, EFAULT, "the last camera frame is %lld ms old", static_cast<long long>(age_ms));
    }
    GstCaps *jpeg_caps = gst_caps_new_empty_simple("image/jpeg");
    GError *err = nullptr;
    GstSample *jpeg = gst_video_convert_sample(sample, jpeg_caps, 3 * GST_SECOND, &err);
    gst_caps_unref(jpeg_caps);
    gst_sample_unref(sample);
    if (!jpeg) {
        KLOG(LOG_ERR, 105, "Failed to convert sample to jpeg: %s", err ? err->message : "unknown");
        g_clear_error(&err);
        return 105;
    }
    GstBuffer *buffer = gst_sample_get_buffer(jpeg);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(jpeg);
        return KLOG(LOG_ERR, 105, "Failed to convert sample to jpeg");
    }
    error = write_atomically(target, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(jpeg);
    if (error)
        return KLOG(LOG_ERR, error, "failed to open %s for snapshot", path);
    return 0;
}
