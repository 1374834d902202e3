/*
 * Daemon mode and the stop signals.
 */
#ifndef TARNWICK_APP_DAEMON_H
#define TARNWICK_APP_DAEMON_H

#include <atomic>
#include <cstdint>

/* Count of stop signals received; any non-zero value means stop.  Never reset. */
extern std::atomic<int32_t> stop_counter;

/*
 * Detaches from the terminal: fork (the parent exits 0 inside the call),
 * umask 0, setsid, chdir "/", descriptors 0-2 onto /dev/null.  Returns 0
 * in the daemon, 1 when a step failed (message on stderr).
 */
int become_daemon(void);

/* Adds one to stop_counter; nothing else. */
void on_stop_signal(int signo);

/* Does nothing: a write to a closed pipe then fails with EPIPE instead. */
void on_ignored_signal(int signo);

/*
 * Installs the handlers, restarting interrupted system calls: SIGINT,
 * SIGTERM to on_stop_signal, SIGPIPE to on_ignored_signal, SIGHUP, SIGALRM
 * to on_stop_signal, in this order.
 */
void daemon_install_signals(void);

#endif
