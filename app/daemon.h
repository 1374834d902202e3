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
 * setsid, chdir "/", descriptors 0-2 onto /dev/null; the umask is kept as
 * the caller had it.  Returns 0
 * in the daemon, 1 when a step failed (message on stderr).
 */
int become_daemon(void);

/*
 * Installs the handlers, restarting interrupted system calls, in this
 * order: SIGINT and SIGTERM to the stop handler, which adds one to
 * stop_counter and does nothing else; SIGPIPE to a handler that does
 * nothing, so a write to a closed pipe fails with EPIPE instead; SIGHUP
 * and SIGALRM to the stop handler.
 */
void daemon_install_signals(void);

#endif
