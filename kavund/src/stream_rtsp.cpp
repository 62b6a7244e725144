// RTSP server: started on the control thread, attached to the main loop's context, where its
// clients and the shared media are served. The engine holds the server, its mount points and
// the factory from start to stop.
#include "stream_rtsp.h"
#include "device_path.h"
#include "logging.h"
#include "stream_enc.h"
#include "stream_params.h"
#include "stream_snk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <gst/rtsp-server/rtsp-server.h>
#include <syslog.h>
#include <vector>

// Runs one GStreamer RTSP server whose viewers share a single media pipeline. Four add functions
// build a launch line from the parameter records and pass it to start_server, which takes down an
// earlier server, builds the new one and notes its source id in the stream handle;
// stream_rtsp_remove finds the server again by that id. A branch builder answers an unsupported
// format with an empty text, which in the end makes start_server refuse. Login settings live apart
// from the server, so they can be set before a start or changed while it runs.
#define KAVUND_FILE "src/stream_rtsp"

namespace {
// Each pointer is null or holds one reference of its own, which lets release_server clean up a
// half-built server too.
GstRTSPServer *server = nullptr;
GstRTSPMountPoints *mounts = nullptr;
GstRTSPMediaFactory *factory = nullptr;
// Client authentication: off, or on with the users who may watch (none: nobody may).
bool auth_on = false;
std::vector<stream_rtsp_user> auth_users;

// Viewers are served by threads of their own, so that one client waiting for its media (a
// DESCRIBE waits for the next key frame) holds up nobody else.
const int client_threads = 16;

// {"a", "b"} gives "a ! b", the launch syntax for linked elements. Two joined chains with only a
// space between them stay unlinked, which is how video and audio share one line.
std::string join(const std::vector<std::string> &elements)
{
    std::string line;
    for (const std::string &e : elements)
        line += (line.empty() ? "" : " ! ") + e;
    return line;
}

// leaky=2 drops the oldest buffers when the queue is full, so a slow consumer loses old data
// instead of blocking the source.
const char leaky_queue[] = "queue leaky=2 max-size-buffers=1000";

// The microphone branch: ALSA capture, stereo averaged to mono, encoded and payloaded as "pay1".
std::string alsa_audio_branch(uint32_t codec)
{
    const char *encoder = stream_enc_audio_encoder(codec);
    const char *payloader = stream_snk_audio_payloader(codec);
    if (!encoder || !payloader)
        return "";
    const std::string rate = std::to_string(stream_enc_audio_rate(codec));
    // audioresample sets the codec's rate first, so audioconvert only has to mix: samples 1000 and
    // 3000 give 0.5 * 1000 + 0.5 * 3000 = 2000. dsnoop lets other programs capture from the same
    // device at the same time.
    return join({"alsasrc device=plug:dsnoop provide-clock=false", leaky_queue, "audioresample",
                 "audio/x-raw,channels=2,format=S16LE,layout=interleaved,rate=" + rate, "queue",
                 "audioconvert mix-matrix=\"<<(float)0.5, (float)0.5>>\"", leaky_queue,
                 "audio/x-raw,channels=1,format=S16LE,layout=interleaved,rate=" + rate, encoder,
                 leaky_queue, std::string(payloader) + " name=pay1 onvif-no-rate-control=true"});
}

// Video from a shared-memory socket by kind, payloaded as "pay0".
std::string shm_video_branch(uint32_t kind)
{
    const char *caps;
    const char *payloader;
    // The socket carries bytes without a format description, so the caps must state what they are.
    // 26 and 34 are the fixed RTP payload numbers of JPEG and H.263.
    switch (kind) {
    case STREAM_KIND_H263:
        caps = "video/x-h263, variant=itu, h263version=h263";
        payloader = "rtph263pay pt=34";
        break;
    case STREAM_KIND_H264:
        caps = "video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline";
        payloader = "rtph264pay pt=97";
        break;
    case STREAM_KIND_MJPEG:
        caps = "video/x-jpeg";
        payloader = "rtpjpegpay pt=26";
        break;
    case STREAM_KIND_MPEG4:
        caps = "video/mpeg, mpegversion=4, systemstream=false";
        payloader = "rtpmp4vpay pt=93";
        break;
    default:
        return "";
    }
    return join({"shmsrc socket-path=" + device_path("/tmp/shm_rtsp_video") + " is-live=true do-timestamp=true",
                 caps, std::string(payloader) + " name=pay0"});
}

GstRTSPFilterResult close_client(GstRTSPServer *, GstRTSPClient *, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

// Closes every client connection together with the sessions and media it was managing, so the
// shared media lets go of its UDP port before the next one is built.
void close_clients()
{
    if (server)
        g_list_free(gst_rtsp_server_client_filter(server, close_client, nullptr));
}

// Works from any stage of start_server and may be called twice, as each pointer is tested and then
// cleared. Clients go first, while the server still exists to list them. Destroying the main
// loop's source is left to the callers.
void release_server()
{
    close_clients();
    if (mounts) {
        gst_rtsp_mount_points_remove_factory(mounts, STREAM_RTSP_MOUNT);
        gst_rtsp_mount_points_remove_factory(mounts, "/");
        g_object_unref(mounts);
        mounts = nullptr;
    }
    if (factory) {
        g_object_unref(factory);
        factory = nullptr;
    }
    if (server) {
        g_object_unref(server);
        server = nullptr;
    }
}

// The authentication of the users, or none when it is off. Only digest logins are offered: a
// basic login would carry the password in clear.
GstRTSPAuth *make_auth()
{
    if (!auth_on)
        return nullptr;
    GstRTSPAuth *auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    // The role "viewer" must match the one start_server adds to the factory, or a valid login
    // would still be denied. Each login keeps its own reference to the token, so ours is dropped
    // after the loop.
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
    for (const stream_rtsp_user &user : auth_users)
        gst_rtsp_auth_add_digest(auth, user.name.c_str(), user.password.c_str(), token);
    gst_rtsp_token_unref(token);
    return auth;
}

// Needs a live server, which takes its own reference to the object. A null object switches the
// login off.
void attach_auth()
{
    GstRTSPAuth *auth = make_auth();
    gst_rtsp_server_set_auth(server, auth);
    if (auth)
        g_object_unref(auth);
}

// The steps every server variant shares: a server on port, one shared factory with the launch
// line mounted at "/stream" (and at "/" when asked), attached to the main loop's context.
int start_server(stream_handle *handle, uint32_t port, const std::string &launch_body, bool mount_root)
{
    if (!handle)
        return KLOG(LOG_ERR, EINVAL, "Stream is null, cannot start rtsp server");
    // The old source goes first, so the old server accepts no new client while it is released. The
    // id is cleared even if the source is not found, so a restart is not held up.
    if (handle->rtsp_server_id) {
        GSource *old = g_main_context_find_source_by_id(g_main_loop_get_context(handle->loop),
                                                        handle->rtsp_server_id);
        if (old)
            g_source_destroy(old);
        handle->rtsp_server_id = 0;
        handle->rtsp_active = 0;
    }
    // The old server has to let go of its port before the new one binds, perhaps to the same
    // number. From here on it is gone, even if the new start fails.
    release_server();
    int error = 0;
    // The brackets put all branches in one bin, where the factory finds its streams by the names
    // pay0 and pay1. The body is tested by itself below, because the wrapped text is never empty.
    std::string launch = "( " + launch_body + " )";
    if (launch_body.empty() || launch.size() > STREAM_RTSP_LAUNCH_MAX)
        error = KLOG(LOG_ERR, EINVAL, "Failed to build rtsp factory launch line");
    // Each step runs only while error is 0, so a failure falls through to the single release at
    // the end.
    if (!error && !(server = gst_rtsp_server_new()))
        error = KLOG(LOG_ERR, EFAULT, "failed to created rtsp server");
    if (!error) {
        KLOG(LOG_WARNING, -2, "RTSP server port => %u", port);
        char service[16];
        if (snprintf(service, sizeof service, "%u", port) <= 0)
            error = KLOG(LOG_ERR, EINVAL, "Failed to get string for rtsp server port");
        else
            gst_rtsp_server_set_service(server, service);
    }
    if (!error && !(mounts = gst_rtsp_server_get_mount_points(server)))
        error = KLOG(LOG_ERR, EFAULT, "failed to get server mounts");
    if (!error) {
        factory = gst_rtsp_media_factory_new();
        KLOG(LOG_WARNING, -2, "factory launch: %s", launch.c_str());
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        // Later viewers join the running pipeline. With one pipeline each, they would compete for
        // the same UDP port or capture device.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        // Set before the server is attached, so no client can connect ahead of the login rule.
        attach_auth();
        GstRTSPThreadPool *pool = gst_rtsp_server_get_thread_pool(server);
        gst_rtsp_thread_pool_set_max_threads(pool, client_threads);
        g_object_unref(pool);
        // The mount points take their own reference to the factory.
        gst_rtsp_mount_points_add_factory(mounts, STREAM_RTSP_MOUNT, GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
        if (mount_root)
            gst_rtsp_mount_points_add_factory(mounts, "/", GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
        // Attaching returns 0 on failure, for instance when the port is taken. The handle is
        // marked active only after success.
        guint id = gst_rtsp_server_attach(server, g_main_loop_get_context(handle->loop));
        if (id > 0) {
            handle->rtsp_server_id = id;
            handle->rtsp_active = 1;
            KLOG(LOG_WARNING, -2, "RTSP Server id => %d", id);
            KLOG(LOG_WARNING, 0, "RTSP server started!");
            return 0;
        }
        error = KLOG(LOG_ERR, 99, "failed to attach rtsp server");
    }
    KLOG(LOG_ERR, error, "RTSP server failed to start!");
    release_server();
    return error;
}
}  // namespace

// Builds the text and starts nothing. RTP packets are unpacked and packed again under the name
// pay0. Kinds other than H264 and MJPEG, or an audio codec without a branch, give an empty text.
std::string stream_rtsp_vudp_launch(uint32_t video_kind, uint32_t audio_codec)
{
    std::string caps = "application/x-rtp,clock-rate=90000,media=video";
    const char *depayloader;
    const char *payloader;
    if (video_kind == STREAM_KIND_H264) {
        depayloader = "rtph264depay";
        payloader = "rtph264pay pt=97 name=pay0";
    } else if (video_kind == STREAM_KIND_MJPEG) {
        caps += ",encoding-name=JPEG";
        depayloader = "rtpjpegdepay";
        payloader = "rtpjpegpay pt=26 name=pay0";
    } else {
        return "";
    }
    std::string audio = alsa_audio_branch(audio_codec);
    if (audio.empty())
        return "";
    std::string video = join({"udpsrc address=127.0.0.1 port=7001 buffer-size=" + std::to_string(STREAM_RTP_BUFFER_SIZE),
                              caps, leaky_queue, depayloader, payloader});
    return video + " " + audio;
}

// Serves video from the local UDP port and sound from the microphone. Only kind and codec are
// used, yet reading the video record also applies the thermal limits to it.
int stream_rtsp_vudp_add(stream_handle *handle)
{
    stream_audio_enc_params audio;
    stream_video_enc_params video;
    stream_rtsp_server_params params;
    int error = stream_params_get_audio_enc(&audio);
    if (!error)
        error = stream_params_rtsp_get_video_enc(&video);
    if (!error)
        error = stream_params_rtsp_get_server(&params);
    if (error)
        return error;
    return start_server(handle, params.port, stream_rtsp_vudp_launch(video.kind, audio.codec), false);
}

// Takes video and sound as RTP from local ports 7001 and 8001 and listens on 8554 whatever the
// server record says. A kind other than MJPEG is treated as H264, and a codec without a case as
// G711A.
int stream_rtsp_add(stream_handle *handle)
{
    stream_audio_enc_params audio;
    stream_video_enc_params video;
    stream_params_get_audio_enc(&audio);
    stream_params_rtsp_get_video_enc(&video);
    std::string video_caps = "application/x-rtp,clock-rate=90000,media=video";
    std::string video_tail;
    if (video.kind == STREAM_KIND_MJPEG)
        video_tail = join({video_caps + ",encoding-name=JPEG", "rtpjpegdepay", "rtpjpegpay pt=26 name=pay0"});
    else
        video_tail = join({video_caps, "rtph264depay", "rtph264pay pt=97 name=pay0"});
    const char *depay, *pay;
    int rate, payload;
    switch (audio.codec) {
    case STREAM_KIND_G711U: depay = "rtppcmudepay"; pay = "rtppcmupay"; rate = 8000; payload = 0; break;
    case STREAM_KIND_G722: depay = "rtpg722depay"; pay = "rtpg722pay"; rate = 16000; payload = 9; break;
    default: depay = "rtppcmadepay"; pay = "rtppcmapay"; rate = 8000; payload = 8; break;
    }
    // udpsrc cannot tell what its packets hold, so these caps tell the depayloader; G711U gives
    // "application/x-rtp,clock-rate=8000,payload=0".
    char audio_caps[96];
    snprintf(audio_caps, sizeof audio_caps, "application/x-rtp,clock-rate=%d,payload=%d", rate, payload);
    std::string line = join({"udpsrc address=127.0.0.1 port=7001", video_tail}) + " " +
                       join({"udpsrc address=127.0.0.1 port=8001", audio_caps, depay, std::string(pay) + " name=pay1"});
    return start_server(handle, 8554, line, false);
}

int stream_rtsp_vshm_add(stream_handle *handle)
{
    stream_audio_enc_params audio;
    stream_video_enc_params video;
    stream_rtsp_server_params params;
    stream_params_get_audio_enc(&audio);
    stream_params_rtsp_get_video_enc(&video);
    stream_params_rtsp_get_server(&params);
    std::string video_line = shm_video_branch(video.kind);
    std::string audio_line = alsa_audio_branch(audio.codec);
    // One empty branch empties the whole line, so the start is refused instead of serving half the
    // media.
    std::string line = video_line.empty() || audio_line.empty() ? "" : video_line + " " + audio_line;
    return start_server(handle, params.port, line, true);
}

// Sound comes through a socket as well, so its branch has a payloader but no encoder. A codec
// without a payloader leaves the line empty, and the start is refused.
int stream_rtsp_vashm_add(stream_handle *handle)
{
    stream_audio_enc_params audio;
    stream_video_enc_params video;
    stream_rtsp_server_params params;
    stream_params_get_audio_enc(&audio);
    stream_params_rtsp_get_video_enc(&video);
    stream_params_rtsp_get_server(&params);
    const char *pay = audio.codec == 2004 ? "rtpmp4apay pt=127" : stream_snk_audio_payloader(audio.codec);
    int rate = audio.codec == 2004 ? 44100 : stream_enc_audio_rate(audio.codec);
    std::string video_line = shm_video_branch(video.kind);
    std::string line;
    if (pay && !video_line.empty())
        line = video_line + " " +
               join({"shmsrc socket-path=" + device_path("/tmp/shm_rtsp_audio") + " is-live=true do-timestamp=true",
                     "audio/x-alaw,rate=" + std::to_string(rate), std::string(pay) + " name=pay1"});
    return start_server(handle, params.port, line, true);
}

// A second removal ends with ENOENT, because the id is 0 by then. If the source is not found,
// nothing is released and the handle keeps its state.
int stream_rtsp_remove(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, EINVAL, "Stream is null, cannot remove");
    if (handle->rtsp_server_id < 1)
        return KLOG(LOG_ERR, ENOENT, "RTSP Server ID invalid");
    GSource *source = g_main_context_find_source_by_id(
        handle->loop ? g_main_loop_get_context(handle->loop) : nullptr, handle->rtsp_server_id);
    if (!source)
        return KLOG(LOG_ERR, EBADF, "Failed to remove the rtsp server");
    // Destroying the source stops new connections; release_server then closes clients once more,
    // which covers one that came in between.
    close_clients();
    g_source_destroy(source);
    release_server();
    handle->rtsp_server_id = 0;
    handle->rtsp_active = 0;
    return 0;
}

int stream_rtsp_set_auth(bool on, const std::vector<stream_rtsp_user> &users)
{
    // Repeating the same settings returns early and so does not disconnect the viewers. Users are
    // compared by position, so another order counts as a change.
    bool same = on == auth_on && users.size() == auth_users.size();
    for (size_t i = 0; same && i < users.size(); i++)
        same = users[i].name == auth_users[i].name && users[i].password == auth_users[i].password;
    if (same)
        return 0;
    // Stored before attach_auth, which reads them through make_auth. Without a server they wait
    // here for the next start.
    auth_on = on;
    auth_users = users;
    if (server) {
        // A running server asks the next clients; those connected log in again.
        attach_auth();
        close_clients();
    }
    return 0;
}

// Reads one "name password" pair per line. Users are added only after the file has been read and
// checked, so on an error the list is empty.
int stream_rtsp_read_users(const char *path, std::vector<stream_rtsp_user> *users)
{
    users->clear();
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the
    // descriptor and not the path, so they apply to the very file that is read.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The file holds passwords: only a private file of the engine's own user is taken.
    struct stat st{};
    // 077 covers the rights of group and others: mode 0600 passes, 0640 is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        return EACCES;
    }
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < STREAM_RTSP_USERS_FILE_MAX)
        text.append(buffer, static_cast<size_t>(n));
    // errno is saved here because close may overwrite it.
    int error = n < 0 ? errno : 0;
    close(fd);
    if (error)
        return error;
    if (text.size() > STREAM_RTSP_USERS_FILE_MAX)
        return EFBIG;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t space = line.find(' ');
        if (line.empty())
            continue;
        // "cam abc" splits at 3 into "cam" and "abc". A missing name or password is refused, as is
        // a space, tab or carriage return after the first space, so a pair ending in CRLF is
        // skipped.
        if (space == 0 || space == std::string::npos || space + 1 == line.size() ||
            line.find_first_of(" \t\r", space + 1) != std::string::npos) {
            // The log leaves out the line's text, which may hold a password.
            KLOG(LOG_ERR, EINVAL, "Skipping a malformed line of the RTSP user file");
            continue;
        }
        users->push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return 0;
}
