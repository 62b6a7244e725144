// Entry functions of wca's sixteen worker threads and the thread table that ties each thread
// number to its entry, the queue it reads and the text of its ready message.
//
// Every entry takes the daemon's queue table: a `const mqd_t *` to 19 descriptors (index =
// queue number, index 0 unused), passed as the pthread argument. A thread keeps
// queue[its own number] to read and queue[QUEUE_DAEMON] to send, never touches another
// thread's queue, and sends MSG_THREAD_READY (its ready text, priority 13, src its own queue,
// dst 10) once its set-up is done, where the table gives a ready text.
#pragma once

#include "wca_commands.h"

#include <cstdint>
#include <mqueue.h>

void *pic_thread(void *queue_table);                   // thread 0, reads queue 2
void *timer_thread(void *queue_table);                 // thread 1, reads queue 12
void *config(void *queue_table);                       // thread 2, reads queue 11
void *arcnet(void *queue_table);                       // thread 3, reads queue 1
void *stream(void *queue_table);                       // thread 4, reads queue 7
void *tt(void *queue_table);                           // thread 5, reads queue 8
void *relay(void *queue_table);                        // thread 6, reads queue 9
void *phone(void *queue_table);                        // thread 7, reads queue 5
void *console(void *queue_table);                      // thread 8, reads queue 3
void *soap(void *queue_table);                         // thread 9, reads queue 6
void *led(void *queue_table);                          // thread 10, reads queue 13
void *thermal(void *queue_table);                      // thread 11, reads queue 14
void *diagnostics_thread(void *queue_table);           // thread 12, reads queue 15
void *audio_file_mgr(void *queue_table);               // thread 13, reads queue 17
void *multicast(void *queue_table);                    // thread 14, reads queue 4
void *notification_manager_thread(void *queue_table);  // thread 15, reads queue 18

// The queue table as an entry function receives it.
inline const mqd_t *wca_thread_queues(void *queue_table)
{
    return static_cast<const mqd_t *>(queue_table);
}

// One row of the thread table.
struct wca_thread_row_t {
    uint32_t number;            // THREAD_*
    const char *name;           // name of the entry function
    void *(*entry)(void *);     // entry function
    uint32_t queue;             // QUEUE_* the thread reads
    const char *ready_text;     // text of its MSG_THREAD_READY, or null when it sends none
};

// Indexed by thread number.
extern const wca_thread_row_t wca_thread_table[WCA_THREAD_COUNT];
