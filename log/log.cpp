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

#include "utils/utils_str.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t name_size = 4096;
/* "-%Y%m%d_%H%M%S" expands to 16 characters. */
constexpr size_t rotation_suffix_len = 16;
/* A message call formats into this much stack; longer lines go to the heap. */
constexpr size_t stack_line_size = 1024;
/* Line text each queue buffer holds without an allocation per line. */
constexpr size_t arena_size = size_t{2} << 20;
constexpr int close_wait_seconds = 2;
/*
 * Woken, the writer waits this long before it takes the queue, so that the
 * lines of one event (a cue is three) go out in one batch, and a busy
 * producer signals at most once per batch rather than once per line.
 */
constexpr long batch_delay_ns = 50000;
/* Clashing rotated names tried before the file is left in place. */
constexpr int rotation_counter_max = 1000;

/*
 * A message call reserves its entry and arena bytes under log_lock and
 * fills them in after it, so the lock is held for a few stores only; len,
 * stored last (release), is 0 until the entry is filled in.
 */
struct log_entry {
	const char *text;
	uint32_t len;
	bool heap; /* text is a heap block of its own */
};

/* count and arena_used are guarded by log_lock. */
struct log_buffer {
	log_entry *entries; /* LOG_QUEUE_LIMIT, zero-filled */
	char *arena;	    /* arena_size bytes */
	int32_t count;
	size_t arena_used;
};

char log_file_name[name_size];
int64_t log_rotate_interval;
/* Lives for the process: a second log_open does not rotate again at once. */
int64_t log_last_rotation = 0;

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

pthread_t log_writer;

std::atomic<int> log_level{LOG_DEFAULT_LEVEL};
std::atomic<int> log_echo{1};

/* ------------------------------------------------------------ stderr */

/*
 * Writes to fd 2 without ever blocking for long: a regular file takes
 * everything; a socket gets MSG_DONTWAIT; anything else (pipe, terminal,
 * device) gets pieces of at most PIPE_BUF bytes, each after a poll without
 * a timeout, since such a write goes in whole once the descriptor is
 * writable.  The descriptor's flags are left alone: other processes share
 * it.  A piece cut off in the middle of a line gets up to 100 ms to be
 * finished.  Returns the number of bytes written.
 */
size_t stderr_write(const char *s, size_t len)
{
	struct stat st;
	if (fstat(2, &st) != 0)
		return 0;
	size_t done = 0;
	bool regular = S_ISREG(st.st_mode);
	bool sock = S_ISSOCK(st.st_mode);
	while (done < len) {
		size_t piece = len - done;
		if (!regular && !sock && piece > PIPE_BUF)
			piece = PIPE_BUF;
		bool mid_line = done > 0 && s[done - 1] != '\n';
		if (!regular) {
			struct pollfd p = {2, POLLOUT, 0};
			int r;
			do
				r = poll(&p, 1, mid_line ? 100 : 0);
			while (r < 0 && errno == EINTR);
			if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
				break;
		}
		ssize_t n;
		if (sock)
			n = send(2, s + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
		else
			n = write(2, s + done, piece);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

__attribute__((format(printf, 1, 2))) void stderr_note(const char *fmt, ...)
{
	char buf[name_size + 256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n > 0)
		stderr_write(buf, strnlen(buf, sizeof buf - 1));
}

/* ------------------------------------------------------------ lines */

char kind_prefix(int kind)
{
	switch (kind) {
	case LOG_ERR:
		return '!';
	case LOG_DBG:
		return '?';
	default:
		return ' ';
	}
}

/* "[%Y-%m-%d %H:%M:%S" of one second, formatted once per second and thread. */
struct date_text {
	time_t sec = -1;
	size_t len = 0;
	char text[64];
};
thread_local date_text log_date;

const date_text &date_of(time_t sec)
{
	date_text &d = log_date;
	if (d.sec != sec) {
		struct tm tm;
		localtime_r(&sec, &tm);
		d.len = strftime(d.text, sizeof d.text, "[%Y-%m-%d %H:%M:%S", &tm);
		if (d.len == 0)
			d.text[0] = '\0';
		d.sec = sec;
	}
	return d;
}

struct line_source {
	bool located;
	int kind;
	struct timeval tv;
	const char *file;
	int line;
	const char *func;
};

/*
 * Builds the line in buf (cap bytes, at least 64) and returns its length,
 * newline included.  *want receives the length it has without the bound of
 * cap: greater than the result when cap cut it.  The typed line is cut at
 * LOG_TYPED_LINE_MAX characters, newline included; the located line's text
 * at LOG_LOCATED_TEXT_MAX.  A message with an embedded NUL ends there.
 */
__attribute__((format(printf, 4, 0))) size_t build_line(char *buf, size_t cap,
	const line_source &src, const char *fmt, va_list ap, size_t *want)
{
	const date_text &date = date_of(src.tv.tv_sec);
	const int ms = static_cast<int>(src.tv.tv_usec / 1000);
	/* The text ends by character text_max - 1; the newline follows it. */
	size_t limit, text_max, pos;
	if (!src.located) {
		limit = LOG_TYPED_LINE_MAX - 1;
		text_max = cap - 1 < LOG_TYPED_LINE_MAX ? cap - 2 : limit;
		buf[0] = kind_prefix(src.kind);
		buf[1] = ' ';
		memcpy(buf + 2, date.text, date.len);
		pos = 2 + date.len;
		char *p = buf + pos;
		p[0] = '.';
		p[1] = static_cast<char>('0' + ms / 100);
		p[2] = static_cast<char>('0' + ms / 10 % 10);
		p[3] = static_cast<char>('0' + ms % 10);
		p[4] = ']';
		p[5] = ' ';
		pos += 6;
		*want = pos;
	} else {
		limit = LOG_LOCATED_TEXT_MAX;
		text_max = cap - 2 < LOG_LOCATED_TEXT_MAX ? cap - 2 : limit;
		int n = snprintf(buf, text_max + 1, "%s.%.3d [%s:%d:%s] ",
			date.len ? date.text + 1 : "", ms, src.file ? src.file : "", src.line,
			src.func ? src.func : "");
		pos = n < 0 ? 0 : strnlen(buf, text_max);
		*want = n < 0 ? 0 : static_cast<size_t>(n);
	}
	if (pos < text_max) {
		int n = vsnprintf(buf + pos, text_max + 1 - pos, fmt, ap);
		if (n < 0)
			buf[pos] = '\0';
		else
			*want += static_cast<size_t>(n);
		pos += strnlen(buf + pos, text_max - pos);
	} else {
		/* The prefix alone fills the line; the message would come on top. */
		*want += stack_line_size;
	}
	if (*want > limit)
		*want = limit;
	buf[pos++] = '\n';
	*want += 1;
	return pos;
}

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
		stderr_write(line, len);
	if (overflow)
		stderr_write(LOG_OVERFLOW_MESSAGE, sizeof(LOG_OVERFLOW_MESSAGE) - 1);
	if (heap)
		free(line);
}

__attribute__((format(printf, 2, 0))) void put(const line_source &src, const char *fmt, va_list ap)
{
	char stack[stack_line_size];
	va_list again;
	va_copy(again, ap);
	size_t want = 0;
	size_t len = build_line(stack, sizeof stack, src, fmt, ap, &want);
	char *heap = want > len ? static_cast<char *>(malloc(want + 1)) : nullptr;
	if (heap) {
		len = build_line(heap, want + 1, src, fmt, again, &want);
		enqueue(heap, len, true);
	} else {
		/* Without memory for the whole line, its cut form is better than nothing. */
		enqueue(stack, len, false);
	}
	va_end(again);
}

/* ------------------------------------------------------------ the file */

/* State of the writer alone. */
struct writer_state {
	bool failing;	     /* the last write of the file failed */
	int64_t lost;	     /* lines not written to the file since */
	int64_t echo_lost;   /* lines not copied to stderr in the current streak */
};
writer_state log_w;

/* Creates every missing parent directory of log_file_name. */
void make_parent_dirs()
{
	char part[name_size];
	for (size_t i = 1; log_file_name[i] != '\0'; i++) {
		if (log_file_name[i] != '/')
			continue;
		memcpy(part, log_file_name, i);
		part[i] = '\0';
		mkdir(part, 0755);
	}
}

/*
 * Moves a regular file at log_file_name aside under its name plus the
 * suffix of now, and a counter (".1", ".2", ...) when that name is taken:
 * a rotated file is never replaced.  Anything else at the name stays.
 */
void rotate(int64_t now)
{
	log_last_rotation = now;
	struct stat st;
	if (stat(log_file_name, &st) != 0 || !S_ISREG(st.st_mode))
		return;
	size_t len = strnlen(log_file_name, name_size - 1);
	/* A name that leaves no room for the whole suffix is not moved onto a cut name. */
	if (len + rotation_suffix_len > name_size - 1)
		return;
	char rotated[name_size];
	memcpy(rotated, log_file_name, len);
	time_t t = static_cast<time_t>(now);
	struct tm tm;
	localtime_r(&t, &tm);
	if (strftime(rotated + len, name_size - len, "-%Y%m%d_%H%M%S", &tm) != rotation_suffix_len)
		return;
	const size_t base = len + rotation_suffix_len;
	for (int counter = 0; counter <= rotation_counter_max; counter++) {
		if (counter > 0) {
			int n = snprintf(rotated + base, name_size - base, ".%d", counter);
			if (n < 0 || static_cast<size_t>(n) >= name_size - base)
				return;
		}
		if (renameat2(AT_FDCWD, log_file_name, AT_FDCWD, rotated, RENAME_NOREPLACE) == 0)
			return;
		if (errno == EEXIST)
			continue;
		if (errno != EINVAL && errno != ENOSYS)
			return;
		/* A file system without the no-replace rename: look first. */
		struct stat taken;
		if (lstat(rotated, &taken) == 0)
			continue;
		rename(log_file_name, rotated);
		return;
	}
}

/* Notes the first failure of a streak on stderr; counts the lines it costs. */
void file_failed(const char *reason, int64_t lines)
{
	if (!log_w.failing)
		stderr_note("log_writer_main: cannot write %s: %s\n", log_file_name, reason);
	log_w.failing = true;
	log_w.lost += lines;
}

const char *error_text(int err, char *buf, size_t size)
{
	return strerror_r(err, buf, size);
}

/*
 * Gathers lines [i, to) into iov (at most IOV_MAX entries), starting off
 * bytes into line i; lines side by side in the arena share an entry.
 */
int gather(const log_entry *e, int32_t i, size_t off, int32_t to, struct iovec *iov)
{
	int n = 0;
	for (; i < to; i++, off = 0) {
		const char *t = e[i].text + off;
		size_t len = e[i].len - off;
		if (n > 0 && static_cast<char *>(iov[n - 1].iov_base) + iov[n - 1].iov_len == t) {
			iov[n - 1].iov_len += len;
			continue;
		}
		if (n == IOV_MAX)
			break;
		iov[n].iov_base = const_cast<char *>(t);
		iov[n].iov_len = len;
		n++;
	}
	return n;
}

/*
 * Writes lines [from, to) to an open log file.  When a write fails in the
 * middle of a line, the part of it that went in is cut off again, so the
 * file holds whole lines only.  Returns the number of lines written, and
 * the error in *err.
 */
int32_t write_lines(int fd, const log_entry *e, int32_t from, int32_t to, int *err)
{
	static struct iovec iov[IOV_MAX];
	*err = 0;
	int32_t i = from;
	size_t off = 0; /* bytes of line i already written */
	while (i < to) {
		int n = gather(e, i, off, to, iov);
		ssize_t w;
		do
			w = writev(fd, iov, n);
		while (w < 0 && errno == EINTR);
		if (w <= 0) {
			*err = w < 0 ? errno : EIO;
			break;
		}
		size_t left = static_cast<size_t>(w);
		while (left > 0) {
			size_t rest = e[i].len - off;
			if (left < rest) {
				off += left;
				break;
			}
			left -= rest;
			off = 0;
			i++;
		}
	}
	if (i < to && off > 0) {
		off_t size = lseek(fd, 0, SEEK_END);
		if (size < static_cast<off_t>(off) || ftruncate(fd, size - static_cast<off_t>(off)) != 0)
			i++; /* the cut part stays: it counts as written, not as lost */
	}
	return i - from;
}

/* Builds a line of the writer's own, as log_put(LOG_ERR, ...) would make it. */
__attribute__((format(printf, 3, 4))) size_t writer_format(char *buf, size_t cap, const char *fmt,
	...)
{
	line_source src = {false, LOG_ERR, {}, nullptr, 0, nullptr};
	gettimeofday(&src.tv, nullptr);
	size_t want;
	va_list ap;
	va_start(ap, fmt);
	size_t len = build_line(buf, cap, src, fmt, ap, &want);
	va_end(ap);
	return len;
}

/*
 * After a failure, puts the number of lines lost into the file ahead of the
 * lines that follow them, and on stderr; false while the file still fails.
 */
bool file_recovered(int fd)
{
	char line[name_size + 128];
	size_t len = writer_format(line, sizeof line, "log_writer_main: writing %s again, %lld lines lost",
		log_file_name, static_cast<long long>(log_w.lost));
	log_entry e = {line, static_cast<uint32_t>(len), false};
	int err;
	if (write_lines(fd, &e, 0, 1, &err) != 1)
		return false;
	/* On stderr the message alone, as the failure was reported. */
	const char *msg = static_cast<const char *>(memchr(line, ']', len));
	size_t skip = msg ? static_cast<size_t>(msg - line) + 2 : 0;
	stderr_write(line + skip, len - skip);
	log_w.failing = false;
	log_w.lost = 0;
	return true;
}

/* Appends lines [from, to) to the log file: one stat, open, writev and close. */
void write_run(const log_entry *e, int32_t from, int32_t to)
{
	if (from == to)
		return;
	char reason[128];
	struct stat st;
	if (stat(log_file_name, &st) != 0) {
		make_parent_dirs();
	} else if (!S_ISREG(st.st_mode)) {
		/* A FIFO or device could block the writer, a directory is nothing to write to. */
		file_failed("not a regular file", to - from);
		return;
	}
	/* Non-blocking as well: something other than a file put there since the stat cannot hold it up. */
	int fd = open(log_file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
		0644);
	if (fd < 0) {
		file_failed(error_text(errno, reason, sizeof reason), to - from);
		return;
	}
	int err = 0;
	if (log_w.failing)
		file_recovered(fd);
	int32_t written = write_lines(fd, e, from, to, &err);
	if (written < to - from)
		file_failed(error_text(err, reason, sizeof reason), to - from - written);
	close(fd);
}

/*
 * Writes lines [0, count) to the file, rotating before the first line that
 * is due: the lines before it go to the old file, the rest to the new one.
 */
void write_file(const log_entry *e, int32_t count)
{
	int32_t from = 0;
	for (int32_t i = 0; i < count; i++) {
		/* The precise clock: the coarse one of time() lags behind the lines' stamps. */
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		int64_t now = tv.tv_sec;
		if (log_rotate_interval + log_last_rotation < now) {
			write_run(e, from, i);
			from = i;
			rotate(now);
		}
	}
	write_run(e, from, count);
}

/* Copies the lines to stderr; what would block is dropped and counted. */
void echo_lines(const log_entry *e, int32_t count)
{
	int32_t i = 0;
	while (i < count) {
		/* Lines side by side in the arena go out together, up to 64 KiB. */
		const char *start = e[i].text;
		size_t len = e[i].len;
		int32_t j = i + 1;
		while (j < count && e[j].text == start + len && len + e[j].len <= 65536)
			len += e[j++].len;
		size_t n = stderr_write(start, len);
		if (n < len) {
			size_t done = 0;
			while (i < j && done + e[i].len <= n)
				done += e[i++].len;
			log_w.echo_lost += count - i;
			return;
		}
		i = j;
	}
	if (log_w.echo_lost > 0) {
		stderr_note("log_writer_main: %lld lines were not copied to stderr\n",
			static_cast<long long>(log_w.echo_lost));
		log_w.echo_lost = 0;
	}
}

void write_batch(const log_buffer *b, int64_t dropped)
{
	const bool echo = log_echo.load(std::memory_order_relaxed) != 0;
	if (log_file_name[0] != '\0')
		write_file(b->entries, b->count);
	if (echo)
		echo_lines(b->entries, b->count);
	if (dropped > 0) {
		char line[256];
		size_t len = writer_format(line, sizeof line,
			"log_writer_main: message queue OVERFLOW: %lld lines dropped",
			static_cast<long long>(dropped));
		log_entry e = {line, static_cast<uint32_t>(len), false};
		if (log_file_name[0] != '\0')
			write_file(&e, 1);
		if (echo)
			echo_lines(&e, 1);
	}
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
			struct timespec delay = {0, batch_delay_ns};
			clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, nullptr);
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

			write_batch(batch, dropped);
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
	log_rotate_interval = rotate_interval_seconds < 0 ? 0 : rotate_interval_seconds;
	strlcpy(log_file_name, file_name ? file_name : "", name_size);
	log_w = writer_state{};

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
		stderr_note("log_close: the log writer did not finish within %d s: %lld lines not "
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
	line_source src = {false, kind, {}, nullptr, 0, nullptr};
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
	line_source src = {true, 0, {}, file, line, func};
	gettimeofday(&src.tv, nullptr);
	va_list ap;
	va_start(ap, fmt);
	put(src, fmt, ap);
	va_end(ap);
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
