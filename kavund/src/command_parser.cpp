// Command registry of the engine: a POSIX reentrant hash table of 512 entries from command word
// to handler. The main thread destroys it at exit while the control thread may still look a word
// up, so lookups and the destruction take one lock; the handler itself runs outside it.
#include "command_parser.h"
#include "logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <search.h>
#include <syslog.h>

#define KAVUND_FILE "src/command_parser"

namespace {
struct hsearch_data *htab = nullptr;
std::mutex htab_lock;

int initialize_locked()
{
    if (htab)
        return 0;
    auto *table = static_cast<struct hsearch_data *>(calloc(1, sizeof(struct hsearch_data)));
    if (!table)
        return ENOMEM;
    if (hcreate_r(512, table) == 0) {
        int error = errno ? errno : ENOMEM;
        free(table);
        return error;
    }
    htab = table;
    return 0;
}
}

int command_parser_initialize()
{
    std::lock_guard<std::mutex> guard(htab_lock);
    return initialize_locked();
}

int command_parser_register(const char *word, command_handler_t handler)
{
    std::lock_guard<std::mutex> guard(htab_lock);
    int error = initialize_locked();
    if (error)
        return KLOG(LOG_ERR, error, "Failed to initialize command parser hash table");
    if (!word || !*word || !handler)
        return EINVAL;
    ENTRY item{};
    item.key = const_cast<char *>(word);
    item.data = reinterpret_cast<void *>(handler);
    ENTRY *found = nullptr;
    // ENTER keeps the data of a word that is already there: the first handler stays.
    if (hsearch_r(item, ENTER, &found, htab) == 0)
        return errno ? errno : ENOMEM;
    return 0;
}

int command_parser_execute(const char *word, char *args, char *reply_text)
{
    command_handler_t handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(htab_lock);
        if (!htab)
            return -1;
        if (!word)
            return -EINVAL;
        ENTRY item{};
        item.key = const_cast<char *>(word);
        ENTRY *found = nullptr;
        if (hsearch_r(item, FIND, &found, htab) == 0 || !found)
            return -ENOENT;
        handler = reinterpret_cast<command_handler_t>(found->data);
    }
    if (!handler)
        return -ENODATA;
    char empty[1] = "";
    return handler(args ? args : empty, reply_text);
}

int command_parser_cleanup()
{
    std::lock_guard<std::mutex> guard(htab_lock);
    if (htab) {
        hdestroy_r(htab);
        free(htab);
        htab = nullptr;
    }
    return 0;
}
