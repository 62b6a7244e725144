// Snapshot writer. /dev/shm is writable by everyone, so the snapshot directory must be a real
// directory owned by the engine's user, and the file is written to a fresh temporary file
// (never following a planted link) that is renamed over the target once complete.
#include "stream_snapshot.h"
#include "device_path.h"
#include "logging.h"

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

// The directory without repeated slashes, "." parts and a trailing slash.
std::string tidy(const std::string &dir)
{
    std::string out;
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos)
            end = dir.size();
        std::string part = dir.substr(start, end - start);
        if (!part.empty() && part != ".")
            out += "/" + part;
        start = end + 1;
    }
    if (dir.empty() || dir[0] != '/')
        return out.empty() ? "." : out.substr(1);
    return out.empty() ? "/" : out;
}

// Whether dir names the snapshot directory, however it is spelled (extra slashes, ".", "..",
// or a link that leads there).
bool is_snapshot_directory(const std::string &dir, const std::string &own)
{
    if (tidy(dir) == tidy(own))
        return true;
    struct stat a{}, b{};
    return stat(dir.c_str(), &a) == 0 && stat(own.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int check_snapshot_directory(const std::string &dir)
{
    const std::string own = device_path(STREAM_SNAPSHOT_DIR);
    if (!is_snapshot_directory(dir, own))
        return 0;
    struct stat st{};
    if (lstat(own.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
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
    GstSample *sample = nullptr;
    g_object_get(sink, "last-sample", &sample, nullptr);
    gst_object_unref(sink);
    if (!sample)
        return KLOG(LOG_ERR, EFAULT, "failed to get sample for snapshot");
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
    std::string target = device_path(path);
    int error = check_snapshot_directory(parent_of(target));
    if (error) {
        gst_sample_unref(jpeg);
        return KLOG(LOG_ERR, error, "Snapshot directory %s is not the engine's own", parent_of(target).c_str());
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
