/*
 * The log facility.  A message call formats its line into a buffer on its
 * own stack, takes log_lock only to reserve room for it in the queue, and
 * copies it there after releasing the lock.  The
 * queue is two buffers of LOG_QUEUE_LIMIT entries with a byte arena each:
 * message calls fill one while the writer writes out the other, and the
 * writer swaps them in a single lock hold.  The writer sleeps on a
 * condition variable while the queue is empty; the call that puts the first
 * line into an empty queue wakes it.
 */
#include "log/log.h"
#include "log/log_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

namespace {

/* Line text each queue buffer holds without an allocation per line. */
constexpr size_t arena_size = size_t{2} << 20;
constexpr int close_wait_seconds = 2;
/*
 * Woken, the writer waits this long before it takes the queue, so that the
 * lines of one event (a cue is three) go out in one batch, and a busy
 * producer signals at most once per batch rather than once per line.
 */
constexpr long batch_delay_ns = 50000;

/* count and arena_used are guarded by log_lock. */
struct log_buffer {
	log_entry *entries; /* LOG_QUEUE_LIMIT, zero-filled */
	char *arena;	    /* arena_size bytes */
	int32_t count;
	size_t arena_used;
};


/*
 * Adaptive: a message call holds it only for a few stores, so a caller that
 * finds it taken spins briefly instead of sleeping in the kernel.
 */
pthread_mutex_t log_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_once_t log_conds_once = PTHREAD_ONCE_INIT;
pthread_cond_t log_wake; /* the writer waits on it for lines or the stop */
pthread_cond_t log_done; /* log_close waits on it for the writer's end */

/*
 * Guarded by log_lock.  log_queue is the buffer message calls fill; it is
 * null while logging is not open.  log_active stays valid for the writer
 * until it ends, log_spare is the writer's.
 */
log_buffer *log_queue;
log_buffer *log_active;
log_buffer *log_spare;
bool log_writer_waiting;
bool log_stop;
bool log_writer_running;
bool log_abandoned;	     /* log_close gave up waiting: the writer frees the buffers */
int64_t log_dropped;	     /* lines dropped in the current overflow streak */
int64_t log_in_flight;	     /* lines the writer has taken and not yet written */
std::atomic<uint64_t> log_dropped_all{0}; /* every line dropped, for the metrics */

pthread_t log_writer;

std::atomic<int> log_level{LOG_DEFAULT_LEVEL};
std::atomic<int> log_echo{1};

/* ------------------------------------------------------------ queue */

log_buffer *buffer_new()
{
	auto *b = static_cast<log_buffer *>(calloc(1, sizeof(log_buffer)));
	if (!b)
		return nullptr;
	b->entries = static_cast<log_entry *>(calloc(LOG_QUEUE_LIMIT, sizeof(log_entry)));
	b->arena = static_cast<char *>(malloc(arena_size));
	if (!b->entries || !b->arena) {
		free(b->entries);
		free(b->arena);
		free(b);
		return nullptr;
	}
	return b;
}

/* Empties the buffer, freeing the lines that have heap blocks of their own. */
void buffer_reset(log_buffer *b)
{
	for (int32_t i = 0; i < b->count; i++) {
		if (b->entries[i].heap)
			free(const_cast<char *>(b->entries[i].text));
		b->entries[i].len = 0;
	}
	b->count = 0;
	b->arena_used = 0;
}

void buffer_free(log_buffer *b)
{
	if (!b)
		return;
	buffer_reset(b);
	free(b->entries);
	free(b->arena);
	free(b);
}

/*
 * The one enqueue path of both message calls.  A heap line is the queue's
 * from here on, or freed here.  While logging is not open, or without the
 * lock or memory, the line goes to stderr instead.  The first line of an
 * overflow streak writes the overflow message, after the lock is released.
 */
void enqueue(char *line, size_t len, bool heap)
{
	bool to_stderr = true, overflow = false, wake = false;
	log_buffer *q = nullptr;
	log_entry *e = nullptr;
	char *dest = nullptr;
	bool own_block = false;
	if (pthread_mutex_lock(&log_lock) == 0) {
		q = log_queue;
		if (q && q->count >= LOG_QUEUE_LIMIT) {
			to_stderr = false;
			overflow = log_dropped++ == 0;
			log_dropped_all.fetch_add(1, std::memory_order_relaxed);
		} else if (q) {
			if (!heap && q->arena_used + len <= arena_size) {
				dest = q->arena + q->arena_used;
				q->arena_used += len;
			} else if (!heap) {
				/* The arena is full: a block of the line's own, rarely. */
				dest = static_cast<char *>(malloc(len));
				own_block = true;
			}
			if (heap || dest) {
				e = &q->entries[q->count++];
				to_stderr = false;
				wake = q->count == 1 && log_writer_waiting;
			}
		}
		pthread_mutex_unlock(&log_lock);
	}
	if (e) {
		if (dest)
			memcpy(dest, line, len);
		e->text = heap ? line : dest;
		e->heap = heap || own_block;
		__atomic_store_n(&e->len, static_cast<uint32_t>(len), __ATOMIC_RELEASE);
		heap = false;
	}
	if (wake)
		pthread_cond_signal(&log_wake);
	if (to_stderr)
		log_stderr_line(line, len);
	if (overflow)
		log_stderr_note(LOG_ERR, "%s", LOG_OVERFLOW_MESSAGE);
	if (heap)
		free(line);
}

__attribute__((format(printf, 2, 0))) void put(const log_line_source &src, const char *fmt, va_list ap)
{
	char stack[LOG_STACK_LINE_SIZE];
	va_list again;
	va_copy(again, ap);
	size_t want = 0;
	size_t len = log_build_line(stack, sizeof stack, src, fmt, ap, &want);
	char *heap = want > len ? static_cast<char *>(malloc(want + 1)) : nullptr;
	if (heap) {
		len = log_build_line(heap, want + 1, src, fmt, again, &want);
		enqueue(heap, len, true);
	} else {
		/* Without memory for the whole line, its cut form is better than nothing. */
		enqueue(stack, len, false);
	}
	va_end(again);
}

/*
 * The wait before a batch is taken, yielding the processor meanwhile
 * rather than sleeping: waking from a timer, often on an idle core, would
 * add about as much again to the first line's way to the file.  It is
 * spent once per batch, never while the writer has nothing to do.
 */
void batch_delay()
{
	struct timespec from, now;
	clock_gettime(CLOCK_MONOTONIC, &from);
	do {
		sched_yield();
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while ((now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec) < batch_delay_ns);
}

/*
 * The writer thread's body: sleeps until lines are queued, takes all of
 * them in one lock hold, writes them without the lock; after the stop, one
 * last round takes what is left.
 */
void *log_writer_main(void *)
{
	/*
	 * A file beyond RLIMIT_FSIZE and stderr on a closed pipe are write
	 * errors to report, not signals that end the process.
	 */
	sigset_t quiet;
	sigemptyset(&quiet);
	sigaddset(&quiet, SIGXFSZ);
	sigaddset(&quiet, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &quiet, nullptr);

	pthread_mutex_lock(&log_lock);
	for (;;) {
		bool woken = false;
		while (log_active->count == 0 && !log_stop) {
			log_writer_waiting = true;
			pthread_cond_wait(&log_wake, &log_lock);
			log_writer_waiting = false;
			woken = true;
		}
		if (woken && !log_stop) {
			pthread_mutex_unlock(&log_lock);
			batch_delay();
			pthread_mutex_lock(&log_lock);
		}
		bool last = log_stop;
		if (log_active->count > 0 || log_dropped > 0) {
			log_buffer *batch = log_active;
			log_active = log_spare;
			log_spare = batch;
			if (log_queue)
				log_queue = log_active;
			int64_t dropped = log_dropped;
			log_dropped = 0;
			log_in_flight = batch->count;
			pthread_mutex_unlock(&log_lock);
			/* Copies still under way take nanoseconds, unless their thread was preempted. */
			for (int32_t i = 0; i < batch->count; i++)
				while (__atomic_load_n(&batch->entries[i].len, __ATOMIC_ACQUIRE) == 0)
					sched_yield();

			log_output_batch(batch->entries, batch->count, dropped,
				log_echo.load(std::memory_order_relaxed) != 0);
			buffer_reset(batch);

			pthread_mutex_lock(&log_lock);
			log_in_flight = 0;
		}
		if (last)
			break;
	}
	log_writer_running = false;
	if (log_abandoned) {
		/* log_close has gone: the buffers are the writer's to free. */
		buffer_free(log_active);
		buffer_free(log_spare);
		log_active = log_spare = nullptr;
		log_abandoned = false;
	}
	pthread_cond_broadcast(&log_done);
	pthread_mutex_unlock(&log_lock);
	return nullptr;
}

void init_conds()
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&log_wake, &attr);
	pthread_cond_init(&log_done, &attr);
	pthread_condattr_destroy(&attr);
}

} // namespace

int log_open(const char *file_name, int32_t rotate_interval_seconds)
{
	pthread_once(&log_conds_once, init_conds);
	pthread_mutex_lock(&log_lock);
	bool busy = log_queue != nullptr || log_writer_running;
	pthread_mutex_unlock(&log_lock);
	if (busy)
		return -EBUSY;

	/*
	 * A negative interval would rotate with every line; it is taken as 0,
	 * which rotates at most once a second.
	 */
	log_output_open(file_name, rotate_interval_seconds < 0 ? 0 : rotate_interval_seconds);

	log_buffer *a = buffer_new();
	log_buffer *b = buffer_new();
	if (!a || !b) {
		buffer_free(a);
		buffer_free(b);
		return -ENOMEM;
	}
	pthread_mutex_lock(&log_lock);
	log_queue = log_active = a;
	log_spare = b;
	log_stop = false;
	log_dropped = 0;
	log_in_flight = 0;
	log_writer_running = true;
	pthread_mutex_unlock(&log_lock);

	int err = pthread_create(&log_writer, nullptr, log_writer_main, nullptr);
	if (err != 0) {
		/* Without a writer, lines go back to stderr rather than piling up unwritten. */
		pthread_mutex_lock(&log_lock);
		log_queue = log_active = log_spare = nullptr;
		log_writer_running = false;
		pthread_mutex_unlock(&log_lock);
		buffer_free(a);
		buffer_free(b);
		return -err;
	}
	pthread_setname_np(log_writer, "log_writer");
	return 0;
}

int log_close(void)
{
	pthread_mutex_lock(&log_lock);
	if (!log_queue) {
		pthread_mutex_unlock(&log_lock);
		return -1;
	}
	/* Later message calls go to stderr; the writer takes what is queued once more. */
	log_queue = nullptr;
	log_stop = true;
	pthread_cond_signal(&log_wake);
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += close_wait_seconds;
	int rc = 0;
	while (log_writer_running && rc != ETIMEDOUT)
		rc = pthread_cond_timedwait(&log_done, &log_lock, &deadline);
	if (log_writer_running) {
		/* Stuck in a system call: it is left to finish, and frees the buffers then. */
		long long unwritten = log_in_flight + log_active->count;
		log_abandoned = true;
		pthread_mutex_unlock(&log_lock);
		pthread_detach(log_writer);
		log_stderr_note(LOG_ERR, "log_close: the log writer did not finish within %d s: %lld lines not "
			    "written\n",
			close_wait_seconds, unwritten);
		return -ETIMEDOUT;
	}
	pthread_mutex_unlock(&log_lock);
	pthread_join(log_writer, nullptr);

	if (pthread_mutex_lock(&log_lock) != 0)
		return -2;
	buffer_free(log_active);
	buffer_free(log_spare);
	log_active = log_spare = nullptr;
	pthread_mutex_unlock(&log_lock);
	return 0;
}

int log_put(int kind, const char *fmt, ...)
{
	log_line_source src = {false, kind, {}, nullptr, 0, nullptr};
	gettimeofday(&src.tv, nullptr);
	va_list ap;
	va_start(ap, fmt);
	put(src, fmt, ap);
	va_end(ap);
	return 0;
}

void log_put_at(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
	if (level > log_level.load(std::memory_order_relaxed))
		return;
	log_line_source src = {true, 0, {}, file, line, func};
	gettimeofday(&src.tv, nullptr);
	va_list ap;
	va_start(ap, fmt);
	put(src, fmt, ap);
	va_end(ap);
}

uint64_t log_dropped_total(void)
{
	return log_dropped_all.load(std::memory_order_relaxed);
}

void log_set_level(int level)
{
	log_level.store(level, std::memory_order_relaxed);
}

int log_set_echo(int on)
{
	log_echo.store(on, std::memory_order_relaxed);
	return on;
}
