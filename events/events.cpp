/*
 * The events file: the queue, the pool of records and the writer thread.
 * See events/events.h; a record's lines come from events_lines.cpp.
 *
 * The queue is a list of records.  Producers fill a record from the pool
 * without any lock and hold the events lock only to link it in; the
 * writer takes the whole list in one lock hold, writes it without the
 * lock, and gives the records back to the pool in one more.  The budget
 * counts a record's bytes from its queueing until the writer gives it
 * back, so that the records the writer holds count too.  The events lock
 * is a leaf lock: nothing else is locked and nothing is logged while it is
 * held.
 */
#include "events/events.h"
#include "events/events_internal.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "log/log_rotate.h"

namespace {

using ojson = nlohmann::ordered_json;

/* A burst of drops gives one count, not an event per round. */
constexpr auto DROP_REPORT_GAP = std::chrono::seconds(1);
/* Memory given back by the pool since the last trim before the heap is trimmed. */
constexpr size_t TRIM_AFTER_BYTES = 1024 * 1024;
/*
 * Woken within BUSY_GAP of its last batch, the writer waits BATCH_DELAY
 * before it takes the queue: a busy capture thread then wakes it (a
 * system call on that thread) once per batch of frames rather than once
 * per frame.  Woken after a quiet spell (a cue now and then), it writes at
 * once, before the log's writer, which waits after every wake-up, writes
 * the cue's lines beside the same directory.
 */
constexpr auto BATCH_DELAY = std::chrono::microseconds(50);
constexpr auto BUSY_GAP = std::chrono::milliseconds(1);
/* A line buffer grown beyond this by a burst is given back after its batch. */
constexpr size_t TEXT_KEEP_BYTES = 256 * 1024;

std::mutex events_lock;
std::condition_variable events_cond;
/* Under events_lock. */
events_record *queue_head, *queue_tail;
bool events_stop;
size_t held_bytes;     /* records queued or in the writer's batch */
uint32_t held_count;
events_record *pool;   /* idle records */
size_t pool_bytes;
std::shared_ptr<const events_names> names_now = std::make_shared<const events_names>();

/* Read by every call on every thread: a line of its own, apart from the counters that change. */
alignas(64) std::atomic<bool> events_on{false};
alignas(64) std::atomic<uint64_t> events_lost_total{0};
std::atomic<uint64_t> events_lost_pending{0};
/* Raised by the card's thread for every frame dropped at the capture queue. */
alignas(64) std::atomic<uint64_t> frames_dropped_pending{0};

/* Written by events_open before the writer starts; then only the writer uses them. */
std::thread events_writer;
std::string events_path;
int64_t events_interval;
int64_t events_last_rotation; /* lives for the whole process, as the log's */

/* Writer only: a failure streak of the events file, reported at its start and end. */
bool events_failing;
uint64_t events_unwritten;
std::atomic<size_t> freed_since_trim{0}; /* dropped records are freed by producers */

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
 * writer up), never through a symbolic link at the last component, and one
 * write.  Lines that cannot be written are lost and counted; the log says
 * when that starts and when the file takes lines again.  Returns how many
 * of the count lines are not in the file (the last ones: whole lines stay).
 */
uint64_t write_lines(const std::string &text, uint64_t count)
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
	if (lstat(events_path.c_str(), &st) != 0) {
		log_make_parents(events_path.c_str());
	} else if (S_ISLNK(st.st_mode)) {
		write_failed(LOG_SYMLINK_REASON, count);
		return count;
	} else if (!S_ISREG(st.st_mode)) {
		write_failed("not a regular file", count);
		return count;
	}
	int fd = open(events_path.c_str(),
		O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0644);
	if (fd < 0) {
		/* A link put there since the look. */
		write_failed(errno == ELOOP ? LOG_SYMLINK_REASON : strerror_r(errno, reason, sizeof reason),
			count);
		return count;
	}
	size_t done = 0;
	int err = 0;
	uint64_t unwritten = 0;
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
		unwritten = count - written;
		write_failed(strerror_r(err, reason, sizeof reason), unwritten);
	} else if (events_failing) {
		log_put(LOG_INFO, "%s: writing %s again, %llu events lost", "events_writer",
			events_path.c_str(), static_cast<unsigned long long>(events_unwritten));
		events_failing = false;
		events_unwritten = 0;
	}
	close(fd);
	return unwritten;
}

/* r made ready for a producer: empty, of kind, its storage kept. */
events_record *record_clear(events_record *r, events_record_kind kind)
{
	r->next = nullptr;
	r->kind = kind;
	r->packets.clear();
	r->bytes.clear();
	r->logged = false;
	r->min_pre_roll = 0;
	r->times = events_frame_times{};
	return r;
}

/* A record from the pool, or a new one; null when no memory is left. */
events_record *record_take(events_record_kind kind)
{
	events_record *r;
	{
		std::lock_guard<std::mutex> g(events_lock);
		r = pool;
		if (r != nullptr) {
			pool = r->next;
			pool_bytes -= r->cost;
		}
	}
	if (r == nullptr)
		r = new (std::nothrow) events_record;
	return r != nullptr ? record_clear(r, kind) : nullptr;
}

/*
 * Gives records back: their charge leaves the budget; the pool keeps them
 * up to EVENTS_POOL_KEEP_BYTES, and the rest is freed.  charged: the
 * records were queued (their cost is in held_bytes).  The lock is held
 * twice, briefly, whatever the number of records.
 */
void records_give_back(events_record *list, bool charged)
{
	size_t charge = 0, count = 0;
	for (events_record *r = list; r != nullptr; r = r->next) {
		/* Let go of what the record refers to outside the lock. */
		r->names.reset();
		r->event = nullptr;
		charge += r->cost;
		count++;
		r->cost = events_record_cost(*r);
	}
	size_t room;
	{
		std::lock_guard<std::mutex> g(events_lock);
		if (charged) {
			held_bytes -= charge;
			held_count -= static_cast<uint32_t>(count);
		}
		room = pool_bytes < EVENTS_POOL_KEEP_BYTES ? EVENTS_POOL_KEEP_BYTES - pool_bytes : 0;
	}
	events_record *kept = nullptr, *kept_tail = nullptr, *freed = nullptr;
	size_t kept_bytes = 0, freed_bytes = 0;
	for (events_record *r = list, *next; r != nullptr; r = next) {
		next = r->next;
		if (kept_bytes + r->cost <= room) {
			r->next = kept;
			kept = r;
			if (kept_tail == nullptr)
				kept_tail = r;
			kept_bytes += r->cost;
		} else {
			r->next = freed;
			freed = r;
			freed_bytes += r->cost;
		}
	}
	if (kept != nullptr) {
		std::lock_guard<std::mutex> g(events_lock);
		kept_tail->next = pool;
		pool = kept;
		pool_bytes += kept_bytes;
	}
	while (freed != nullptr) {
		events_record *next = freed->next;
		delete freed;
		freed = next;
	}
	freed_since_trim.fetch_add(freed_bytes);
}

uint64_t frame_events_of(const events_record &r);

/*
 * Queues r with its names of now, unless the budget or the count is
 * used up: then it is dropped, and counted as the events it holds.  With
 * want_next, returns a cleared record for the producer's next use, in the
 * same lock hold: one from the pool, or r itself when it was dropped; null
 * when the pool had none (or without want_next).
 */
events_record *record_put(events_record *r, bool want_next)
{
	const size_t cost = events_record_cost(*r);
	const events_record_kind kind = r->kind;
	bool wake = false, queued = false;
	events_record *next = nullptr;
	{
		std::lock_guard<std::mutex> g(events_lock);
		/* Once the close has begun nothing joins the queue: the writer may have had its last look. */
		if (!events_stop && held_count < EVENTS_QUEUE_LIMIT && held_bytes + cost <= EVENTS_QUEUE_BYTES) {
			r->cost = cost;
			if (r->names == nullptr) /* a held event keeps the names of its making */
				r->names = names_now;
			r->next = nullptr;
			wake = queue_head == nullptr;
			if (queue_tail != nullptr)
				queue_tail->next = r;
			else
				queue_head = r;
			queue_tail = r;
			held_bytes += cost;
			held_count++;
			queued = true;
			if (want_next && pool != nullptr) {
				next = pool;
				pool = next->next;
				pool_bytes -= next->cost;
			}
		}
	}
	/* The writer waits only on an empty queue: one wake-up per batch. */
	if (wake)
		events_cond.notify_one();
	if (!queued) {
		const uint64_t events = kind == EVENTS_RECORD_PLAIN ? 1 : frame_events_of(*r);
		events_lost_total.fetch_add(events);
		events_lost_pending.fetch_add(events);
		r->next = nullptr;
		if (want_next) {
			next = r;
		} else {
			r->cost = 0;
			records_give_back(r, false);
		}
	}
	return next != nullptr ? record_clear(next, kind) : nullptr;
}

uint64_t record_events(const events_record &r)
{
	if (r.kind == EVENTS_RECORD_PLAIN)
		return 1;
	std::vector<scte104_packet> pieces;
	for (const events_packet &p : r.packets)
		pieces.push_back(scte104_packet{r.bytes.data() + p.offset, p.size});
	return scte104_message_count(pieces.data(), static_cast<uint32_t>(pieces.size()));
}

/* The same count on the capture thread, without the vector: at most a frame's packets on the stack. */
uint64_t frame_events_of(const events_record &r)
{
	constexpr size_t on_stack = 64;
	if (r.packets.size() > on_stack)
		return record_events(r);
	scte104_packet pieces[on_stack];
	for (size_t i = 0; i < r.packets.size(); i++)
		pieces[i] = scte104_packet{r.bytes.data() + r.packets[i].offset, r.packets[i].size};
	return scte104_message_count(pieces, static_cast<uint32_t>(r.packets.size()));
}

bool drops_pending()
{
	return frames_dropped_pending.load() > 0 || events_lost_pending.load() > 0;
}

void clock_now(struct timespec *t)
{
	clock_gettime(CLOCK_REALTIME, t);
}

/* A drop report of the writer's own, as a producer would have queued it. */
void drop_report(const char *kind, uint64_t count, const std::shared_ptr<const events_names> &names,
	events_scratch &scratch, std::string &text, uint64_t &lines)
{
	events_record r;
	r.kind = EVENTS_RECORD_PLAIN;
	clock_now(&r.times.wall);
	r.names = names;
	r.event = events_new(kind);
	r.event["count"] = count;
	lines += events_record_lines(r, scratch, text);
}

void writer_main()
{
	/* A file size limit or a closed pipe is a write failure to report, not the end of the service. */
	sigset_t quiet;
	sigemptyset(&quiet);
	sigaddset(&quiet, SIGXFSZ);
	sigaddset(&quiet, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &quiet, nullptr);
	/* The batch delay as asked, without the kernel's default slack of as much again. */
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

	auto last_drop_report = std::chrono::steady_clock::now() - DROP_REPORT_GAP;
	auto last_batch = last_drop_report;
	events_scratch scratch;
	events_seq_restart();
	std::string text;
	for (;;) {
		events_record *batch;
		bool stopping;
		std::shared_ptr<const events_names> names;
		{
			/*
			 * No periodic wake-up: the writer sleeps until a record is
			 * queued, or, while drops wait to be counted, until their
			 * report is due.
			 */
			std::unique_lock<std::mutex> g(events_lock);
			auto work = [] { return events_stop || queue_head != nullptr; };
			const bool idle = !work();
			if (drops_pending())
				events_cond.wait_until(g, last_drop_report + DROP_REPORT_GAP, work);
			else
				events_cond.wait(g, [&] { return work() || drops_pending(); });
			if (idle && !events_stop && queue_head != nullptr &&
			    std::chrono::steady_clock::now() - last_batch < BUSY_GAP) {
				g.unlock();
				std::this_thread::sleep_for(BATCH_DELAY);
				g.lock();
			}
			batch = queue_head;
			queue_head = queue_tail = nullptr;
			stopping = events_stop;
			names = names_now;
		}
		uint64_t lines = 0;
		text.clear();
		for (events_record *r = batch; r != nullptr; r = r->next) {
			try {
				lines += events_record_lines(*r, scratch, text);
			} catch (const std::exception &) {
				write_failed("out of memory", record_events(*r));
			}
			/* Whole lines, in writes of about EVENTS_WRITE_CHUNK. */
			if (text.size() >= EVENTS_WRITE_CHUNK) {
				events_seq_unwind(write_lines(text, lines), scratch);
				text.clear();
				lines = 0;
			}
		}
		const auto now = std::chrono::steady_clock::now();
		if (stopping || now - last_drop_report >= DROP_REPORT_GAP) {
			const uint64_t frames = frames_dropped_pending.exchange(0);
			const uint64_t lost = events_lost_pending.exchange(0);
			if (frames > 0)
				drop_report("frames_dropped", frames, names, scratch, text, lines);
			if (lost > 0)
				drop_report("events_dropped", lost, names, scratch, text, lines);
			if (frames > 0 || lost > 0)
				last_drop_report = now;
		}
		if (lines > 0)
			events_seq_unwind(write_lines(text, lines), scratch);
		records_give_back(batch, true);
		/* After a burst, the memory goes back. */
		if (text.capacity() > TEXT_KEEP_BYTES) {
			freed_since_trim.fetch_add(text.capacity());
			std::string().swap(text);
		}
		if (freed_since_trim.load() >= TRIM_AFTER_BYTES) {
			freed_since_trim.store(0);
			malloc_trim(0);
		}
		last_batch = std::chrono::steady_clock::now();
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
	}
	try {
		events_writer = std::thread(writer_main);
	} catch (const std::system_error &e) {
		return -e.code().value();
	}
	pthread_setname_np(events_writer.native_handle(), "events_writer");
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

	/* Nothing is queued once the stop is set; a record the writer had no look at would be lost. */
	events_record *left;
	{
		std::lock_guard<std::mutex> g(events_lock);
		left = queue_head;
		queue_head = queue_tail = nullptr;
	}
	uint64_t lost = events_unwritten + events_lost_pending.exchange(0);
	for (events_record *r = left; r != nullptr; r = r->next)
		lost += record_events(*r);
	records_give_back(left, true);
	frames_dropped_pending.store(0);
	if (lost > 0)
		log_put(LOG_ERR, "%s: closing %s, %llu events lost", "events_writer", events_path.c_str(),
			static_cast<unsigned long long>(lost));
	events_failing = false;
	events_unwritten = 0;

	/* The pool's memory goes back while no file is open. */
	events_record *idle;
	{
		std::lock_guard<std::mutex> g(events_lock);
		idle = pool;
		pool = nullptr;
		pool_bytes = 0;
	}
	while (idle != nullptr) {
		events_record *next = idle->next;
		delete idle;
		idle = next;
	}
	malloc_trim(0);
	freed_since_trim.store(0);
	return 0;
}

bool events_enabled(void)
{
	return events_on.load(std::memory_order_relaxed);
}

nlohmann::ordered_json events_new(const char *kind)
{
	ojson e;
	e["event"] = kind;
	return e;
}

void events_put(nlohmann::ordered_json &&event)
{
	if (!events_on.load(std::memory_order_relaxed))
		return;
	events_record *r = record_take(EVENTS_RECORD_PLAIN);
	if (r == nullptr) {
		events_lost_total.fetch_add(1);
		events_lost_pending.fetch_add(1);
		return;
	}
	clock_now(&r->times.wall);
	r->event = std::move(event);
	record_put(r, false);
}

events_held *events_hold(nlohmann::ordered_json &&event)
{
	if (!events_on.load(std::memory_order_relaxed))
		return nullptr;
	events_record *r = record_take(EVENTS_RECORD_PLAIN);
	if (r == nullptr) {
		events_lost_total.fetch_add(1);
		events_lost_pending.fetch_add(1);
		return nullptr;
	}
	clock_now(&r->times.wall);
	r->event = std::move(event);
	{
		std::lock_guard<std::mutex> g(events_lock);
		r->names = names_now;
	}
	/* An opaque handle: the record itself. */
	return reinterpret_cast<events_held *>(r);
}

void events_release(events_held *h, const nlohmann::ordered_json &more)
{
	if (h == nullptr)
		return;
	events_record *r = reinterpret_cast<events_record *>(h);
	if (more.is_object())
		for (auto it = more.begin(); it != more.end(); ++it)
			r->event[it.key()] = it.value();
	if (!events_on.load(std::memory_order_relaxed)) {
		r->cost = 0;
		records_give_back(r, false);
		return;
	}
	record_put(r, false);
}

uint64_t events_dropped_total(void)
{
	return events_lost_total.load();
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
	auto n = std::make_shared<events_names>(*names_now);
	n->have_device = name != nullptr;
	n->device = name != nullptr ? name : "";
	names_now = std::move(n);
}

void events_set_mode(const char *name)
{
	std::lock_guard<std::mutex> g(events_lock);
	auto n = std::make_shared<events_names>(*names_now);
	n->have_mode = name != nullptr;
	n->mode = name != nullptr ? name : "";
	names_now = std::move(n);
}

void events_capture_stopped(void)
{
	put_plain("capture_stopped");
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

events_frame *events_frame_take(void)
{
	if (!events_on.load(std::memory_order_relaxed))
		return nullptr;
	return record_take(EVENTS_RECORD_FRAME);
}

void events_frame_add(events_frame *f, uint16_t line, const uint8_t *data, uint32_t size)
{
	if (f == nullptr)
		return;
	const uint32_t offset = static_cast<uint32_t>(f->bytes.size());
	if (size > 0)
		f->bytes.insert(f->bytes.end(), data, data + size);
	f->packets.push_back(events_packet{line, offset, size});
}

events_frame *events_frame_put(events_frame *f)
{
	if (f == nullptr)
		return nullptr;
	events_record *r = static_cast<events_record *>(f);
	r->kind = EVENTS_RECORD_FRAME;
	if (!events_on.load(std::memory_order_relaxed) || r->packets.empty()) {
		r->next = nullptr;
		r->cost = 0;
		records_give_back(r, false);
		return nullptr;
	}
	return record_put(r, true);
}
