// Child processes of wca: counting running copies of a program by its command line under
// /proc, starting a program as a child, signalling it, and reaping ended children on SIGCHLD.
// The SIGCHLD handler only reaps and hands (pid, status) to a pipe; a small logging thread
// of this module writes the lines to syslog from ordinary thread context.
#pragma once

#include <sys/types.h>

// Finds running processes owned by this process's effective uid whose first command-line
// argument begins with path (a longer name with the same beginning matches; a process started
// by a relative name does not). With count given, adds 1 per process found and, with pids
// given, appends each pid to *pids (malloc'd on the first pid, grown by one per further pid;
// the caller frees it); 0 when at least one was found, -1 when none. Without count, stops at
// the first process found: 0, or -1. 22 for a null path; the errno when /proc cannot be opened
// or the pid array cannot be grown.
int child_proc_utils_count_prog_running(const char *path, int *count, int **pids);

// Starts path as a child with the argument list {path}; returns the pid (> 0). -22 for a null
// path or n below 1, -9 when path is not an executable regular file, minus the errno when the
// process cannot be created. A child whose program cannot be executed ends with status 255.
int child_proc_utils_start_child(const char *path, int n);

// Sends sig to pid: 22 unless both are above 0, the errno when it cannot be sent, else 0.
int child_proc_utils_send_signal(pid_t pid, int sig);

// Sends SIGABRT to the child and reaps it, allowing wait_ms milliseconds: 22 for a pid below
// 1, else the result of the signal or the errno of a failed second reap (a child the SIGCHLD
// handler reaped first counts as reaped: 0).
int child_proc_utils_kill_and_reap_child(pid_t pid, int wait_ms);

// Installs child_handler for SIGCHLD (and reaps any child that ended while it was off).
// 0 or an errno value.
int child_proc_utils_signal_handler_enable();

// Restores the default SIGCHLD handling, so that a caller's own wait gets its child's status.
int child_proc_utils_signal_handler_disable();

// Runs argv[0] with the argument vector argv (never through a shell) and waits for it with the
// SIGCHLD handler switched off, so that this wait and not the handler gets the child's status;
// then switches the handler on again, which reaps whatever else ended meanwhile. One such run
// at a time in the process: two callers' switches can never let the handler take the other's
// child. *status gets the wait status; a child that cannot execute the program ends with exit
// status 127. 0, 22 for a missing argument, or the errno of a failed fork or wait. Bounded by
// CHILD_PROC_RUN_MAX_MS (see the bounded form).
int child_proc_utils_run_and_wait(const char *const argv[], int *status);

enum : int { CHILD_PROC_RUN_MAX_MS = 30000 };

// The same with a bound of ms milliseconds on the whole call: the wait for another run to end
// and the run itself. A child still running at the bound is killed (SIGKILL) and reaped, and
// the result is 110; 110 also when another run held the switch until the bound.
int child_proc_utils_run_and_wait_bounded(const char *const argv[], int *status, int ms);

// The SIGCHLD handler: reaps every ended or stopped child without blocking; each is logged at
// level 4 (file "src/child_proc_utils") as "PID %d exited normally.  Exit number:  %d\n",
// "PID %d was stopped by %d\n" or "PID %d exited due to signal %d\n.".
void child_handler(int sig);
