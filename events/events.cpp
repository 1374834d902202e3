/*
 * The events file.  See events/events.h.
 *
 * The queue holds the events as JSON values; the writer serialises them,
 * so producers pay only for building the value and one short lock hold.
 * The events lock is a leaf lock: nothing else is locked and nothing is
 * logged while it is held.
 */
#include "events/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "log/log_rotate.h"

namespace {

using ojson = nlohmann::ordered_json;

/* A burst of drops gives one count, not an event per round. */
constexpr auto DROP_REPORT_GAP = std::chrono::seconds(1);

std::mutex events_lock;
std::condition_variable events_cond;
std::deque<ojson> events_queue;     /* under events_lock */
bool events_stop;                   /* under events_lock */
std::string events_device, events_mode; /* under events_lock */
bool events_have_device, events_have_mode;
ojson events_instance, events_host; /* set before events_open, then only read */
uint64_t events_seq; /* the writer's: the last number given */

std::atomic<bool> events_on{false};
std::atomic<uint64_t> events_lost_total{0};
std::atomic<uint64_t> events_lost_pending{0};
std::atomic<uint64_t> frames_dropped_pending{0};

/* Written by events_open before the writer starts; then only the writer uses them. */
std::thread events_writer;
std::string events_path;
int64_t events_interval;
int64_t events_last_rotation; /* lives for the whole process, as the log's */

/* Writer only: a failure streak of the events file, reported at its start and end. */
bool events_failing;
uint64_t events_unwritten;

void write_failed(const char *reason, uint64_t count)
{
	if (!events_failing)
		log_put(LOG_ERR, "%s: cannot write %s: %s", "events_writer", events_path.c_str(), reason);
	events_failing = true;
	events_unwritten += count;
}

/*
 * Appends count lines of text to the events file as the log does its
 * lines: rotation by the log's rule, missing directories made, one
 * non-blocking open of a regular file only (a FIFO there must not hold the
 * writer up).  Lines that cannot be written are lost and counted; the log
 * says when that starts and when the file takes lines again.
 */
void write_lines(const std::string &text, uint64_t count)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	const int64_t now = tv.tv_sec;
	if (events_interval + events_last_rotation < now) {
		events_last_rotation = now;
		log_rotate_aside(events_path.c_str(), now);
	}
	char reason[128];
	struct stat st;
	if (stat(events_path.c_str(), &st) != 0) {
		log_make_parents(events_path.c_str());
	} else if (!S_ISREG(st.st_mode)) {
		write_failed("not a regular file", count);
		return;
	}
	int fd = open(events_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
		0644);
	if (fd < 0) {
		write_failed(strerror_r(errno, reason, sizeof reason), count);
		return;
	}
	size_t done = 0;
	int err = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			err = n < 0 ? errno : EIO;
			break;
		}
		done += static_cast<size_t>(n);
	}
	if (err != 0) {
		/* Whole lines only: the part of a line that went in is cut off again. */
		size_t kept = text.rfind('\n', done == 0 ? 0 : done - 1);
		kept = done == 0 || kept == std::string::npos ? 0 : kept + 1;
		off_t size = lseek(fd, 0, SEEK_END);
		if (size >= static_cast<off_t>(done - kept))
			(void)!ftruncate(fd, size - static_cast<off_t>(done - kept));
		uint64_t written = static_cast<uint64_t>(std::count(text.begin(), text.begin() + kept, '\n'));
		write_failed(strerror_r(err, reason, sizeof reason), count - written);
	} else if (events_failing) {
		log_put(LOG_INFO, "%s: writing %s again, %llu events lost", "events_writer",
			events_path.c_str(), static_cast<unsigned long long>(events_unwritten));
		events_failing = false;
		events_unwritten = 0;
	}
	close(fd);
}

bool drops_pending()
{
	return frames_dropped_pending.load() > 0 || events_lost_pending.load() > 0;
}

void writer_main()
{
	auto last_drop_report = std::chrono::steady_clock::now() - DROP_REPORT_GAP;
	for (;;) {
		std::deque<ojson> batch;
		bool stopping;
		{
			/*
			 * No periodic wake-up: the writer sleeps until an event is
			 * queued, or, while drops wait to be counted, until their
			 * report is due.
			 */
			std::unique_lock<std::mutex> g(events_lock);
			auto work = [] { return events_stop || !events_queue.empty(); };
			if (drops_pending())
				events_cond.wait_until(g, last_drop_report + DROP_REPORT_GAP, work);
			else
				events_cond.wait(g, [&] { return work() || drops_pending(); });
			batch.swap(events_queue);
			stopping = events_stop;
		}
		const auto now = std::chrono::steady_clock::now();
		if (stopping || now - last_drop_report >= DROP_REPORT_GAP) {
			const uint64_t frames = frames_dropped_pending.exchange(0);
			const uint64_t lost = events_lost_pending.exchange(0);
			if (frames > 0) {
				ojson e = events_new("frames_dropped");
				e["count"] = frames;
				batch.push_back(std::move(e));
			}
			if (lost > 0) {
				ojson e = events_new("events_dropped");
				e["count"] = lost;
				batch.push_back(std::move(e));
			}
			if (frames > 0 || lost > 0)
				last_drop_report = now;
		}
		if (!batch.empty()) {
			std::string text;
			for (ojson &e : batch) {
				/* Numbered where the lines are made: in file order, never twice. */
				e["seq"] = ++events_seq;
				/* Invalid UTF-8 (a device name, say) is replaced, never thrown. */
				text += e.dump(-1, ' ', false, ojson::error_handler_t::replace);
				text += '\n';
			}
			write_lines(text, batch.size());
		}
		if (stopping)
			return;
	}
}

void put_plain(const char *kind)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	events_put(events_new(kind));
}

/* UTC time of the wall clock reading as "YYYY-MM-DDTHH:MM:SS.mmmZ". */
void events_time_text(char out[32])
{
	struct timespec ts;
	struct tm tm;
	clock_gettime(CLOCK_REALTIME, &ts);
	gmtime_r(&ts.tv_sec, &tm);
	size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(out + n, 32 - n, ".%03dZ", static_cast<int>(ts.tv_nsec / 1000000));
}

} // namespace

int events_open(const char *path, int32_t rotate_interval)
{
	if (path == nullptr || *path == '\0')
		return -EINVAL;
	if (events_on.load() || events_writer.joinable())
		return -EBUSY;
	events_path = path;
	events_failing = false;
	events_unwritten = 0;
	events_interval = rotate_interval < 0 ? 0 : rotate_interval;
	{
		std::lock_guard<std::mutex> g(events_lock);
		events_stop = false;
		events_queue.clear();
	}
	try {
		events_writer = std::thread(writer_main);
	} catch (const std::system_error &e) {
		return -e.code().value();
	}
	events_on.store(true);
	return 0;
}

int events_close(void)
{
	if (!events_writer.joinable())
		return -1;
	events_on.store(false);
	{
		std::lock_guard<std::mutex> g(events_lock);
		events_stop = true;
	}
	events_cond.notify_one();
	events_writer.join();
	std::lock_guard<std::mutex> g(events_lock);
	/* Queued by a producer that saw the file open just before the close. */
	events_queue.clear();
	return 0;
}

bool events_enabled(void)
{
	return events_on.load(std::memory_order_relaxed);
}

nlohmann::ordered_json events_new(const char *kind)
{
	char time_text[32];
	events_time_text(time_text);
	ojson e;
	e["event"] = kind;
	e["seq"] = nullptr; /* the writer's to fill in, in this place */
	e["time"] = time_text;
	e["instance"] = events_instance;
	e["host"] = events_host;
	std::lock_guard<std::mutex> g(events_lock);
	e["device"] = events_have_device ? ojson(events_device) : ojson(nullptr);
	e["mode"] = events_have_mode ? ojson(events_mode) : ojson(nullptr);
	return e;
}

void events_put(nlohmann::ordered_json &&event)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	{
		std::lock_guard<std::mutex> g(events_lock);
		if (events_queue.size() < EVENTS_QUEUE_LIMIT) {
			events_queue.push_back(std::move(event));
		} else {
			events_lost_total.fetch_add(1);
			events_lost_pending.fetch_add(1);
		}
	}
	events_cond.notify_one();
}

uint64_t events_dropped_total(void)
{
	return events_lost_total.load();
}

void events_set_origin(const char *instance, const char *host)
{
	events_instance = instance != nullptr ? ojson(instance) : ojson(nullptr);
	events_host = host != nullptr ? ojson(host) : ojson(nullptr);
}

void events_service_started(const char *version, long pid, nlohmann::ordered_json &&options)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	ojson e = events_new("service_started");
	e["version"] = version != nullptr ? ojson(version) : ojson(nullptr);
	e["pid"] = pid;
	e["options"] = std::move(options);
	events_put(std::move(e));
}

void events_capture_failed(const char *step, const char *reason)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	ojson e = events_new("capture_failed");
	e["step"] = step != nullptr ? ojson(step) : ojson(nullptr);
	e["reason"] = reason != nullptr ? ojson(reason) : ojson(nullptr);
	events_put(std::move(e));
}

void events_set_device(const char *name)
{
	std::lock_guard<std::mutex> g(events_lock);
	events_have_device = name != nullptr;
	events_device = name != nullptr ? name : "";
}

void events_set_mode(const char *name)
{
	std::lock_guard<std::mutex> g(events_lock);
	events_have_mode = name != nullptr;
	events_mode = name != nullptr ? name : "";
}

void events_capture_started(const char *mode)
{
	events_set_mode(mode);
	put_plain("capture_started");
}

void events_mode_change(const char *mode)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	ojson e = events_new("mode_change");
	e["new_mode"] = mode != nullptr ? ojson(mode) : ojson(nullptr);
	events_put(std::move(e));
}

void events_capture_stopped(void)
{
	put_plain("capture_stopped");
}

void events_signal_lost(void)
{
	put_plain("signal_lost");
}

void events_signal_found(void)
{
	put_plain("signal_found");
}

void events_frame_dropped(void)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	/* The first drop of a report wakes the writer; the lock keeps that wake from being missed. */
	if (frames_dropped_pending.fetch_add(1) == 0) {
		std::lock_guard<std::mutex> g(events_lock);
		events_cond.notify_one();
	}
}
