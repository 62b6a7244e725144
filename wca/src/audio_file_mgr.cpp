// Sound-file thread (thread 13, queue 17): the sounds that the upload decoder stores under
// /opt/audio, each as <base>.ul, <base>.al, <base>.g722 and the descriptor <base>.wsf. Requests
// come from the SOAP bridge and the phone as MSG_AUDIO_FILE; each gets one answer. Playing is
// a command to the call-control link (MSG_ARCNET to queue 1, sender 17); the service's reply
// comes back here as MSG_ARCNET and is ignored.
//
// The decoder writes into the same directory at any time, so a listing may show a sound whose
// formats are not all written yet; nothing here waits for it.
#include "audio_file_mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device_path.h"
#include "logging.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

constexpr const char *AUDIO_FILE = "src/audio_file_mgr";

std::string audio_file_dir() { return device_path("/opt/audio"); }

// The name as it may appear in a log line: control characters shown as ".".
std::string audio_file_printable(std::string_view name)
{
    std::string shown(name);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '.';
    return shown;
}

// Reads the names of dir in the order the directory gives, without "." and "..". Returns the
// errno of a failed opendir (names untouched); *close_error gets the errno of a failed closedir
// or 0. Both callers log these with texts of their own.
int audio_file_read_dir(const std::string &dir, std::vector<std::string> *names, int *close_error)
{
    *close_error = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return errno;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names->emplace_back(e->d_name);
    }
    if (closedir(d) != 0)
        *close_error = errno;
    return 0;
}

// The file name of a "DF=" or "PF=" request: the text after the first "=".
bool audio_file_request_name(std::string_view text, std::string_view *name)
{
    size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return false;
    *name = text.substr(eq + 1);
    return true;
}

void audio_file_answer(const audio_file_mgr_t *m, uint32_t to, std::string_view text)
{
    m->send(m->ctx, AUDIO_FILE_PRIORITY, QUEUE_AUDIO_FILE_MGR, to, MSG_AUDIO_FILE, text.data(),
            static_cast<uint32_t>(text.size()));
}

void audio_file_serve_delete(const audio_file_mgr_t *m, uint32_t to, std::string_view text)
{
    std::string_view name;
    if (!audio_file_request_name(text, &name)) {
        wca_log(LOG_ERR, -1, __func__, AUDIO_FILE, __LINE__, "Incorrect DF command format");
        audio_file_answer(m, to, "E");
        return;
    }
    if (audio_file_mgr_delete(name) != 0) {
        wca_log(LOG_ERR, -1, __func__, AUDIO_FILE, __LINE__, "Unable to delete file %s",
                audio_file_printable(name).c_str());
        audio_file_answer(m, to, "E");
        return;
    }
    audio_file_answer(m, to, "K");
}

void audio_file_serve_play(const audio_file_mgr_t *m, uint32_t to, std::string_view text)
{
    std::string_view name;
    if (!audio_file_request_name(text, &name)) {
        wca_log(LOG_ERR, EINVAL, __func__, AUDIO_FILE, __LINE__, "Incorrect FP command format");
        audio_file_answer(m, to, "E");
        return;
    }
    if (audio_file_mgr_play(m, name) != 0) {
        wca_log(LOG_ERR, -1, __func__, AUDIO_FILE, __LINE__, "Can't play audio file: %s",
                audio_file_printable(name).c_str());
        audio_file_answer(m, to, "E");
        return;
    }
    audio_file_answer(m, to, "K");
}

int audio_file_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                           const char *data, uint32_t len)
{
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

} // namespace

bool audio_file_mgr_name_ok(std::string_view name, bool for_play)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 32 || u == 127 || (for_play && c == '"'))
            return false;
    }
    return true;
}

std::string audio_file_mgr_list(int page)
{
    std::string dir = audio_file_dir();
    std::vector<std::string> names;
    int close_error = 0;
    int error = audio_file_read_dir(dir, &names, &close_error);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, AUDIO_FILE, __LINE__, "opendir(%s) error", dir.c_str());
        return "";
    }
    if (close_error != 0)
        wca_log(LOG_ERR, close_error, __func__, AUDIO_FILE, __LINE__, "closedir() error");

    std::string list;
    long first = static_cast<long>(page) * AUDIO_FILE_PAGE_SIZE;
    long index = 0;
    for (const std::string &name : names) {
        if (name.find(".wsf") == std::string::npos)
            continue;
        long own = index++;
        if (own < first || own >= first + AUDIO_FILE_PAGE_SIZE)
            continue;
        if (list.size() + name.size() + 10 >= AUDIO_FILE_LIST_LIMIT)
            continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        std::string size;
        if (stat(path.c_str(), &st) == 0)
            size = std::to_string(static_cast<long long>(st.st_size));
        else
            wca_log(LOG_ERR, errno, __func__, AUDIO_FILE, __LINE__, "Can't find size for %s",
                    audio_file_printable(path).c_str());
        list += name + "\r\n" + size + "\r\n";
    }
    if (!list.empty())
        list.resize(list.size() - 2);
    return list;
}

int audio_file_mgr_prefix(std::string_view name, std::string *prefix)
{
    size_t dot = name.rfind('.');
    std::string p = dot == std::string_view::npos ? std::string(name) + "."
                                                  : std::string(name.substr(0, dot + 1));
    // "." alone would take every hidden file with one dot, the decoder's half-written
    // descriptors among them; a longer prefix matches no file name.
    if (p == "." || p.size() > AUDIO_FILE_TEXT_MAX)
        return EINVAL;
    *prefix = std::move(p);
    return 0;
}

int audio_file_mgr_delete(std::string_view name)
{
    if (!audio_file_mgr_name_ok(name, false)) {
        wca_log(LOG_ERR, EINVAL, __func__, AUDIO_FILE, __LINE__, "Refusing file name %s",
                audio_file_printable(name).c_str());
        return EINVAL;
    }
    std::string prefix;
    int error = audio_file_mgr_prefix(name, &prefix);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, AUDIO_FILE, __LINE__, "No sound prefix in %s",
                audio_file_printable(name).c_str());
        return error;
    }

    std::string dir = audio_file_dir();
    std::vector<std::string> names;
    int close_error = 0;
    error = audio_file_read_dir(dir, &names, &close_error);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, AUDIO_FILE, __LINE__, "opendir(%s) error, errno = %d",
                dir.c_str(), error);
        return error;
    }
    if (close_error != 0)
        wca_log(LOG_ERR, close_error, __func__, AUDIO_FILE, __LINE__,
                "closedir(%s) error, errno = %d", dir.c_str(), close_error);

    // The files are taken from the list read before the first unlink, so removing entries
    // cannot make the directory skip or repeat one.
    for (const std::string &file : names) {
        if (file.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (file.find('.', prefix.size()) != std::string::npos)
            continue; // another sound whose base continues past this one's, e.g. "chime.v2"
        std::string path = dir + "/" + file;
        if (unlink(path.c_str()) != 0) {
            error = errno;
            wca_log(LOG_ERR, error, __func__, AUDIO_FILE, __LINE__, "Cannot delete %s, errno = %d",
                    audio_file_printable(path).c_str(), error);
            return error;
        }
    }
    return 0;
}

int audio_file_mgr_play(const audio_file_mgr_t *m, std::string_view name)
{
    if (!audio_file_mgr_name_ok(name, true)) {
        wca_log(LOG_ERR, EINVAL, __func__, AUDIO_FILE, __LINE__, "Refusing file name %s",
                audio_file_printable(name).c_str());
        return EINVAL;
    }
    std::string path = audio_file_dir() + "/" + std::string(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno;

    std::string command = "FP \"" + std::string(name) + "\" TO_BOTH";
    // A record carries at most MESSAGE_MAX_DATA bytes; a cut command would lose its closing quote.
    if (command.size() > AUDIO_FILE_TEXT_MAX || command.size() > MESSAGE_MAX_DATA)
        return EMSGSIZE;
    std::fprintf(stderr, "FP command = %s\n", command.c_str());
    return m->send(m->ctx, AUDIO_FILE_PRIORITY, QUEUE_AUDIO_FILE_MGR, QUEUE_ARCNET, MSG_ARCNET,
                   command.data(), static_cast<uint32_t>(command.size()));
}

void audio_file_mgr_handle(const audio_file_mgr_t *m, const message_t *record)
{
    if (record->id != MSG_AUDIO_FILE)
        return;
    if (record->src == QUEUE_BROADCAST || record->src > WCA_QUEUE_COUNT) {
        wca_log(LOG_ERR, EINVAL, __func__, AUDIO_FILE, __LINE__,
                "dropping request: sender %u out of range", record->src);
        return;
    }
    uint32_t len = record->len < MESSAGE_DATA_SIZE ? record->len : MESSAGE_DATA_SIZE;
    std::string_view text(record->data, len);
    uint32_t to = record->src;

    if (text.substr(0, 2) == "RD") {
        int page = text.size() > 2 && text[2] >= '0' && text[2] <= '9' ? text[2] - '0' : 0;
        audio_file_answer(m, to, audio_file_mgr_list(page));
    } else if (text.substr(0, 2) == "DF") {
        audio_file_serve_delete(m, to, text);
    } else if (text.substr(0, 2) == "PF") {
        audio_file_serve_play(m, to, text);
    } else {
        wca_log(LOG_ERR, -1, __func__, AUDIO_FILE, __LINE__, "No valid command received");
        audio_file_answer(m, to, "E");
    }
}

void *audio_file_mgr(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_AUDIO_FILE_MGR];
    mqd_t router = queues[QUEUE_DAEMON];
    audio_file_mgr_t m{audio_file_send_router, &router};
    for (;;) {
        message_t record;
        int error = message_receive(own, &record);
        if (error == EINTR)
            continue;
        if (error != 0) {
            wca_log(LOG_ERR, error, __func__, AUDIO_FILE, __LINE__,
                    "Unknown error from message_receive:%d", error);
            // Paced, so a queue that keeps failing cannot spin the thread.
            usleep(100000);
            continue;
        }
        audio_file_mgr_handle(&m, &record);
    }
    return nullptr;
}
