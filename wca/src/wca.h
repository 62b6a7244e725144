// wca: the program entry with its three roles, and the daemon role (the eighteen queues of the
// bus, the worker threads with their ready chain and restarts, and the router on the main
// thread that delivers every record by its destination).
#pragma once

#include "message.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cstdint>
#include <mqueue.h>
#include <pthread.h>

enum : uint32_t { WCA_READY_COUNT_SIZE = 20 };

// The daemon record: one instance, owned by the main thread, zeroed at start.
struct wca_t {
    uint8_t console_attached;                  // 1 while a console is attached
    mqd_t queue[WCA_QUEUE_TABLE_SIZE];         // descriptor of queue n at index n
    uint8_t ready_count[WCA_READY_COUNT_SIZE]; // ready messages per sender queue (wraps)
    pthread_t thread[WCA_THREAD_COUNT];        // handle of thread n; 0 = not started / cleared
    // Table the threads are started from; null (as zeroed) means wca_thread_table. Tests of
    // the ready chain and the router pass a table of their own entry functions.
    const wca_thread_row_t *threads;
    // Threads running per queue they read: raised by the router when it starts one, lowered
    // by the thread's own wrapper when its entry returns (atomic accesses only). A queue whose
    // thread is not running is given a record once, without waiting or a log line per record.
    uint8_t running[WCA_QUEUE_TABLE_SIZE];
    uint8_t unread_full[WCA_QUEUE_TABLE_SIZE]; // router only: "queue full, not read" logged
};

// Chooses the role by the program's name: "wca_console" in argv[0] (tested first), then
// "wca_backup_manager", else the daemon. Returns the role's result (the exit status).
int wca_main(int argc, char **argv);

// The daemon role: returns only when queue creation failed, with that error code. SIGINT and
// SIGTERM end it whatever disposition or mask it inherited.
int wca_daemon(int argc, char **argv);

// The client roles (console front end and backup manager).
int wca_console(int argc, char **argv);

// Backup manager: "backup FILENAME" or "restore FILENAME" sent to the configuration thread
// through the console queues, and its answer awaited. -1 with fewer than two arguments (the
// usage text), 22 for another word, 14 when no answer came or the answer is a failure, 0 on
// success, or the errno of a queue that could not be opened or a request not sent.
int wca_backup_manager(int argc, char **argv);

enum : uint32_t {
    WCA_BACKUP_RECORDS = 10,     // records, other than broadcasts, read for the answer
    // Bound of the whole wait: longer than the daemon's own bound on a backup or restore
    // (CONF_REMOTE_BUDGET_MS of remote work, then the files), so it never gives up on a
    // request that is still going to be answered.
    WCA_BACKUP_WAIT_MS = 60000,
};

// Waits for the answer with id `id` on from_wca: at most WCA_BACKUP_RECORDS records that are
// not broadcasts (a failed read counts as one), and at most wait_ms in all. 0 and the answer,
// or 14 (logged) when none came.
int wca_backup_manager_wait(mqd_t from_wca, uint32_t id, message_t *answer, int wait_ms);

// Creates queues 1..18 ("/wca_mq%d", 64 x 256 bytes, mode 0600, non-blocking) into
// wca->queue; a stale queue of the same name is unlinked and created again. 0 or an errno.
int wca_create_queues(wca_t *wca);

// Starts thread n of the thread table, detached, with wca->queue as its argument. 0 or an
// error code (17 when thread[n] is still set).
int wca_create_thread(wca_t *wca, uint32_t n);

// Handles one record addressed to queue 10 (console attach/detach, thread restart, ready).
int wca_commands(const message_t *record, wca_t *wca);

// Delivers one received record by its destination (broadcast, the daemon, or one queue). A
// record for a queue whose thread is not running is tried once; when that queue is full it
// is dropped, with one log line until that thread starts again.
void wca_route(const message_t *record, wca_t *wca);

// Whether a thread that reads queue q is running (as far as the router knows).
bool wca_queue_read(const wca_t *wca, uint32_t q);
