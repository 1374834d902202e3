/*
 * The service's one logging facility.
 *
 * A message call, made on any thread, formats one timestamped line under
 * the process-wide log lock and appends a copy of it to an in-memory FIFO
 * of at most LOG_QUEUE_LIMIT lines.  One writer thread, started by
 * log_open, drains the FIFO every millisecond: it copies each line to
 * stderr while the echo is on and appends it to the log file, which it
 * opens and closes for every line so that outside rotation or deletion
 * just works.  Before the first line of the process, and whenever more than
 * the rotation interval has passed since the last rotation, the writer
 * renames the log file aside under its name plus "-%Y%m%d_%H%M%S" (a name
 * with no room left for the whole suffix in 4095 characters stays in place,
 * and the rotation still counts as done).
 *
 * Message calls never touch the log file; they write to stderr themselves
 * only for the overflow message, when the log lock cannot be taken, and
 * while logging is not open (before log_open, after log_close).
 * The log lock is a leaf lock: callers may log while holding locks of
 * their own.
 */
#ifndef TARNWICK_LOG_LOG_H
#define TARNWICK_LOG_LOG_H

#include <cstdint>

/* Kinds of log_put and the prefix character each gives its line. */
enum log_kind {
	LOG_INFO = 0, /* ' ' */
	LOG_ERR = 1,  /* '!' */
	LOG_DBG = 2,  /* '?' ; any other value gets ' ' */
};

#define LOG_QUEUE_LIMIT 128000      /* lines waiting at most */
#define LOG_TYPED_LINE_MAX 127990   /* typed line, newline included */
#define LOG_LOCATED_TEXT_MAX 128030 /* located line before its newline */
#define LOG_LINE_BUF_SIZE 128032
#define LOG_DEFAULT_LEVEL 20
#define LOG_OVERFLOW_MESSAGE "ERROR! message queue OVERFLOW!!!\n"

/*
 * Opens logging: stores the interval (a negative one is taken as 0) and
 * the file name (bounded to 4095
 * characters; an empty name writes no file), obtains the queue and starts
 * the writer thread.  Called once, before any message call, in the process
 * that goes on running; it may be called again after log_close, but the
 * time of the last rotation lives for the whole process.  Returns 0,
 * -EBUSY when logging is already open, -ENOMEM when the queue cannot be
 * obtained, or the negated error of the thread start.  On failure logging
 * stays closed, and message calls keep writing their lines to stderr.
 */
int log_open(const char *file_name, int32_t rotate_interval_seconds);

/*
 * Stops the writer after its last drain, so every line queued before the
 * call reaches stderr and the file, then frees the queue (a line another
 * thread queues after that last drain is dropped).  Returns 0, -1
 * when logging is not open, -2 when the log lock was not obtained after
 * the writer ended.  Message calls made after it go to stderr.
 */
int log_close(void);

/*
 * Queues the line "P [%Y-%m-%d %H:%M:%S.mmm] message\n", P being the
 * kind's prefix character; the line is cut to LOG_TYPED_LINE_MAX characters.
 * With a full queue the line is dropped and the overflow message goes to
 * stderr.  While logging is not open, or when the lock or the memory for
 * the line's copy cannot be had, the line goes straight to stderr, whatever
 * the echo says.  Returns 0 in every case.
 */
int log_put(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Unless level is above the threshold, queues the located line
 * "%Y-%m-%d %H:%M:%S.mmm [file:line:func] message\n", the text cut at
 * LOG_LOCATED_TEXT_MAX characters; queued, dropped or sent to stderr as
 * log_put's line is.
 */
void log_put_at(int level, const char *file, int line, const char *func, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

/* Sets the threshold of log_put_at (default LOG_DEFAULT_LEVEL). */
void log_set_level(int level);

/* Turns the writer's copy of each line to stderr on (non-zero) or off; returns on. */
int log_set_echo(int on);

/*
 * Writer side: writes out every queued line, rotating the file first when
 * it is due.  Only the writer thread calls it.  Returns 0 once the queue
 * is empty, or the lock call's error number when the lock cannot be taken.
 */
int log_flush(void);

/* The writer thread's body: drains every millisecond until log_close. Returns null. */
void *log_writer_main(void);

#endif
