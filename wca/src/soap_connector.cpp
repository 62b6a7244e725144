// SOAP bridge of wca (see soap_connector.h): request routing, answer matching, the reply
// texts, the velkor check and the soap thread that wires them to the queues.
#include "soap_connector.h"

#include "child_proc_utils.h"
#include "device_path.h"
#include "logging.h"
#include "notification_manager.h"
#include "timer.h"
#include "wca.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#define SOAP_FILE "src/soap_connector"

namespace {

constexpr uint32_t SOAP_SEQ_MAX = 1000000000;   // timer values stay decimal ints
constexpr char SOAP_TIMEOUT_TEXT[9] = {'t', 'i', 'm', 'e', 'o', 'u', 't', 0, 0};

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

bool has_control_character(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A reply text for a log line: the part up to the first "=", the value masked, since a late
// answer can be the value of a secret.
std::string soap_masked(const char *data, size_t len)
{
    std::string text(data, strnlen(data, len));
    size_t eq = text.find('=');
    if (eq != std::string::npos)
        text = text.substr(0, eq + 1) + "****";
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// A POSIX queue name of ours: "/" and 1..30 further characters, none of them "/" or a control
// character.
bool soap_reply_name_valid(const std::string &name)
{
    if (name.size() < 2 || name.size() > SOAP_REPLY_NAME_MAX || name[0] != '/')
        return false;
    if (name.find('/', 1) != std::string::npos || has_control_character(name))
        return false;
    return true;
}

int soap_send_text(const soap_io_t *io, unsigned priority, uint32_t dst, uint32_t id,
                   const std::string &text)
{
    return io->send(io->ctx, priority, dst, id, text.data(), static_cast<uint32_t>(text.size()));
}

// The byte of "D3": the value after the first "=" that follows the first ".", at most 255.
// -1 when there is no such "=".
int soap_activation_time(const std::string &request)
{
    size_t dot = request.find('.');
    size_t eq = dot == std::string::npos ? dot : request.find('=', dot);
    if (eq == std::string::npos)
        return -1;
    long value = strtol(request.c_str() + eq + 1, nullptr, 10);
    return static_cast<int>(std::clamp(value, 0L, 255L));
}

void soap_close(soap_bridge_t *b, const soap_io_t *io)
{
    io->close_reply(io->ctx);
    b->open = 0;
    b->target = 0;
    b->reply_name[0] = '\0';
    b->request[0] = '\0';
}

// Writes the reply to the open request with up to 5 attempts, cancels its time-out and closes
// the request (also when the reply is lost).
void soap_reply(soap_bridge_t *b, const soap_io_t *io, const void *data, size_t len)
{
    if (b->seq != 0)
        io->timer(io->ctx, 0, b->seq, 0);
    for (int left = MESSAGE_SEND_ATTEMPTS - 1; left >= 0; left--) {
        int error = io->write_reply(io->ctx, data, len);
        if (error == 0)
            break;
        wca_log(LOG_ERR, error, __func__, SOAP_FILE, __LINE__, "mq_send for %s failed %d %s left",
                b->reply_name, left, left == 1 ? "retry" : "retries");
        if (left > 0)
            usleep(static_cast<useconds_t>((MESSAGE_SEND_ATTEMPTS - left) * 1000));
    }
    soap_close(b, io);
}

// Whether an answer of the configuration thread belongs to the open request: a read by name
// is answered "<request>=<value>" or "<request> could not be read"; a write by its read-back
// "<file>:<group>.<key>=<value>" or a refusal that names the setting.
bool soap_config_answer_matches(const soap_bridge_t *b, const std::string &answer)
{
    std::string request = b->request;
    if (b->is_get)
        return starts_with(answer, (request + "=").c_str()) ||
               answer == request + " could not be read";
    std::string setting = request.substr(0, request.find('='));
    if (answer.find(setting) != std::string::npos)
        return true;
    const std::string unknown = " conf file is unknown";
    return answer.size() > unknown.size() &&
           answer.compare(answer.size() - unknown.size(), unknown.size(), unknown) == 0;
}

} // namespace

void soap_bridge_init(soap_bridge_t *b)
{
    memset(b, 0, sizeof *b);
}

int soap_format_arcnet(const char *line, char *out, size_t size)
{
    std::string text = line;
    std::string reply;
    if (starts_with(text, "ER[")) {
        size_t close = text.find(']', 3);
        if (close == std::string::npos || close == 3)
            return wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                           "Failed to parse arcnet error message");
        reply = text.substr(3, close - 3) + "=null";
    } else {
        size_t open = text.find('[');
        if (open == std::string::npos)
            return wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                           "Failed to reformat arcnet response message");
        size_t close = text.find(']', open + 1);
        if (close == std::string::npos)
            return wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                           "Failed to close arcnet response message");
        reply = text.substr(0, open) + "=" + text.substr(open + 1, close - open - 1);
    }
    if (reply.size() >= size)
        return wca_log(LOG_ERR, EMSGSIZE, __func__, SOAP_FILE, __LINE__,
                       "arcnet response too long for a reply");
    memcpy(out, reply.c_str(), reply.size() + 1);
    return 0;
}

uint32_t soap_route_request(const soap_io_t *io, const char *request_text, char *reply,
                            size_t *reply_len)
{
    const std::string request = request_text;
    auto has = [&](const char *word) { return request.find(word) != std::string::npos; };
    auto empty = [&](uint32_t dst, uint32_t id) {
        return io->send(io->ctx, SOAP_PRIORITY, dst, id, nullptr, 0) == 0 ? dst : 0u;
    };
    *reply_len = 0;

    if (starts_with(request, "arcnet.")) {
        std::string command = request.substr(strlen("arcnet."));
        // A line end would add command lines of its own on the call-control link.
        if (has_control_character(command)) {
            wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                    "refusing arcnet command with a control character");
            const char text[] = "invalid command=null";
            memcpy(reply, text, sizeof text);
            *reply_len = sizeof text - 1;
            return 0;
        }
        return soap_send_text(io, SOAP_PRIORITY, QUEUE_ARCNET, MSG_ARCNET, command) == 0
                   ? static_cast<uint32_t>(QUEUE_ARCNET) : 0u;
    }
    if (starts_with(request, "phone_thread.")) {
        if (has("update_settings"))
            return empty(QUEUE_PHONE, MSG_UPDATE_SETTINGS);
        return 0;
    }
    if (starts_with(request, "network_relay_thread.")) {
        if (has("discover"))
            return empty(QUEUE_RELAY, MSG_RELAY_DISCOVER);
        if (has("update_settings"))
            return empty(QUEUE_RELAY, MSG_UPDATE_SETTINGS);
        return 0;
    }
    if (starts_with(request, "diag_thread.")) {
        if (has("D1"))
            return soap_send_text(io, SOAP_PRIORITY, QUEUE_DIAGNOSTICS, MSG_DIAG, "D1") == 0
                       ? static_cast<uint32_t>(QUEUE_DIAGNOSTICS) : 0u;
        if (has("activation_time")) {
            int seconds = soap_activation_time(request);
            if (seconds < 0) {
                wca_log(LOG_ERR, 22, __func__, SOAP_FILE, __LINE__,
                        "No key=value pair found in message");
                return 0;
            }
            std::string data = "D3";
            if (seconds > 0)
                data.push_back(static_cast<char>(seconds));
            return soap_send_text(io, SOAP_DIAG_PRIORITY, QUEUE_DIAGNOSTICS, MSG_DIAG, data) == 0
                       ? static_cast<uint32_t>(QUEUE_DIAGNOSTICS) : 0u;
        }
        return 0;
    }
    if (starts_with(request, "stream_thread.")) {
        if (has("restart"))
            return soap_send_text(io, SOAP_PRIORITY, QUEUE_STREAM, MSG_STREAM_RESTART,
                                  "restart") == 0 ? static_cast<uint32_t>(QUEUE_STREAM) : 0u;
        if (has("snapshot"))
            return soap_send_text(io, SOAP_PRIORITY, QUEUE_STREAM, MSG_STREAM_COMMAND, "s") == 0
                       ? static_cast<uint32_t>(QUEUE_STREAM) : 0u;
        return 0;
    }
    if (starts_with(request, "notification_mgr_thread.")) {
        if (has("send_test_notification")) {
            notification_t n{};
            n.type = NOTIFICATION_TEST;
            return io->send(io->ctx, SOAP_PRIORITY, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n,
                            sizeof n) == 0 ? static_cast<uint32_t>(QUEUE_NOTIFICATION) : 0u;
        }
        if (has("update_configuration"))
            return empty(QUEUE_NOTIFICATION, MSG_NOTIFICATION_CONFIG);
        return 0;
    }
    if (starts_with(request, "audio_file_mgr.")) {
        return soap_send_text(io, SOAP_PRIORITY, QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE,
                              request.substr(strlen("audio_file_mgr."))) == 0
                   ? static_cast<uint32_t>(QUEUE_AUDIO_FILE_MGR) : 0u;
    }
    uint32_t id = has("=") ? MSG_CONFIG_SET : MSG_CONFIG_GET;
    return soap_send_text(io, SOAP_PRIORITY, QUEUE_CONFIG, id, request) == 0 ? static_cast<uint32_t>(QUEUE_CONFIG) : 0u;
}

int soap_handle_request(soap_bridge_t *b, const soap_io_t *io, const char *data, size_t len)
{
    std::string text(data, len);
    size_t comma = text.find(',');
    if (comma == std::string::npos) {
        wca_log(LOG_ERR, 14, __func__, SOAP_FILE, __LINE__, "could not parse soap msg");
        return EINVAL;
    }
    std::string name = text.substr(0, comma);
    std::string request = text.substr(comma + 1);
    if (!soap_reply_name_valid(name)) {
        wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                "refusing reply queue name of %zu characters", name.size());
        return EINVAL;
    }
    int error = io->open_reply(io->ctx, name.c_str());
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, SOAP_FILE, __LINE__, "failed to open %s", name.c_str());
        return error;
    }
    b->open = 1;
    memcpy(b->reply_name, name.c_str(), name.size() + 1);
    memcpy(b->request, request.c_str(), std::min<size_t>(request.size(), SOAP_REQUEST_SIZE) + 1);
    b->request[SOAP_REQUEST_SIZE] = '\0';
    b->next_seq = b->next_seq >= SOAP_SEQ_MAX ? 1 : b->next_seq + 1;
    b->seq = b->next_seq;
    if (io->timer(io->ctx, SOAP_TIMEOUT_MS, b->seq, 0) != 0)
        // Without its time-out the request would hold the bridge for ever.
        wca_log(LOG_ERR, EIO, __func__, SOAP_FILE, __LINE__,
                "could not request the time-out of a soap request");
    char reply[SOAP_REPLY_SIZE];
    size_t reply_len = 0;
    b->target = soap_route_request(io, b->request, reply, &reply_len);
    b->is_get = b->target == QUEUE_CONFIG && strchr(b->request, '=') == nullptr;
    if (reply_len > 0)
        soap_reply(b, io, reply, reply_len);
    return 0;
}

int soap_handle_record(soap_bridge_t *b, const soap_io_t *io, const message_t *record)
{
    if (record->dst == QUEUE_BROADCAST)
        return 0;
    const uint32_t len = std::min<uint32_t>(record->len, MESSAGE_MAX_DATA);
    const std::string data(record->data, len);
    char reply[SOAP_REPLY_SIZE];
    size_t reply_len = 0;

    switch (record->src) {
    case QUEUE_TIMER: {
        unsigned long value = strtoul(data.c_str(), nullptr, 10);
        if (value == SOAP_CHECK_VALUE) {
            io->check(io->ctx);
            return 0;
        }
        // Only the open request's own time-out answers it; a late or cancelled one is ignored.
        if (!b->open || value != b->seq)
            return 0;
        b->seq = 0; // expired: nothing to cancel
        soap_reply(b, io, SOAP_TIMEOUT_TEXT, sizeof SOAP_TIMEOUT_TEXT);
        return 1;
    }
    case QUEUE_ARCNET:
        if (starts_with(data, "N"))
            return 0;
        if (soap_format_arcnet(data.c_str(), reply, sizeof reply) != 0)
            return 0;
        reply_len = strlen(reply);
        break;
    case QUEUE_PHONE:
    case QUEUE_STREAM:
    case QUEUE_RELAY:
    case QUEUE_CONFIG:
    case QUEUE_DIAGNOSTICS:
    case QUEUE_AUDIO_FILE_MGR:
    case QUEUE_NOTIFICATION:
        memcpy(reply, record->data, len);
        reply_len = len;
        break;
    default:
        wca_log(LOG_WARNING, 0, __func__, SOAP_FILE, __LINE__, "Unknown message received: %s",
                ("id " + std::to_string(record->id) + " from " + std::to_string(record->src))
                    .c_str());
        return 0;
    }

    if (!b->open) {
        wca_log(LOG_ERR, 0, __func__, SOAP_FILE, __LINE__, "Response error! nowhere to send msg=> %s",
                soap_masked(reply, reply_len).c_str());
        return 0;
    }
    // An answer from another queue than the request went to, or a configuration answer for
    // another setting, is a late answer to an earlier request.
    bool belongs = record->src == b->target &&
                   (record->src != QUEUE_CONFIG || soap_config_answer_matches(b, data));
    if (!belongs) {
        wca_log(LOG_WARNING, 0, __func__, SOAP_FILE, __LINE__,
                "dropping answer from %u that is not for the open request: %s", record->src,
                soap_masked(reply, reply_len).c_str());
        return 0;
    }
    soap_reply(b, io, reply, reply_len);
    return 1;
}

int startup_soap(const char *path, int *child)
{
    int count = 0;
    int *pids = nullptr;
    int found = child_proc_utils_count_prog_running(path, &count, &pids);
    if (found == 0 && count == 1) {
        *child = pids[0];
        free(pids);
        return 0;
    }
    if (found == 0 && count >= 2) {
        for (int i = 0; i < count; i++) {
            wca_log(LOG_ERR, 0, __func__, SOAP_FILE, __LINE__,
                    "MULTIPLE VELKOR INSTANCES DETECTED.. KILLING %d", pids[i]);
            child_proc_utils_send_signal(pids[i], SIGKILL);
        }
        sleep(1);
    }
    free(pids);
    *child = -1;
    // Nothing to start: logged at every check, without the 3-s wait that would hold requests.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) {
        int error = errno != 0 ? errno : ENOEXEC;
        return wca_log(LOG_ERR, error, __func__, SOAP_FILE, __LINE__,
                       "Could not execute SOAP connector");
    }
    sleep(3);
    int pid = child_proc_utils_start_child(path, 1);
    if (pid < 0)
        return wca_log(LOG_ERR, -pid, __func__, SOAP_FILE, __LINE__,
                       "Could not execute SOAP connector");
    *child = pid;
    return 0;
}

// ---- the soap thread ----

namespace {

struct soap_thread_ctx_t {
    mqd_t router;
    mqd_t reply;
    std::string velkor;
    int child;
};

int soap_io_send(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
                 uint32_t len)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    return message_send_buffer(t->router, priority, QUEUE_SOAP, dst, id, data, len);
}

int soap_io_timer(void *ctx, int ms, uint32_t value, int periodic)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    return timer_request_callback_i_auto_reset(t->router, QUEUE_SOAP, ms, static_cast<int>(value),
                                               periodic);
}

int soap_io_open_reply(void *ctx, const char *name)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    t->reply = mq_open(name, O_WRONLY | O_NONBLOCK);
    return t->reply == static_cast<mqd_t>(-1) ? errno : 0;
}

int soap_io_write_reply(void *ctx, const void *data, size_t len)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    if (t->reply == static_cast<mqd_t>(-1))
        return EBADF;
    return mq_send(t->reply, static_cast<const char *>(data), len, 0) == 0 ? 0 : errno;
}

void soap_io_close_reply(void *ctx)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    if (t->reply != static_cast<mqd_t>(-1))
        mq_close(t->reply);
    t->reply = static_cast<mqd_t>(-1);
}

void soap_io_check(void *ctx)
{
    auto *t = static_cast<soap_thread_ctx_t *>(ctx);
    startup_soap(t->velkor.c_str(), &t->child);
}

// Creates /wca_mq_soap: three tries, each failure removing the name; -1 when all failed.
mqd_t soap_create_request_queue()
{
    mq_attr attr{};
    attr.mq_maxmsg = SOAP_REQUEST_MAXMSG;
    attr.mq_msgsize = SOAP_REQUEST_SIZE;
    for (int attempt = 0; attempt < 3; attempt++) {
        // 0600: set requests carry passwords.
        mqd_t q = mq_open(SOAP_REQUEST_QUEUE, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600,
                          &attr);
        if (q != static_cast<mqd_t>(-1))
            return q;
        wca_log(LOG_ERR, errno, __func__, SOAP_FILE, __LINE__,
                "failed to create from_soap_mq, retrying...");
        mq_unlink(SOAP_REQUEST_QUEUE);
    }
    return static_cast<mqd_t>(-1);
}

int next_backoff(int seconds)
{
    return std::min(seconds * 2, 30);
}

} // namespace

void *soap(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    const mqd_t own = queues[QUEUE_SOAP];
    soap_thread_ctx_t t{queues[QUEUE_DAEMON], static_cast<mqd_t>(-1),
                        device_path(SOAP_VELKOR_PATH), -1};
    soap_io_t io{soap_io_send, soap_io_timer, soap_io_open_reply, soap_io_write_reply,
                 soap_io_close_reply, soap_io_check, &t};
    soap_bridge_t b;
    soap_bridge_init(&b);

    // Start-up steps that failed are tried again with a growing pause, so one failure does
    // not leave velkor unserved or unsupervised for the life of the process.
    bool check_armed = false;
    int check_backoff = 1;
    time_t check_due = 0;
    mqd_t requests = static_cast<mqd_t>(-1);
    int queue_backoff = 1;
    time_t queue_due = 0;

    for (;;) {
        time_t now = time(nullptr);
        if (!check_armed && now >= check_due) {
            if (io.timer(io.ctx, SOAP_CHECK_MS, SOAP_CHECK_VALUE, 1) == 0) {
                check_armed = true;
            } else {
                wca_log(LOG_ERR, EIO, __func__, SOAP_FILE, __LINE__,
                        "could not request the velkor check timer; again in %d s", check_backoff);
                check_due = now + check_backoff;
                check_backoff = next_backoff(check_backoff);
            }
        }
        if (requests == static_cast<mqd_t>(-1) && now >= queue_due) {
            requests = soap_create_request_queue();
            if (requests == static_cast<mqd_t>(-1)) {
                wca_log(LOG_ERR, EIO, __func__, SOAP_FILE, __LINE__,
                        "could not create %s; again in %d s", SOAP_REQUEST_QUEUE, queue_backoff);
                queue_due = now + queue_backoff;
                queue_backoff = next_backoff(queue_backoff);
            }
        }

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(own, &readable);
        int top = own;
        bool watch_requests = requests != static_cast<mqd_t>(-1) && !b.open;
        if (watch_requests) {
            FD_SET(requests, &readable);
            top = std::max(top, static_cast<int>(requests));
        }
        timeval pause{1, 0};
        bool pending = !check_armed || requests == static_cast<mqd_t>(-1);
        int n = select(top + 1, &readable, nullptr, nullptr, pending ? &pause : nullptr);
        if (n < 0) {
            if (errno != EINTR) {
                wca_log(LOG_ERR, errno, __func__, SOAP_FILE, __LINE__, "select failed");
                usleep(100000);
            }
            continue;
        }
        if (FD_ISSET(own, &readable)) {
            message_t record;
            memset(&record, 0, sizeof record);
            int error = message_get(own, &record);
            if (error == 0)
                soap_handle_record(&b, &io, &record);
            else if (error != EAGAIN)
                wca_log(LOG_ERR, error, __func__, SOAP_FILE, __LINE__,
                        "mq_receive from_wca_mq failed");
        }
        if (watch_requests && FD_ISSET(requests, &readable) && !b.open) {
            char text[SOAP_REQUEST_SIZE];
            ssize_t got = mq_receive(requests, text, sizeof text, nullptr);
            if (got < 0) {
                if (errno != EAGAIN)
                    wca_log(LOG_ERR, errno, __func__, SOAP_FILE, __LINE__,
                            "mq_receive from soap failed");
            } else {
                soap_handle_request(&b, &io, text, static_cast<size_t>(got));
            }
        }
    }
    return nullptr;
}
