// wca: program entry (daemon, console front end or backup manager, chosen by the program's
// name), the backup manager (one backup or restore request to the configuration thread
// through the console queues) and the daemon: the eighteen POSIX queues "/wca_mq1" to
// "/wca_mq18", the thread table with its ready chain and restarts, and the router that reads
// queue 10 on the main thread.
// Only the main thread touches the daemon record; threads share nothing but the queue table,
// which is filled before the first thread starts.
#include "wca.h"

#include "child_proc_utils.h"
#include "config.h"
#include "console.h"
#include "logging.h"
#include "wca_threads.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const wca_thread_row_t wca_thread_table[WCA_THREAD_COUNT] = {
    {THREAD_PIC, "pic_thread", pic_thread, QUEUE_PIC, "pic"},
    {THREAD_TIMER, "timer_thread", timer_thread, QUEUE_TIMER, "timer"},
    {THREAD_CONFIG, "config", config, QUEUE_CONFIG, "config"},
    {THREAD_ARCNET, "arcnet", arcnet, QUEUE_ARCNET, "arcnet"},
    {THREAD_STREAM, "stream", stream, QUEUE_STREAM, "stream"},
    {THREAD_TT, "tt", tt, QUEUE_TT, nullptr},
    {THREAD_RELAY, "relay", relay, QUEUE_RELAY, "relay"},
    {THREAD_PHONE, "phone", phone, QUEUE_PHONE, "phone"},
    {THREAD_CONSOLE, "console", console, QUEUE_CONSOLE, nullptr},
    {THREAD_SOAP, "soap", soap, QUEUE_SOAP, nullptr},
    {THREAD_LED, "led", led, QUEUE_LED, "led"},
    {THREAD_THERMAL, "thermal", thermal, QUEUE_THERMAL, "thermal"},
    {THREAD_DIAGNOSTICS, "diagnostics_thread", diagnostics_thread, QUEUE_DIAGNOSTICS,
     "diagnostics_thread"},
    {THREAD_AUDIO_FILE_MGR, "audio_file_mgr", audio_file_mgr, QUEUE_AUDIO_FILE_MGR, nullptr},
    {THREAD_MULTICAST, "multicast", multicast, QUEUE_MULTICAST, nullptr},
    {THREAD_NOTIFICATION, "notification_manager_thread", notification_manager_thread,
     QUEUE_NOTIFICATION, "notification_mgr"},
};

namespace {

// Ready chain: on MSG_THREAD_READY from queue `src`, start `threads` in order; rows marked
// `needs_both` only once both the call-control link (1) and the controller board (2) have
// reported ready at least once.
struct wca_ready_row_t {
    uint32_t src;
    bool needs_both;
    uint32_t count;
    uint32_t threads[5];
};

const wca_ready_row_t wca_ready_chain[] = {
    {QUEUE_CONFIG, false, 1, {THREAD_TIMER}},
    {QUEUE_TIMER, false, 5, {THREAD_PIC, THREAD_ARCNET, THREAD_STREAM, THREAD_NOTIFICATION, THREAD_LED}},
    {QUEUE_ARCNET, false, 1, {THREAD_SOAP}},
    {QUEUE_ARCNET, true, 2, {THREAD_PHONE, THREAD_DIAGNOSTICS}},
    {QUEUE_PIC, true, 2, {THREAD_PHONE, THREAD_DIAGNOSTICS}},
    {QUEUE_PHONE, false, 2, {THREAD_TT, THREAD_RELAY}},
    {QUEUE_STREAM, false, 1, {THREAD_THERMAL}},
};

// The first four threads, started by the daemon itself.
const uint32_t wca_first_threads[] = {THREAD_CONSOLE, THREAD_CONFIG, THREAD_AUDIO_FILE_MGR,
                                      THREAD_MULTICAST};

void wca_ready(const message_t *record, wca_t *wca)
{
    uint32_t src = record->src;
    wca->ready_count[src]++;
    for (const wca_ready_row_t &row : wca_ready_chain) {
        if (row.src != src)
            continue;
        if (row.needs_both && (wca->ready_count[QUEUE_ARCNET] == 0 || wca->ready_count[QUEUE_PIC] == 0))
            continue;
        for (uint32_t i = 0; i < row.count; i++)
            wca_create_thread(wca, row.threads[i]);
    }
}

// What a started thread is given; everything it needs is copied when it is created, so that
// it touches the daemon record only to mark its end.
struct wca_thread_arg_t {
    wca_t *wca;
    void *(*entry)(void *);
    mqd_t *queues;
    uint32_t queue;
    const char *name;
};

// Runs a thread's entry and, when it returns, marks its queue as no longer read.
void *wca_thread_main(void *data)
{
    wca_thread_arg_t arg = *static_cast<wca_thread_arg_t *>(data);
    delete static_cast<wca_thread_arg_t *>(data);
    void *result = arg.entry(arg.queues);
    if (arg.queue < WCA_QUEUE_TABLE_SIZE &&
        __atomic_sub_fetch(&arg.wca->running[arg.queue], 1, __ATOMIC_RELEASE) == 0)
        wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__,
                "thread %s ended: queue %u is not read until it starts again", arg.name, arg.queue);
    return result;
}

// One attempt to hand a record to a queue nobody reads: no waits, and one log line when it is
// full (until its thread starts).
void wca_offer(wca_t *wca, uint32_t q, const message_t *record)
{
    if (mq_send(wca->queue[q], reinterpret_cast<const char *>(record), MESSAGE_HEAD_SIZE + record->len,
                5) == 0)
        return;
    if (!wca->unread_full[q])
        wca_log(LOG_ERR, errno, __func__, "src/wca", __LINE__,
                "queue %u is not read and cannot take more: records for it are dropped", q);
    wca->unread_full[q] = 1;
}

void wca_deliver(wca_t *wca, uint32_t q, const message_t *record)
{
    if (wca_queue_read(wca, q))
        message_forward(wca->queue[q], 5, record);
    else
        wca_offer(wca, q, record);
}

} // namespace

bool wca_queue_read(const wca_t *wca, uint32_t q)
{
    return q < WCA_QUEUE_TABLE_SIZE && __atomic_load_n(&wca->running[q], __ATOMIC_ACQUIRE) > 0;
}

int wca_create_queues(wca_t *wca)
{
    struct mq_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    int retries = 0;
    for (int n = 1; n <= static_cast<int>(WCA_QUEUE_COUNT);) {
        char name[32];
        std::snprintf(name, sizeof name, WCA_QUEUE_NAME_FORMAT, n);
        // Mode 0600: the records carry settings and passwords, and every thread runs as root.
        mqd_t mq = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        int error = errno;
        wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__, "WCA: create queue: %s = %d", name,
                static_cast<int>(mq));
        if (mq != static_cast<mqd_t>(-1)) {
            // The umask may have taken bits away; the mode is set exactly.
            fchmod(static_cast<int>(mq), 0600);
            wca->queue[n] = mq;
            retries = 0;
            n++;
            continue;
        }
        if (retries < 2) {
            mq_unlink(name);  // a queue left behind by an earlier run
            retries++;
            continue;
        }
        return wca_log(LOG_ERR, error ? error : EIO, __func__, "src/wca", __LINE__,
                       "failed to create wca.queue[%d] = %s, retrying..", n, name);
    }
    return 0;
}

int wca_create_thread(wca_t *wca, uint32_t n)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return wca_log(LOG_ERR, ENOMEM, __func__, "src/wca", __LINE__, "pthread_attr_init failed");
    int error = 0;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        error = wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__,
                        "pthread_attr_setdetachstate failed");
    if (error == 0 && n >= WCA_THREAD_COUNT)
        error = wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__, "unknown start_routine: %d",
                        static_cast<int>(n));
    if (error == 0 && wca->thread[n] != 0)
        error = wca_log(LOG_ERR, EEXIST, __func__, "src/wca", __LINE__, "thread %d : %lu exists",
                        static_cast<int>(n), static_cast<unsigned long>(wca->thread[n]));
    if (error == 0) {
        wca_log(LOG_WARNING, -1, __func__, "src/wca", __LINE__, "creating thread %d",
                static_cast<int>(n));
        const wca_thread_row_t *table = wca->threads ? wca->threads : wca_thread_table;
        const uint32_t q = table[n].queue;
        // Counted before it runs, so that no record meets a window of "not read".
        if (q < WCA_QUEUE_TABLE_SIZE) {
            __atomic_add_fetch(&wca->running[q], 1, __ATOMIC_RELEASE);
            wca->unread_full[q] = 0;
        }
        wca_thread_arg_t *arg = new wca_thread_arg_t{wca, table[n].entry, wca->queue, q, table[n].name};
        int r = pthread_create(&wca->thread[n], &attr, wca_thread_main, arg);
        if (r != 0) {
            delete arg;
            wca->thread[n] = 0;
            if (q < WCA_QUEUE_TABLE_SIZE)
                __atomic_sub_fetch(&wca->running[q], 1, __ATOMIC_RELEASE);
            error = wca_log(LOG_ERR, r, __func__, "src/wca", __LINE__, "pthread_create_failed");
        }
    }
    pthread_attr_destroy(&attr);
    return error;
}

int wca_commands(const message_t *record, wca_t *wca)
{
    switch (record->id) {
    case MSG_CONSOLE_ATTACH:
        wca->console_attached = 1;
        break;
    case MSG_CONSOLE_DETACH:
        wca->console_attached = 0;
        break;
    case MSG_THREAD_RESTART: {
        uint32_t n = static_cast<unsigned char>(record->data[0]);  // empty data reads as 0
        if (record->src >= WCA_READY_COUNT_SIZE || n >= WCA_THREAD_COUNT)
            return wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__,
                           "dropping thread restart from %u for thread %u: out of range",
                           record->src, n);
        wca->thread[n] = 0;
        wca->ready_count[record->src] = 0;
        return wca_create_thread(wca, n);
    }
    case MSG_THREAD_READY:
        if (record->src >= WCA_READY_COUNT_SIZE)
            return wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__,
                           "dropping thread ready from %u: sender out of range", record->src);
        wca_ready(record, wca);
        break;
    default:
        break;
    }
    return 0;
}

void wca_route(const message_t *record, wca_t *wca)
{
    if (record->dst == QUEUE_BROADCAST) {
        for (uint32_t q = wca->console_attached ? QUEUE_CONSOLE : QUEUE_MULTICAST; q <= QUEUE_RELAY; q++)
            wca_deliver(wca, q, record);
    } else if (record->dst == QUEUE_DAEMON) {
        wca_commands(record, wca);
    } else if (record->dst <= WCA_QUEUE_COUNT) {
        wca_deliver(wca, record->dst, record);
    } else {
        wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__,
                "dropping record from %u id %u: no queue %u", record->src, record->id, record->dst);
    }
}

int wca_daemon(int, char **)
{
    // Started in the background by a script, the daemon may inherit SIGINT ignored (or either
    // signal blocked) and would outlive the system around it.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    child_proc_utils_signal_handler_enable();
    wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__, "Starting WCA");
    static wca_t wca;
    std::memset(&wca, 0, sizeof wca);
    int error = wca_create_queues(&wca);
    // The first threads run only on a complete queue table: on descriptors that do not exist
    // the configuration thread could still begin its start sequence before the process ends.
    if (error != 0)
        return error;
    for (uint32_t n : wca_first_threads)
        wca_create_thread(&wca, n);
    message_t record;
    for (;;) {
        if (message_receive(wca.queue[QUEUE_DAEMON], &record) != 0) {
            wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__, "WCA failed to receive message");
            continue;
        }
        wca_route(&record, &wca);
    }
}

// ---- Backup manager ----

static_assert(WCA_BACKUP_WAIT_MS >= CONF_REMOTE_BUDGET_MS + 15000,
              "the backup manager must wait out the daemon's bound on a backup");

int wca_backup_manager_wait(mqd_t from_wca, uint32_t id, message_t *answer, int wait_ms)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(wait_ms);
    for (uint32_t counted = 0; counted < WCA_BACKUP_RECORDS;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        int error = message_timedreceive(from_wca, answer, static_cast<int>(left.count()));
        // A time-out before the deadline means the queue was readable but gave no record: a
        // malformed one was dropped, or another client took it. The wait goes on; the deadline
        // ends it.
        if (error == ETIMEDOUT || error == EINTR)
            continue;
        if (error == 0 && answer->dst == QUEUE_BROADCAST)
            continue;  // call and registration reports reach an attached client too
        if (error == 0 && answer->id == id)
            return 0;
        counted++;
    }
    return wca_log(LOG_ERR, EFAULT, __func__, "src/wca", __LINE__,
                   "Failed to get a response from WCA indicating restore completed");
}

int wca_backup_manager(int argc, char **argv)
{
    if (argc < 3) {
        std::printf("Usage: /WendroCA/wca_backup_manager [backup|restore] FILENAME\n");
        return -1;
    }
    mqd_t from_wca, to_wca;
    int error = console_client_open(&from_wca, &to_wca);
    if (error != 0)
        return error;
    const bool backup = std::strcmp(argv[1], "backup") == 0;
    const bool restore = std::strcmp(argv[1], "restore") == 0;
    if (!backup && !restore) {
        wca_log(LOG_ERR, EINVAL, __func__, "src/wca", __LINE__, "Invalid command format.");
        std::printf("Invalid command. Use '/WendroCA/wca_backup_manager [backup|restore] FILENAME'.\n");
        console_client_close(from_wca, to_wca);
        return EINVAL;
    }
    const uint32_t id = backup ? MSG_CONFIG_BACKUP : MSG_CONFIG_RESTORE;
    // The daemon's working directory is not the caller's: a relative name is made absolute.
    std::string name = argv[2];
    if (!name.empty() && name[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            error = wca_log(LOG_ERR, errno, __func__, "src/wca", __LINE__,
                            "Failed to get the current directory");
        else
            name = std::string(cwd) + "/" + name;
    }
    if (error == 0) {
        error = message_send(to_wca, 5, QUEUE_CONSOLE, QUEUE_CONFIG, id, "%s", name.c_str());
        if (error != 0)
            wca_log(LOG_ERR, error, __func__, "src/wca", __LINE__, "%s",
                    backup ? "Failed to send backup request" : "Failed to send restore request");
    }
    message_t answer;
    if (error == 0)
        error = wca_backup_manager_wait(from_wca, id, &answer, WCA_BACKUP_WAIT_MS);
    if (error == 0) {
        wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__, "%s", answer.data);
        if (std::strncmp(answer.data, "ERR", 3) == 0) {
            wca_log(LOG_ERR, 0, __func__, "src/wca", __LINE__, "%s",
                    backup ? "Backup failed" : "Restore failed");
            error = EFAULT;
        } else {
            wca_log(LOG_WARNING, 0, __func__, "src/wca", __LINE__, "%s",
                    backup ? "Backup completed successfully" : "Restore completed successfully");
        }
    }
    console_client_close(from_wca, to_wca);
    return error;
}

int wca_main(int argc, char **argv)
{
    const char *name = (argc > 0 && argv[0]) ? argv[0] : "";
    if (std::strstr(name, "wca_console"))
        return wca_console(argc, argv);
    if (std::strstr(name, "wca_backup_manager"))
        return wca_backup_manager(argc, argv);
    return wca_daemon(argc, argv);
}
