/*
 * Holds one thread of the test's own process where it stands, as a stalled
 * disk would hold a writer: the thread, found by its name, is sent SIGUSR1
 * and waits in the handler until released.  Only the named thread stops;
 * its locks stay as they were (a writer waiting for work holds none).
 */
#ifndef TARNWICK_TESTS_SUPPORT_THREAD_HOLD_H
#define TARNWICK_TESTS_SUPPORT_THREAD_HOLD_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

/* The id of this process's thread named name (its comm), or -1. */
inline pid_t support_thread_id(const char *name)
{
	DIR *d = opendir("/proc/self/task");
	if (d == nullptr)
		return -1;
	pid_t found = -1;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string got;
		std::getline(comm, got);
		if (got == name)
			found = static_cast<pid_t>(std::stol(e->d_name));
	}
	closedir(d);
	return found;
}

/* The write calls counted in the /proc io file at path ("syscw:"), or 0. */
inline uint64_t support_io_writes(const std::string &path)
{
	std::ifstream io(path);
	std::string key;
	uint64_t value = 0;
	while (io >> key >> value)
		if (key == "syscw:")
			return value;
	return 0;
}

/* Write calls the thread tid has made so far. */
inline uint64_t support_thread_writes(pid_t tid)
{
	return support_io_writes("/proc/self/task/" + std::to_string(tid) + "/io");
}

/* Write calls the whole process has made so far. */
inline uint64_t support_process_writes(void)
{
	return support_io_writes("/proc/self/io");
}

class support_thread_hold {
public:
	/* Holds the thread named name; held() says whether it is held. */
	explicit support_thread_hold(const char *name)
	{
		pid_t tid = support_thread_id(name);
		if (tid <= 0)
			return;
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = handler;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR1, &sa, nullptr);
		state().store(0);
		if (syscall(SYS_tgkill, getpid(), tid, SIGUSR1) != 0)
			return;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (state().load() != 1 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		is_held = state().load() == 1;
	}
	~support_thread_hold() { release(); }
	support_thread_hold(const support_thread_hold &) = delete;
	support_thread_hold &operator=(const support_thread_hold &) = delete;

	bool held() const { return is_held; }

	/* Lets the thread go on; returns once it has left the handler. */
	void release()
	{
		if (!is_held)
			return;
		state().store(2);
		while (state().load() != 3)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		is_held = false;
	}

private:
	bool is_held = false;

	static std::atomic<int> &state()
	{
		static std::atomic<int> s{0};
		return s;
	}

	static void handler(int)
	{
		const int saved = errno;
		state().store(1);
		struct timespec ms = {0, 1000000};
		while (state().load() != 2)
			nanosleep(&ms, nullptr);
		state().store(3);
		errno = saved;
	}

};

#endif
