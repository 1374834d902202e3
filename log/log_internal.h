/*
 * What the log's own files share, and nothing outside log/ includes:
 * log.cpp keeps the queue and the writer thread, log_line.cpp builds the
 * lines, log_output.cpp writes them to stderr and to the file.
 */
#ifndef TARNWICK_LOG_LOG_INTERNAL_H
#define TARNWICK_LOG_LOG_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

/* A message call formats into this much stack; longer lines go to the heap. */
#define LOG_STACK_LINE_SIZE 1024

/*
 * A queued line.  A message call reserves its entry and arena bytes under
 * the log lock and fills them in after it, so the lock is held for a few
 * stores only; len, stored last (release), is 0 until the entry is filled in.
 */
struct log_entry {
	const char *text;
	uint32_t len;
	bool heap; /* text is a heap block of its own */
};

/* Where a line comes from: log_put's kind, or log_put_at's location. */
struct log_line_source {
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
size_t log_build_line(char *buf, size_t cap, const log_line_source &src, const char *fmt, va_list ap,
	size_t *want) __attribute__((format(printf, 4, 0)));

/*
 * Writes to fd 2 without ever blocking for long, leaving the descriptor's
 * flags alone (other processes share it).  Returns the bytes written.
 */
size_t log_stderr_write(const char *s, size_t len);

/*
 * True when fd 2 is the journal's stream: systemd names the stream it
 * connects a service's stderr to in JOURNAL_STREAM ("device:inode"), and a
 * descriptor inherited from elsewhere does not match it.  Looked at anew
 * on every call, as fd 2 may change.
 */
bool log_stderr_is_journal(void);

/*
 * The journal's priority prefix ("<3>", "<6>" or "<7>", three characters)
 * of a line whose first character is c: the log's kind character ('!' an
 * error, '?' detail, anything else information).
 */
const char *log_journal_prefix(char c);

/*
 * Writes one whole line (or lines of one kind) to stderr as
 * log_stderr_write does, after its priority prefix when stderr is the
 * journal.  Returns the bytes of the line written, the prefix not counted.
 */
size_t log_stderr_line(const char *s, size_t len);

/*
 * A note of the log's own on stderr, of kind (LOG_INFO or LOG_ERR), written
 * as log_stderr_line does.
 */
void log_stderr_note(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Writer side.  log_output_open sets the file name (bounded to 4095
 * characters; empty: no file) and the rotation interval, and forgets any
 * failure streak; the time of the last rotation lives for the process.
 * log_output_batch writes lines [0, count) to the file, rotating first
 * where a line is due, then copies them to stderr when echo is set; with
 * dropped, a line with that count of lines lost to overflow follows.
 * Only the writer thread calls it.
 */
void log_output_open(const char *file_name, int64_t rotate_interval);
void log_output_batch(const log_entry *e, int32_t count, int64_t dropped, bool echo);

#endif
