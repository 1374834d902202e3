/*
 * Daemon mode and the stop signals.  See app/daemon.h.
 */
#include "app/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

/* A handler may touch it on any thread only if no lock hides inside. */
static_assert(std::atomic<int32_t>::is_always_lock_free, "stop_counter must be lock-free");

std::atomic<int32_t> stop_counter{0};

int become_daemon(void)
{
	pid_t pid = fork();

	if (pid < 0) {
		fprintf(stderr, "ERROR: 'fork' failed with code %d\n", static_cast<int>(pid));
		return 1;
	}
	if (pid > 0)
		exit(0);

	/*
	 * The umask it was started with stays: the files it creates get at
	 * most 0644 (directories 0755), further restricted by the operator's.
	 */
	pid_t sid = setsid();
	if (sid < 0) {
		/* 'setid' (for setsid) is kept as operators know the message. */
		fprintf(stderr, "ERROR: 'setid' failed with code %d\n", static_cast<int>(sid));
		return 1;
	}
	int rc = chdir("/");
	if (rc < 0) {
		fprintf(stderr,
			"ERROR: Unable to change root directory. 'chdir' failed with code %d\n", rc);
		return 1;
	}
	int fd = open("/dev/null", O_RDWR);
	dup2(fd, STDIN_FILENO);
	dup2(fd, STDOUT_FILENO);
	dup2(fd, STDERR_FILENO);
	/* When 0, 1 or 2 were closed, open() hands out one of them: keep it. */
	if (fd > STDERR_FILENO)
		close(fd);
	return 0;
}

/* Adds one to stop_counter; nothing else. */
static void on_stop_signal(int signo)
{
	(void)signo;
	stop_counter.fetch_add(1);
}

/* Does nothing: a write to a closed pipe then fails with EPIPE instead. */
static void on_ignored_signal(int signo)
{
	(void)signo;
}

static void install(int signo, void (*handler)(int))
{
	struct sigaction sa = {};

	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	/* Handlers stay installed and interrupted system calls resume. */
	sa.sa_flags = SA_RESTART;
	sigaction(signo, &sa, nullptr);
}

void daemon_install_signals(void)
{
	install(SIGINT, on_stop_signal);
	install(SIGTERM, on_stop_signal);
	install(SIGPIPE, on_ignored_signal);
	install(SIGHUP, on_stop_signal);
	install(SIGALRM, on_stop_signal);
}
