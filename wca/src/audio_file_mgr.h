// Sound-file thread (thread 13, reads queue 17): lists the uploaded sounds under /opt/audio page
// by page, deletes a sound in all its formats and asks the call-control service to play one.
// Wire: requests and answers are MSG_AUDIO_FILE records ("RD<n>", "DF=<name>", "PF=<name>";
// answers the list text, "K" or "E"); the play command is MSG_ARCNET to queue 1 with
// FP "<name>" TO_BOTH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mqueue.h>
#include <string>
#include <string_view>

#include "message.h"

enum : uint32_t {
    AUDIO_FILE_PRIORITY = 5,
    AUDIO_FILE_PAGE_SIZE = 5,      // sounds per listed page
    AUDIO_FILE_LIST_LIMIT = 226,   // an entry is added while list + name + 10 stays below this
    AUDIO_FILE_TEXT_MAX = 255,     // longest prefix and play command
};

// Sends one record through the router (head src/dst/id, len data bytes); 0 or an errno value.
typedef int (*audio_file_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                                  uint32_t id, const char *data, uint32_t len);

// No state lives on between requests: the handler only needs the way out.
struct audio_file_mgr_t {
    audio_file_send_fn send;
    void *ctx;
};

// True when name may be joined to /opt/audio: not empty, not "." or "..", no "/" and no
// control character (below 32 - NUL included - or DEL). With for_play a double quote is refused as well, since
// the name goes inside the quotes of the play command, which has no escape.
bool audio_file_mgr_name_ok(std::string_view name, bool for_play);

// The list text of page (0-based): for each of the page's sounds its name, "\r\n", the size of
// its descriptor in decimal, "\r\n"; the final "\r\n" removed. Empty when the page holds no sound
// or the directory cannot be read.
std::string audio_file_mgr_list(int page);

// The prefix shared by every file of the sound name: the name up to and including its last ".",
// or the whole name and "." when it has none. 22 when the prefix is only "." (a name with no
// base) or longer than AUDIO_FILE_TEXT_MAX.
int audio_file_mgr_prefix(std::string_view name, std::string *prefix);

// Deletes the files of the sound name in /opt/audio: every file whose name is the prefix followed
// by a remainder without a further ".", so the files of "chime" never take "chime.v2" along.
// Stops at the first failure. 0 or an errno value.
int audio_file_mgr_delete(std::string_view name);

// Checks that /opt/audio/<name> exists and sends the play command to the call-control link
// (queue 1, sender 17). 0 or an errno value; nothing is sent on a failure.
int audio_file_mgr_play(const audio_file_mgr_t *m, std::string_view name);

// Serves one record: MSG_AUDIO_FILE requests get their one answer to the sender's queue (priority
// 5, sender 17); records of other ids are ignored, and a request whose sender is not a queue of
// the bus is logged and dropped.
void audio_file_mgr_handle(const audio_file_mgr_t *m, const message_t *record);

// Thread entry; takes the daemon's table of queue descriptors. Sends no ready message.
void *audio_file_mgr(void *queue_table);
