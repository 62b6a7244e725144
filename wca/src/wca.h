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
};

// Chooses the role by the program's name: "wca_console" in argv[0] (tested first), then
// "wca_backup_manager", else the daemon. Returns the role's result (the exit status).
int wca_main(int argc, char **argv);

// The daemon role: returns only when queue creation failed, with that error code.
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
    WCA_BACKUP_WAIT_MS = 120000, // bound of the whole wait
};

// Creates queues 1..18 ("/wca_mq%d", 64 x 256 bytes, mode 0600, non-blocking) into
// wca->queue; a stale queue of the same name is unlinked and created again. 0 or an errno.
int wca_create_queues(wca_t *wca);

// Starts thread n of the thread table, detached, with wca->queue as its argument. 0 or an
// error code (17 when thread[n] is still set).
int wca_create_thread(wca_t *wca, uint32_t n);

// Handles one record addressed to queue 10 (console attach/detach, thread restart, ready).
int wca_commands(const message_t *record, wca_t *wca);

// Delivers one received record by its destination (broadcast, the daemon, or one queue).
void wca_route(const message_t *record, wca_t *wca);
