/*
 * The events file.  See events/events.h.
 *
 * The queue holds the events as JSON values; the writer serialises them,
 * so producers pay only for building the value and one short lock hold.
 * The events lock is a leaf lock: nothing else is locked and nothing is
 * logged while it is held.
 */
#include "events/events.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "utils/utils_fs.h"

namespace {

using ojson = nlohmann::ordered_json;

constexpr auto WRITER_ROUND = std::chrono::milliseconds(50);
/* A burst of drops gives one count, not an event per round. */
constexpr auto DROP_REPORT_GAP = std::chrono::seconds(1);

std::mutex events_lock;
std::condition_variable events_cond;
std::deque<ojson> events_queue;     /* under events_lock */
bool events_stop;                   /* under events_lock */
std::string events_device, events_mode; /* under events_lock */
bool events_have_device, events_have_mode;

std::atomic<bool> events_on{false};
std::atomic<uint64_t> events_lost_total{0};
std::atomic<uint64_t> events_lost_pending{0};
std::atomic<uint64_t> frames_dropped_pending{0};

/* Written by events_open before the writer starts; then only the writer uses them. */
std::thread events_writer;
std::string events_path;
int64_t events_interval;
int64_t events_last_rotation; /* lives for the whole process, as the log's */

std::string rotated_name(time_t now)
{
	struct tm tm;
	char suffix[32];
	localtime_r(&now, &tm);
	strftime(suffix, sizeof suffix, "-%Y%m%d_%H%M%S", &tm);
	return events_path + suffix;
}

void write_lines(const std::string &text)
{
	const time_t now = time(nullptr);
	if (events_interval + events_last_rotation < static_cast<int64_t>(now)) {
		/* A missing file is no error; the rotation counts as done either way. */
		rename(events_path.c_str(), rotated_name(now).c_str());
		events_last_rotation = now;
	}
	struct stat st;
	if (stat(events_path.c_str(), &st) != 0) {
		std::string dir = events_path.substr(0, events_path.rfind('/') == std::string::npos
							       ? 0
							       : events_path.rfind('/'));
		if (!dir.empty())
			utils_mkdir_p(dir.data(), 0777);
	}
	FILE *f = fopen(events_path.c_str(), "a");
	if (f == nullptr)
		return; /* lost, as a log line would be; the next round tries again */
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
}

void writer_main()
{
	auto last_drop_report = std::chrono::steady_clock::now() - DROP_REPORT_GAP;
	for (;;) {
		std::deque<ojson> batch;
		bool stopping;
		{
			std::unique_lock<std::mutex> g(events_lock);
			events_cond.wait_for(g, WRITER_ROUND,
					     [] { return events_stop || !events_queue.empty(); });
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
			for (const ojson &e : batch) {
				/* Invalid UTF-8 (a device name, say) is replaced, never thrown. */
				text += e.dump(-1, ' ', false, ojson::error_handler_t::replace);
				text += '\n';
			}
			write_lines(text);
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
	e["time"] = time_text;
	std::lock_guard<std::mutex> g(events_lock);
	e["device"] = events_have_device ? ojson(events_device) : ojson(nullptr);
	e["mode"] = events_have_mode ? ojson(events_mode) : ojson(nullptr);
	return e;
}

void events_put(nlohmann::ordered_json &&event)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	bool queued = false;
	{
		std::lock_guard<std::mutex> g(events_lock);
		if (events_queue.size() < EVENTS_QUEUE_LIMIT) {
			events_queue.push_back(std::move(event));
			queued = true;
		}
	}
	if (queued) {
		events_cond.notify_one();
	} else {
		events_lost_total.fetch_add(1);
		events_lost_pending.fetch_add(1);
	}
}

uint64_t events_dropped_total(void)
{
	return events_lost_total.load();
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
	if (events_on.load(std::memory_order_relaxed))
		frames_dropped_pending.fetch_add(1);
}
