/*
 * The log's output: the echo to stderr and the log file.  Per batch the
 * file gets one lstat, one open, writev and close; rotation is still
 * decided line by line.
 */
#include "log/log.h"
#include "log/log_internal.h"
#include "log/log_rotate.h"

#include "utils/utils_str.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t name_size = 4096;

char log_file_name[name_size];
int64_t log_rotate_interval;
/* Lives for the process: a second log_open does not rotate again at once. */
int64_t log_last_rotation = 0;

} // namespace

/*
 * Never blocks for long: a regular file takes
 * everything; a socket gets MSG_DONTWAIT; anything else (pipe, terminal,
 * device) gets pieces of at most PIPE_BUF bytes, each after a poll without
 * a timeout, since such a write goes in whole once the descriptor is
 * writable.  The descriptor's flags are left alone: other processes share
 * it.  A piece cut off in the middle of a line gets up to 100 ms to be
 * finished.  Returns the number of bytes written.
 */
size_t log_stderr_write(const char *s, size_t len)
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

bool log_stderr_is_journal(void)
{
	const char *stream = getenv("JOURNAL_STREAM");
	if (!stream)
		return false;
	unsigned long long dev, ino;
	char end;
	if (sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
		return false;
	struct stat st;
	return fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
	       static_cast<unsigned long long>(st.st_ino) == ino;
}

const char *log_journal_prefix(char c)
{
	/* The syslog priorities err, debug and info. */
	return c == '!' ? "<3>" : c == '?' ? "<7>" : "<6>";
}

size_t log_stderr_line(const char *s, size_t len)
{
	if (len == 0 || !log_stderr_is_journal())
		return log_stderr_write(s, len);
	const char *prefix = log_journal_prefix(s[0]);
	char buf[LOG_STACK_LINE_SIZE + 4];
	if (len + 3 <= sizeof buf) {
		memcpy(buf, prefix, 3);
		memcpy(buf + 3, s, len);
		size_t n = log_stderr_write(buf, len + 3);
		return n < 3 ? 0 : n - 3;
	}
	/* A long line (logging not open) in two writes: the journal joins them up to the newline. */
	if (log_stderr_write(prefix, 3) < 3)
		return 0;
	return log_stderr_write(s, len);
}

void log_stderr_note(int kind, const char *fmt, ...)
{
	char buf[name_size + 256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n <= 0)
		return;
	size_t len = strnlen(buf, sizeof buf - 1);
	if (log_stderr_is_journal()) {
		const char *prefix = log_journal_prefix(kind == LOG_ERR ? '!' : ' ');
		char line[sizeof buf + 3];
		memcpy(line, prefix, 3);
		memcpy(line + 3, buf, len);
		log_stderr_write(line, len + 3);
		return;
	}
	log_stderr_write(buf, len);
}

namespace {

/* State of the writer alone. */
struct writer_state {
	bool failing;	     /* the last write of the file failed */
	int64_t lost;	     /* lines not written to the file since */
	int64_t echo_lost;   /* lines not copied to stderr in the current streak */
};
writer_state log_w;
std::atomic<uint64_t> log_write_failures{0}; /* read by the metrics on another thread */

/* Notes the first failure of a streak on stderr; counts the lines it costs. */
void file_failed(const char *reason, int64_t lines)
{
	if (!log_w.failing)
		log_stderr_note(LOG_ERR, "log_writer_main: cannot write %s: %s\n", log_file_name, reason);
	log_w.failing = true;
	log_w.lost += lines;
	log_write_failures.fetch_add(1, std::memory_order_relaxed);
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
	log_line_source src = {false, LOG_ERR, {}, nullptr, 0, nullptr};
	gettimeofday(&src.tv, nullptr);
	size_t want;
	va_list ap;
	va_start(ap, fmt);
	size_t len = log_build_line(buf, cap, src, fmt, ap, &want);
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
	log_stderr_line(line + skip, len - skip);
	log_w.failing = false;
	log_w.lost = 0;
	return true;
}

/* Appends lines [from, to) to the log file: one lstat, open, writev and close. */
void write_run(const log_entry *e, int32_t from, int32_t to)
{
	if (from == to)
		return;
	char reason[128];
	struct stat st;
	if (lstat(log_file_name, &st) != 0) {
		log_make_parents(log_file_name);
	} else if (S_ISLNK(st.st_mode)) {
		/* A link would have the service write wherever it points: never followed. */
		file_failed(LOG_SYMLINK_REASON, to - from);
		return;
	} else if (!S_ISREG(st.st_mode)) {
		/* A FIFO or device could block the writer, a directory is nothing to write to. */
		file_failed("not a regular file", to - from);
		return;
	}
	/* Non-blocking as well: something other than a file put there since the look cannot hold it up. */
	int fd = open(log_file_name,
		O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0644);
	if (fd < 0) {
		file_failed(errno == ELOOP ? LOG_SYMLINK_REASON : error_text(errno, reason, sizeof reason),
			to - from);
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
			log_last_rotation = now;
			log_rotate_aside(log_file_name, now);
		}
	}
	write_run(e, from, count);
}

/*
 * The lines of one write to stderr, up to 64 KiB (or one line of any
 * length): those side by side in the arena as they are, or, for the
 * journal, each after its priority prefix, copied into the writer's
 * buffer.  Returns the index after the last line taken.
 */
int32_t echo_run(const log_entry *e, int32_t i, int32_t count, bool journal, const char **start,
	size_t *len)
{
	/* The writer's alone; never freed, as a writer left running at exit may still use it. */
	static char *const journal_buf = static_cast<char *>(malloc(LOG_LINE_BUF_SIZE + 65536));
	int32_t j = i + 1;
	if (!journal || !journal_buf) {
		*start = e[i].text;
		*len = e[i].len;
		while (j < count && e[j].text == *start + *len && *len + e[j].len <= 65536)
			*len += e[j++].len;
		return j;
	}
	size_t used = 0;
	for (j = i; j < count && (j == i || used + 3 + e[j].len <= 65536); j++) {
		memcpy(journal_buf + used, log_journal_prefix(e[j].len > 0 ? e[j].text[0] : ' '), 3);
		memcpy(journal_buf + used + 3, e[j].text, e[j].len);
		used += 3 + e[j].len;
	}
	*start = journal_buf;
	*len = used;
	return j;
}

/* Copies the lines to stderr; what would block is dropped and counted. */
void echo_lines(const log_entry *e, int32_t count)
{
	bool journal = log_stderr_is_journal();
	size_t prefix = journal ? 3 : 0;
	int32_t i = 0;
	while (i < count) {
		const char *start;
		size_t len;
		int32_t j = echo_run(e, i, count, journal, &start, &len);
		size_t n = log_stderr_write(start, len);
		if (n < len) {
			size_t done = 0;
			while (i < j && done + prefix + e[i].len <= n)
				done += prefix + e[i++].len;
			log_w.echo_lost += count - i;
			return;
		}
		i = j;
	}
	if (log_w.echo_lost > 0) {
		log_stderr_note(LOG_INFO, "log_writer_main: %lld lines were not copied to stderr\n",
			static_cast<long long>(log_w.echo_lost));
		log_w.echo_lost = 0;
	}
}

} // namespace

void log_output_open(const char *file_name, int64_t rotate_interval)
{
	log_rotate_interval = rotate_interval;
	strlcpy(log_file_name, file_name ? file_name : "", name_size);
	log_w = writer_state{};
}

void log_output_batch(const log_entry *e, int32_t count, int64_t dropped, bool echo)
{
	if (log_file_name[0] != '\0')
		write_file(e, count);
	if (echo)
		echo_lines(e, count);
	if (dropped > 0) {
		char line[256];
		size_t len = writer_format(line, sizeof line,
			"log_writer_main: message queue OVERFLOW: %lld lines dropped",
			static_cast<long long>(dropped));
		log_entry note = {line, static_cast<uint32_t>(len), false};
		if (log_file_name[0] != '\0')
			write_file(&note, 1);
		if (echo)
			echo_lines(&note, 1);
	}
}

uint64_t log_write_failures_total(void)
{
	return log_write_failures.load(std::memory_order_relaxed);
}
