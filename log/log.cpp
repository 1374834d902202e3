/*
 * The log facility: message calls format under log_lock into one shared
 * buffer and queue a heap copy; the writer thread takes the copies out,
 * one per lock hold, and writes them without the lock.
 */
#include "log/log.h"

#include "utils/utils_str.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t name_size = 4096;
/* "-%Y%m%d_%H%M%S" expands to 16 characters. */
constexpr size_t rotation_suffix_len = 16;

char log_file_name[name_size];
int64_t log_rotate_interval;
/* Lives for the process: a second log_open does not rotate again at once. */
int64_t log_last_rotation = 0;

/*
 * The queue is a ring of LOG_QUEUE_LIMIT line copies: log_queued lines
 * wait from log_queue_head on, oldest first, so taking one out is O(1).
 * Guarded by log_lock, as are log_line_buf and the open state.
 */
char **log_queue;
int32_t log_queue_head;
int32_t log_queued;

pthread_t log_writer;
bool log_writer_started;
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> log_stop{0};
char log_line_buf[LOG_LINE_BUF_SIZE];

std::atomic<int> log_level{LOG_DEFAULT_LEVEL};
std::atomic<int> log_echo{1};

void *log_writer_trampoline(void *)
{
	return log_writer_main();
}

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

/*
 * Builds the typed line in buf (cap bytes, at least 64) and returns its
 * length, newline included, never more than LOG_TYPED_LINE_MAX nor cap - 1.
 */
__attribute__((format(printf, 5, 0))) size_t build_typed_line(char *buf, size_t cap, int kind,
	const struct timeval &tv, const char *fmt, va_list ap)
{
	size_t line_max = cap - 1 < LOG_TYPED_LINE_MAX ? cap - 1 : LOG_TYPED_LINE_MAX;
	struct tm tm;
	localtime_r(&tv.tv_sec, &tm);

	buf[0] = kind_prefix(kind);
	buf[1] = ' ';
	size_t pos = 2;
	pos += strftime(buf + pos, cap - pos, "[%Y-%m-%d %H:%M:%S", &tm);
	int n = snprintf(buf + pos, cap - pos, ".%.03d] ", static_cast<int>(tv.tv_usec / 1000));
	if (n > 0)
		pos += static_cast<size_t>(n);
	/* The text must end by character line_max - 1, leaving room for the newline. */
	if (pos < line_max) {
		if (vsnprintf(buf + pos, line_max - pos, fmt, ap) < 0)
			buf[pos] = '\0';
		/* Up to the first terminator: a message with an embedded NUL still ends in a newline. */
		pos += strnlen(buf + pos, line_max - 1 - pos);
	} else {
		pos = line_max - 1;
	}
	buf[pos++] = '\n';
	buf[pos] = '\0';
	return pos;
}

/*
 * Builds the located line in buf (cap bytes, at least 2): the text cut at
 * LOG_LOCATED_TEXT_MAX characters (or cap - 2), then the newline.  Returns
 * its length.
 */
__attribute__((format(printf, 8, 0))) size_t build_located_line(char *buf, size_t cap,
	const char *date, int ms, const char *file, int line, const char *func, const char *fmt,
	va_list ap)
{
	size_t text_max = cap - 2 < LOG_LOCATED_TEXT_MAX ? cap - 2 : LOG_LOCATED_TEXT_MAX;
	int n = snprintf(buf, text_max + 1, "%s.%.3d [%s:%d:%s] ", date, ms, file ? file : "",
		line, func ? func : "");
	size_t pos = n < 0 ? 0 : strnlen(buf, text_max);
	buf[pos] = '\0';
	if (pos < text_max) {
		if (vsnprintf(buf + pos, text_max + 1 - pos, fmt, ap) < 0)
			buf[pos] = '\0';
		pos += strnlen(buf + pos, text_max - pos);
	}
	buf[pos++] = '\n';
	buf[pos] = '\0';
	return pos;
}

void write_stderr(const char *s, size_t len)
{
	fwrite(s, 1, len, stderr);
}

/*
 * Queues log_line_buf (len characters); the caller holds log_lock.  With
 * logging closed, or no memory for the copy, the line goes to stderr
 * rather than being lost.
 */
void enqueue_locked(size_t len)
{
	if (!log_queue) {
		write_stderr(log_line_buf, len);
		return;
	}
	if (log_queued >= LOG_QUEUE_LIMIT) {
		write_stderr(LOG_OVERFLOW_MESSAGE, sizeof(LOG_OVERFLOW_MESSAGE) - 1);
		return;
	}
	char *copy = static_cast<char *>(malloc(len + 1));
	if (!copy) {
		write_stderr(log_line_buf, len);
		return;
	}
	memcpy(copy, log_line_buf, len + 1);
	log_queue[(log_queue_head + log_queued) % LOG_QUEUE_LIMIT] = copy;
	log_queued++;
}

/* Creates every missing parent directory of log_file_name. */
void make_parent_dirs()
{
	char part[name_size];
	for (size_t i = 1; log_file_name[i] != '\0'; i++) {
		if (log_file_name[i] != '/')
			continue;
		memcpy(part, log_file_name, i);
		part[i] = '\0';
		mkdir(part, 0777);
	}
}

void rotate(int64_t now)
{
	size_t len = strnlen(log_file_name, name_size - 1);
	/* A name that leaves no room for the whole suffix is not moved onto a cut name. */
	if (len + rotation_suffix_len <= name_size - 1) {
		char rotated[name_size];
		strlcpy(rotated, log_file_name, name_size);
		time_t t = static_cast<time_t>(now);
		struct tm tm;
		localtime_r(&t, &tm);
		if (strftime(rotated + len, name_size - len, "-%Y%m%d_%H%M%S", &tm) > 0)
			rename(log_file_name, rotated);
	}
	log_last_rotation = now;
}

void write_line_to_file(const char *line)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	int64_t now = tv.tv_sec;
	if (log_rotate_interval + log_last_rotation < now)
		rotate(now);

	struct stat st;
	if (stat(log_file_name, &st) != 0)
		make_parent_dirs();

	FILE *f = fopen(log_file_name, "a");
	if (!f)
		return;
	fputs(line, f);
	fclose(f);
}

} // namespace

int log_open(const char *file_name, int32_t rotate_interval_seconds)
{
	pthread_mutex_lock(&log_lock);
	bool open = log_queue != nullptr;
	pthread_mutex_unlock(&log_lock);
	if (open)
		return -EBUSY;

	/*
	 * A negative interval would rotate with every line, and a second
	 * rotation within one second would replace the file set aside just
	 * before it, losing its lines: it is taken as 0, which rotates at most
	 * once a second.
	 */
	log_rotate_interval = rotate_interval_seconds < 0 ? 0 : rotate_interval_seconds;
	strlcpy(log_file_name, file_name ? file_name : "", name_size);

	char **storage = static_cast<char **>(calloc(LOG_QUEUE_LIMIT, sizeof(char *)));
	if (!storage)
		return -ENOMEM;
	pthread_mutex_lock(&log_lock);
	log_queue = storage;
	log_queue_head = 0;
	log_queued = 0;
	pthread_mutex_unlock(&log_lock);

	log_stop.store(0);
	int err = pthread_create(&log_writer, nullptr, log_writer_trampoline, nullptr);
	if (err != 0) {
		/* Without a writer, lines go back to stderr rather than piling up unwritten. */
		pthread_mutex_lock(&log_lock);
		log_queue = nullptr;
		for (int32_t i = 0; i < log_queued; i++)
			free(storage[(log_queue_head + i) % LOG_QUEUE_LIMIT]);
		log_queued = 0;
		pthread_mutex_unlock(&log_lock);
		free(storage);
		return -err;
	}
	log_writer_started = true;
	return 0;
}

int log_close(void)
{
	pthread_mutex_lock(&log_lock);
	bool open = log_queue != nullptr;
	pthread_mutex_unlock(&log_lock);
	if (!log_writer_started || !open)
		return -1;

	log_stop.store(1);
	pthread_join(log_writer, nullptr);
	log_writer_started = false;

	if (pthread_mutex_lock(&log_lock) != 0)
		return -2;
	/* Only lines queued by other threads after the writer's last drain remain. */
	for (int32_t i = 0; i < log_queued; i++)
		free(log_queue[(log_queue_head + i) % LOG_QUEUE_LIMIT]);
	free(log_queue);
	log_queue = nullptr;
	log_queue_head = 0;
	log_queued = 0;
	pthread_mutex_unlock(&log_lock);
	return 0;
}

int log_put(int kind, const char *fmt, ...)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	va_list ap;
	va_start(ap, fmt);
	if (pthread_mutex_lock(&log_lock) == 0) {
		size_t len = build_typed_line(log_line_buf, sizeof(log_line_buf), kind, tv, fmt, ap);
		enqueue_locked(len);
		pthread_mutex_unlock(&log_lock);
	} else {
		/* The shared buffer is not ours: build the line apart and write it straight out. */
		char small[512];
		char *buf = static_cast<char *>(malloc(LOG_LINE_BUF_SIZE));
		size_t len = build_typed_line(buf ? buf : small, buf ? LOG_LINE_BUF_SIZE : sizeof(small),
			kind, tv, fmt, ap);
		write_stderr(buf ? buf : small, len);
		free(buf);
	}
	va_end(ap);
	return 0;
}

void log_put_at(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
	if (level > log_level.load(std::memory_order_relaxed))
		return;
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	struct tm tm;
	localtime_r(&tv.tv_sec, &tm);
	char date[64];
	if (strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0)
		date[0] = '\0';
	int ms = static_cast<int>(tv.tv_usec / 1000);

	va_list ap;
	va_start(ap, fmt);
	if (pthread_mutex_lock(&log_lock) == 0) {
		size_t len = build_located_line(log_line_buf, sizeof(log_line_buf), date, ms, file, line,
			func, fmt, ap);
		enqueue_locked(len);
		pthread_mutex_unlock(&log_lock);
	} else {
		char small[512];
		char *buf = static_cast<char *>(malloc(LOG_LINE_BUF_SIZE));
		size_t len = build_located_line(buf ? buf : small,
			buf ? LOG_LINE_BUF_SIZE : sizeof(small), date, ms, file, line, func, fmt, ap);
		write_stderr(buf ? buf : small, len);
		free(buf);
	}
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

int log_flush(void)
{
	for (;;) {
		int err = pthread_mutex_lock(&log_lock);
		if (err != 0)
			return err;
		if (!log_queue || log_queued == 0) {
			pthread_mutex_unlock(&log_lock);
			return 0;
		}
		char *line = log_queue[log_queue_head];
		log_queue[log_queue_head] = nullptr;
		log_queue_head = (log_queue_head + 1) % LOG_QUEUE_LIMIT;
		log_queued--;
		pthread_mutex_unlock(&log_lock);

		if (log_echo.load(std::memory_order_relaxed))
			write_stderr(line, strlen(line));
		if (log_file_name[0] != '\0')
			write_line_to_file(line);
		free(line);
	}
}

void *log_writer_main(void)
{
	while (!log_stop.load()) {
		log_flush();
		usleep(1000);
	}
	log_flush();
	return nullptr;
}
