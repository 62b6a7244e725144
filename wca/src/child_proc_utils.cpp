// Child processes of wca: /proc scan by command line, fork/execv start, signals, SIGCHLD reaping.
#include "child_proc_utils.h"

#include "logging.h"
#include "utilities.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// One reaped child as the handler hands it to the logging thread. A write of this size to a
// pipe is atomic and async-signal-safe.
struct reaped_child_t {
    int pid;
    int status;
};

int reap_pipe[2] = {-1, -1};
// Serialises the runs that switch the handler off to wait for their own child.
pthread_mutex_t run_and_wait_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t reap_once = PTHREAD_ONCE_INIT;

void *child_proc_utils_log_reaped(void *)
{
    reaped_child_t r;
    for (;;) {
        ssize_t n = read(reap_pipe[0], &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof r))
            return nullptr;
        if (WIFEXITED(r.status))
            wca_log(LOG_WARNING, 0, __func__, "src/child_proc_utils", __LINE__,
                    "PID %d exited normally.  Exit number:  %d\n", r.pid, WEXITSTATUS(r.status));
        else if (WIFSTOPPED(r.status))
            wca_log(LOG_WARNING, 0, __func__, "src/child_proc_utils", __LINE__,
                    "PID %d was stopped by %d\n", r.pid, WSTOPSIG(r.status));
        else if (WIFSIGNALED(r.status))
            wca_log(LOG_WARNING, 0, __func__, "src/child_proc_utils", __LINE__,
                    "PID %d exited due to signal %d\n.", r.pid, WTERMSIG(r.status));
    }
}

void child_proc_utils_start_logger()
{
    if (pipe2(reap_pipe, O_CLOEXEC) != 0) {
        reap_pipe[0] = reap_pipe[1] = -1;
        return;
    }
    // The handler must never block: a full pipe loses a line, never a reap.
    fcntl(reap_pipe[1], F_SETFL, fcntl(reap_pipe[1], F_GETFL) | O_NONBLOCK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The logger must not take SIGCHLD itself while it sits in read; any other thread may.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_t thread;
    if (pthread_create(&thread, &attr, child_proc_utils_log_reaped, nullptr) != 0)
        wca_log(LOG_ERR, EAGAIN, __func__, "src/child_proc_utils", __LINE__,
                "cannot start the logger of reaped children");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
}

// Owner check of a /proc entry: only processes of our own effective uid count as copies.
bool child_proc_utils_owned(int dirfd, const char *name)
{
    struct stat st;
    return fstatat(dirfd, name, &st, 0) == 0 && st.st_uid == geteuid();
}

// First argument of /proc/<name>/cmdline into buf (at most 523 bytes); false when unreadable
// or empty.
bool child_proc_utils_first_arg(int dirfd, const char *name, char *buf, size_t size)
{
    std::string file = std::string(name) + "/cmdline";
    int fd = openat(dirfd, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return buf[0] != '\0';
}

} // namespace

void child_handler(int)
{
    int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG | WUNTRACED);
        if (pid <= 0)
            break;
        if (reap_pipe[1] >= 0) {
            reaped_child_t r = {pid, status};
            ssize_t ignored = write(reap_pipe[1], &r, sizeof r);
            (void)ignored;
        }
    }
    errno = saved;
}

int child_proc_utils_signal_handler_enable()
{
    pthread_once(&reap_once, child_proc_utils_start_logger);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = child_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        return wca_log(LOG_ERR, errno, __func__, "src/child_proc_utils", __LINE__,
                       "cannot install the SIGCHLD handler");
    // Children that ended while the handler was off are still zombies: reap them now.
    child_handler(SIGCHLD);
    return 0;
}

int child_proc_utils_signal_handler_disable()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        return wca_log(LOG_ERR, errno, __func__, "src/child_proc_utils", __LINE__,
                       "cannot restore SIGCHLD handling");
    return 0;
}

int child_proc_utils_count_prog_running(const char *path, int *count, int **pids)
{
    if (!path)
        return EINVAL;
    DIR *proc = opendir("/proc");
    if (!proc)
        return errno ? errno : EIO;
    size_t path_len = std::strlen(path);
    int found = 0;
    int error = 0;
    int have = 0;  // entries in *pids appended by this call
    if (count && pids && *pids) {
        // The array grows from the caller's count: it holds one entry per process counted.
        have = *count;
    }
    struct dirent *entry;
    while (error == 0 && (entry = readdir(proc)) != nullptr) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        if (isInteger(entry->d_name, 256) != 0)
            continue;
        char first[524];
        if (!child_proc_utils_first_arg(dirfd(proc), entry->d_name, first, sizeof first))
            continue;
        if (std::strncmp(first, path, path_len) != 0)
            continue;
        if (!child_proc_utils_owned(dirfd(proc), entry->d_name))
            continue;
        found++;
        if (!count)
            break;
        (*count)++;
        if (pids) {
            int *grown = static_cast<int *>(std::realloc(*pids, sizeof(int) * (have + 1)));
            if (!grown) {
                error = ENOMEM;
                break;
            }
            grown[have++] = std::atoi(entry->d_name);
            *pids = grown;
        }
    }
    closedir(proc);
    if (error != 0)
        return error;
    return found > 0 ? 0 : -1;
}

// In a new child, before exec: the daemon ignores SIGPIPE (its sockets report EPIPE instead) and
// its threads may block signals; a started program gets the default dispositions and mask back.
static void child_reset_signals()
{
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int child_proc_utils_start_child(const char *path, int n)
{
    if (!path || n < 1)
        return -EINVAL;
    struct stat st;
    if (access(path, X_OK) != 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -EBADF;
    pid_t pid = fork();
    if (pid < 0)
        return -(errno ? errno : EAGAIN);
    if (pid == 0) {
        char *argv[] = {const_cast<char *>(path), nullptr};
        child_reset_signals();
        execv(path, argv);
        _exit(255);
    }
    return pid;
}

int child_proc_utils_send_signal(pid_t pid, int sig)
{
    if (pid <= 0 || sig <= 0)
        return EINVAL;
    if (kill(pid, sig) != 0)
        return errno;
    return 0;
}

int child_proc_utils_kill_and_reap_child(pid_t pid, int wait_ms)
{
    if (pid < 1)
        return EINVAL;
    int error = child_proc_utils_send_signal(pid, SIGABRT);
    if (error != 0)
        return error;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return 0;
    if (wait_ms > 0) {
        struct timespec t = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    r = waitpid(pid, &status, WNOHANG);
    // ECHILD: the daemon's SIGCHLD handler reaped it first, which is just as good.
    if (r < 0 && errno != ECHILD)
        return errno;
    return 0;
}

namespace {

timespec child_deadline(int ms)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);  // pthread_mutex_timedlock counts on this clock
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int64_t child_now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for pid until the deadline; then kills it (SIGKILL) and reaps it: 0 or ETIMEDOUT, or
// the errno of a failed wait.
int child_wait_until(pid_t pid, int *status, int64_t deadline_ms)
{
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 0;
        if (r < 0 && errno != EINTR)
            return errno;
        if (child_now_ms() >= deadline_ms)
            break;
        struct timespec pause = {0, 5000000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return ETIMEDOUT;
}

} // namespace

int child_proc_utils_run_and_wait(const char *const argv[], int *status)
{
    return child_proc_utils_run_and_wait_bounded(argv, status, CHILD_PROC_RUN_MAX_MS);
}

int child_proc_utils_run_and_wait_bounded(const char *const argv[], int *status, int ms)
{
    if (!argv || !argv[0] || !status || ms <= 0)
        return EINVAL;
    const int64_t deadline_ms = child_now_ms() + ms;
    // Another run may hold the switch; it is bounded too, but this caller waits no longer
    // than its own bound for it.
    timespec until = child_deadline(ms);
    int locked = pthread_mutex_timedlock(&run_and_wait_lock, &until);
    if (locked != 0)
        return wca_log(LOG_ERR, locked, __func__, "src/child_proc_utils", __LINE__,
                       "%s not run: another program's run did not end in time", argv[0]);
    int error = child_proc_utils_signal_handler_disable();
    pid_t pid = -1;
    if (error == 0) {
        pid = fork();
        if (pid < 0)
            error = errno ? errno : EAGAIN;
    }
    if (pid == 0) {
        child_reset_signals();
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    if (pid > 0) {
        error = child_wait_until(pid, status, deadline_ms);
        if (error == ETIMEDOUT)
            wca_log(LOG_ERR, error, __func__, "src/child_proc_utils", __LINE__,
                    "%s did not end within %d ms and was killed", argv[0], ms);
    }
    // Switched on again whatever happened; this also reaps children that ended meanwhile.
    child_proc_utils_signal_handler_enable();
    pthread_mutex_unlock(&run_and_wait_lock);
    return error;
}
