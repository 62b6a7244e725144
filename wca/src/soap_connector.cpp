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
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#define SOAP_FILE "src/soap_connector"

namespace {

constexpr char SOAP_TIMEOUT_TEXT[9] = {'t', 'i', 'm', 'e', 'o', 'u', 't', 0, 0};
// Answer to a read of a setting that is only ever written; the form of a refused call-control
// read, so no reader takes it for a value.
constexpr char SOAP_WRITE_ONLY_TEXT[] = "write-only setting=null";

// Settings a read must not answer: the relay, SMTP and SIP passwords.
const char *const soap_write_only_settings[] = {
    "network_relay.password",
    "smtp.primary_password",
    "smtp.secondary_password",
};
const char *const soap_write_only_arcnet_keys[] = {"UP"};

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

// A reply queue of velkor's: "/wca_soap_mq" and a decimal number, so a request can never make
// the bridge write into one of the system's own queues.
bool soap_reply_name_valid(const std::string &name)
{
    const size_t prefix = strlen(SOAP_REPLY_QUEUE_PREFIX);
    if (name.size() <= prefix || name.size() > SOAP_REPLY_NAME_MAX ||
        !starts_with(name, SOAP_REPLY_QUEUE_PREFIX))
        return false;
    return name.find_first_not_of("0123456789", prefix) == std::string::npos;
}

// The key of a call-control command or reply line: its leading letters and digits.
std::string soap_arcnet_key(const std::string &line)
{
    size_t n = 0;
    while (n < line.size() && n < SOAP_ARCNET_KEY_MAX &&
           isalnum(static_cast<unsigned char>(line[n])))
        n++;
    return line.substr(0, n);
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
    b->answer_id = 0;
    b->deadline_ms = 0;
    b->reply_name[0] = '\0';
    b->request[0] = '\0';
    b->arcnet_key[0] = '\0';
    b->arcnet_done = 0;
}

// Writes the reply to the open request with up to 5 attempts and closes the request (also
// when the reply is lost).
void soap_reply(soap_bridge_t *b, const soap_io_t *io, const void *data, size_t len)
{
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

// Late call-control replies still to come, oldest first; those waited for too long are given
// up (the link may have lost them with its connection).
void soap_owed_expire(soap_bridge_t *b, uint64_t now)
{
    uint32_t keep = 0;
    for (uint32_t i = 0; i < b->owed_count; i++)
        if (now - b->owed[i].since_ms < SOAP_ARCNET_OWED_MS)
            b->owed[keep++] = b->owed[i];
    b->owed_count = keep;
}

void soap_owed_push(soap_bridge_t *b, uint64_t now)
{
    if (b->owed_count == SOAP_ARCNET_OWED_MAX) {
        memmove(&b->owed[0], &b->owed[1], sizeof b->owed[0] * (SOAP_ARCNET_OWED_MAX - 1));
        b->owed_count--;
    }
    soap_owed_t &o = b->owed[b->owed_count++];
    snprintf(o.key, sizeof o.key, "%s", b->arcnet_key);
    o.since_ms = now;
}

// Drops the owed replies up to and including entry i: the link answers in order, so a reply to
// a later command means the earlier ones will not come.
void soap_owed_drop_through(soap_bridge_t *b, uint32_t i)
{
    uint32_t n = i + 1;
    memmove(&b->owed[0], &b->owed[n], sizeof b->owed[0] * (b->owed_count - n));
    b->owed_count -= n;
}

// Whether a call-control reply is the answer of the open request. The link serves one command
// at a time, in order, so a reply first settles the commands whose requests timed out before
// it came; a keyed reply must also carry the open command's key.
bool soap_arcnet_answer_matches(soap_bridge_t *b, const soap_io_t *io, const std::string &line)
{
    soap_owed_expire(b, io->now_ms(io->ctx));
    const bool current = b->open && b->target == QUEUE_ARCNET && !b->arcnet_done;
    const bool error_line = starts_with(line, "ER[");
    if (error_line || starts_with(line, "N")) {
        // An error or the link's own answer names no key: it is for the oldest command owed.
        if (b->owed_count > 0) {
            soap_owed_drop_through(b, 0);
            return false;
        }
        if (!error_line && current)
            b->arcnet_done = 1; // nothing more comes for it; its deadline answers
        return error_line && current;
    }
    const std::string key = soap_arcnet_key(line);
    for (uint32_t i = 0; i < b->owed_count; i++) {
        if (key == b->owed[i].key) {
            soap_owed_drop_through(b, i);
            return false;
        }
    }
    if (current && key == b->arcnet_key) {
        b->owed_count = 0;
        return true;
    }
    return false;
}

// Whether a record from a thread is the answer to the command the open request sent it.
bool soap_thread_answer_matches(const soap_bridge_t *b, const message_t *record,
                                const std::string &data)
{
    if (b->answer_id != 0 && record->id != b->answer_id)
        return false;
    if (record->src != QUEUE_STREAM)
        return true;
    if (b->answer_id == MSG_THREAD_READY)
        return starts_with(data, "stream_thread.restart=");
    return starts_with(data, "snapshot=") || data == "error";
}

} // namespace

void soap_bridge_init(soap_bridge_t *b)
{
    memset(b, 0, sizeof *b);
}

bool soap_read_is_write_only(const char *request_text)
{
    std::string request = request_text;
    if (request.find('=') != std::string::npos)
        return false;
    if (starts_with(request, "arcnet.")) {
        std::string command = request.substr(strlen("arcnet."));
        std::string key = soap_arcnet_key(command);
        for (char &c : key)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const char *secret : soap_write_only_arcnet_keys)
            if (key == secret)
                return true;
        return false;
    }
    // The configuration thread reads "[file:]group.key" and drops a final line end.
    size_t colon = request.find(':');
    std::string name = colon == std::string::npos ? request : request.substr(colon + 1);
    size_t cut = 0;
    while (cut < name.size() && !(static_cast<unsigned char>(name[cut]) < 0x20 || name[cut] == 0x7F))
        cut++;
    name.resize(cut);
    for (const char *secret : soap_write_only_settings)
        if (name == secret)
            return true;
    return false;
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

soap_route_t soap_route_request(const soap_io_t *io, const char *request_text, char *reply,
                                size_t *reply_len)
{
    const std::string request = request_text;
    auto has = [&](const char *word) { return request.find(word) != std::string::npos; };
    // The route when the send succeeded, else "nothing sent".
    auto sent = [](int error, uint32_t dst, uint32_t answer_id) {
        return error == 0 ? soap_route_t{dst, answer_id} : soap_route_t{0, 0};
    };
    auto empty = [&](uint32_t dst, uint32_t id) {
        return sent(io->send(io->ctx, SOAP_PRIORITY, dst, id, nullptr, 0), dst, id);
    };
    auto refuse = [&](const char *text) {
        size_t n = strlen(text);
        memcpy(reply, text, n + 1);
        *reply_len = n;
        return soap_route_t{0, 0};
    };
    *reply_len = 0;

    if (soap_read_is_write_only(request.c_str())) {
        wca_log(LOG_ERR, EACCES, __func__, SOAP_FILE, __LINE__,
                "refusing a read of a write-only setting");
        return refuse(SOAP_WRITE_ONLY_TEXT);
    }
    if (starts_with(request, "arcnet.")) {
        std::string command = request.substr(strlen("arcnet."));
        // A line end would add command lines of its own on the call-control link.
        if (has_control_character(command)) {
            wca_log(LOG_ERR, EINVAL, __func__, SOAP_FILE, __LINE__,
                    "refusing arcnet command with a control character");
            return refuse("invalid command=null");
        }
        return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_ARCNET, MSG_ARCNET, command),
                    QUEUE_ARCNET, MSG_ARCNET);
    }
    if (starts_with(request, "phone_thread.")) {
        if (has("update_settings"))
            return empty(QUEUE_PHONE, MSG_UPDATE_SETTINGS);
        return {0, 0};
    }
    if (starts_with(request, "network_relay_thread.")) {
        if (has("discover"))
            return empty(QUEUE_RELAY, MSG_RELAY_DISCOVER);
        if (has("update_settings"))
            return empty(QUEUE_RELAY, MSG_UPDATE_SETTINGS);
        return {0, 0};
    }
    if (starts_with(request, "diag_thread.")) {
        if (has("D1"))
            return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_DIAGNOSTICS, MSG_DIAG, "D1"),
                        QUEUE_DIAGNOSTICS, MSG_DIAG);
        if (has("activation_time")) {
            int seconds = soap_activation_time(request);
            if (seconds < 0) {
                wca_log(LOG_ERR, 22, __func__, SOAP_FILE, __LINE__,
                        "No key=value pair found in message");
                return {0, 0};
            }
            std::string data = "D3";
            if (seconds > 0)
                data.push_back(static_cast<char>(seconds));
            return sent(soap_send_text(io, SOAP_DIAG_PRIORITY, QUEUE_DIAGNOSTICS, MSG_DIAG, data),
                        QUEUE_DIAGNOSTICS, MSG_DIAG);
        }
        return {0, 0};
    }
    if (starts_with(request, "stream_thread.")) {
        if (has("restart"))
            return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_STREAM, MSG_STREAM_RESTART,
                                       "restart"),
                        QUEUE_STREAM, MSG_THREAD_READY);
        if (has("snapshot"))
            return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_STREAM, MSG_STREAM_COMMAND, "s"),
                        QUEUE_STREAM, MSG_STREAM_COMMAND);
        return {0, 0};
    }
    if (starts_with(request, "notification_mgr_thread.")) {
        if (has("send_test_notification")) {
            notification_t n{};
            n.type = NOTIFICATION_TEST;
            return sent(io->send(io->ctx, SOAP_PRIORITY, QUEUE_NOTIFICATION, MSG_NOTIFICATION,
                                 &n, sizeof n),
                        QUEUE_NOTIFICATION, MSG_NOTIFICATION);
        }
        if (has("update_configuration"))
            return empty(QUEUE_NOTIFICATION, MSG_NOTIFICATION_CONFIG);
        return {0, 0};
    }
    if (starts_with(request, "audio_file_mgr.")) {
        return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE,
                                   request.substr(strlen("audio_file_mgr."))),
                    QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE);
    }
    // The configuration thread answers with several ids; its answers are told apart by text.
    uint32_t id = has("=") ? MSG_CONFIG_SET : MSG_CONFIG_GET;
    return sent(soap_send_text(io, SOAP_PRIORITY, QUEUE_CONFIG, id, request), QUEUE_CONFIG, 0);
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
                "refusing reply queue \"%s\": not a reply queue of the SOAP daemon",
                soap_masked(name.c_str(), std::min<size_t>(name.size(), 40)).c_str());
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
    b->deadline_ms = io->now_ms(io->ctx) + SOAP_TIMEOUT_MS;
    char reply[SOAP_REPLY_SIZE];
    size_t reply_len = 0;
    soap_route_t route = soap_route_request(io, b->request, reply, &reply_len);
    b->target = route.dst;
    b->answer_id = route.answer_id;
    b->is_get = b->target == QUEUE_CONFIG && strchr(b->request, '=') == nullptr;
    if (b->target == QUEUE_ARCNET) {
        std::string key = soap_arcnet_key(b->request + strlen("arcnet."));
        snprintf(b->arcnet_key, sizeof b->arcnet_key, "%s", key.c_str());
    }
    if (reply_len > 0)
        soap_reply(b, io, reply, reply_len);
    return 0;
}

int soap_check_deadline(soap_bridge_t *b, const soap_io_t *io)
{
    if (!b->open)
        return 0;
    uint64_t now = io->now_ms(io->ctx);
    if (now < b->deadline_ms)
        return 0;
    // The link still holds the command: its reply, when it comes, is no later request's.
    if (b->target == QUEUE_ARCNET && !b->arcnet_done)
        soap_owed_push(b, now);
    soap_reply(b, io, SOAP_TIMEOUT_TEXT, sizeof SOAP_TIMEOUT_TEXT);
    return 1;
}

long soap_wait_ms(const soap_bridge_t *b, const soap_io_t *io)
{
    if (!b->open)
        return -1;
    uint64_t now = io->now_ms(io->ctx);
    return now >= b->deadline_ms ? 0 : static_cast<long>(b->deadline_ms - now);
}

int soap_handle_record(soap_bridge_t *b, const soap_io_t *io, const message_t *record)
{
    if (record->dst == QUEUE_BROADCAST)
        return 0;
    const uint32_t len = std::min<uint32_t>(record->len, MESSAGE_MAX_DATA);
    const std::string data(record->data, strnlen(record->data, len));
    char reply[SOAP_REPLY_SIZE];
    size_t reply_len = 0;
    bool belongs = false;

    switch (record->src) {
    case QUEUE_TIMER:
        // The velkor check; the bridge arms no other timer (requests keep their own deadline).
        if (strtoul(data.c_str(), nullptr, 10) == SOAP_CHECK_VALUE)
            io->check(io->ctx);
        return 0;
    case QUEUE_ARCNET:
        belongs = soap_arcnet_answer_matches(b, io, data);
        if (starts_with(data, "N"))
            return 0;
        if (soap_format_arcnet(data.c_str(), reply, sizeof reply) != 0)
            return 0;
        reply_len = strlen(reply);
        break;
    case QUEUE_CONFIG:
        belongs = b->open && b->target == QUEUE_CONFIG && soap_config_answer_matches(b, data);
        memcpy(reply, record->data, len);
        reply_len = len;
        break;
    case QUEUE_PHONE:
    case QUEUE_STREAM:
    case QUEUE_RELAY:
    case QUEUE_DIAGNOSTICS:
    case QUEUE_AUDIO_FILE_MGR:
    case QUEUE_NOTIFICATION:
        belongs = b->open && b->target == record->src &&
                  soap_thread_answer_matches(b, record, data);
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

uint64_t soap_io_now_ms(void *)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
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
                 soap_io_close_reply, soap_io_check, soap_io_now_ms, &t};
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
        // Wake for the open request's deadline, and each second while a start-up step waits.
        long wait_ms = soap_wait_ms(&b, &io);
        if (!check_armed || requests == static_cast<mqd_t>(-1))
            wait_ms = wait_ms < 0 ? 1000 : std::min(wait_ms, 1000L);
        timeval pause{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int n = select(top + 1, &readable, nullptr, nullptr, wait_ms < 0 ? nullptr : &pause);
        if (n < 0) {
            if (errno != EINTR) {
                wca_log(LOG_ERR, errno, __func__, SOAP_FILE, __LINE__, "select failed");
                usleep(100000);
            }
            soap_check_deadline(&b, &io);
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
        soap_check_deadline(&b, &io);
    }
    return nullptr;
}
