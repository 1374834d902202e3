/*
 * The service's one logging facility.
 *
 * A message call, made on any thread, formats one timestamped line on its
 * own stack and appends it to an in-memory queue of at most LOG_QUEUE_LIMIT
 * lines, holding the process-wide log lock only to reserve its room.  One writer
 * thread, started by log_open, sleeps until lines are queued, takes all of
 * them in one lock hold and writes them without the lock: to the log file,
 * which it opens and closes for every batch so that outside rotation or
 * deletion just works, and to stderr while the echo is on.  Before the
 * first line of the process, and whenever more than the rotation interval
 * has passed since the last rotation, the writer moves a regular file at
 * the log file's name aside under its name plus "-%Y%m%d_%H%M%S", with
 * ".1", ".2", ... added when that name is taken (a name with no room left
 * for the whole suffix in 4095 characters stays in place, and the
 * rotation still counts as done).
 *
 * Nothing blocks for long on a slow reader: message calls never touch the
 * log file, and stderr is written only when that does not block (lines
 * that would are dropped and counted).  The writer reports on stderr the
 * first failure to write the file (with the name and the reason; a FIFO,
 * device or directory at the name is refused, never opened, and a symbolic
 * link there is neither followed nor moved aside: "a symbolic link, not
 * followed") and the return to normal with the number of lines lost.
 *
 * When stderr is the journal's stream (JOURNAL_STREAM names the device and
 * inode of fd 2, as systemd sets it), every line written there starts with
 * its syslog priority: "<3>" for an error, "<7>" for detail, "<6>" for the
 * rest, which the journal takes as the line's priority and strips.  The
 * file, and stderr anywhere else, never carry it.
 *
 * Message calls write to stderr themselves only for the overflow message,
 * when the log lock cannot be taken, and while logging is not open (before
 * log_open, after log_close).  The log lock is a leaf lock: callers may log
 * while holding locks of their own.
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
 * Closes the queue and stops the writer after its last round, so every
 * line queued before the call reaches stderr and the file, then frees the
 * queue.  Message calls made after it go to stderr.  Returns 0, -1 when
 * logging is not open, -2 when the log lock was not obtained after the
 * writer ended, or -ETIMEDOUT when the writer has not ended within 2 s
 * (stuck in a system call): the number of lines not written is then
 * reported on stderr, and the writer, left to finish, frees the queue
 * itself; logging cannot be opened again until it has.
 */
int log_close(void);

/*
 * Queues the line "P [%Y-%m-%d %H:%M:%S.mmm] message\n", P being the
 * kind's prefix character; the line is cut to LOG_TYPED_LINE_MAX characters.
 * With a full queue the line is dropped; the first line dropped after the
 * queue had room writes the overflow message to stderr, and once the writer
 * has taken the full queue it logs how many lines were dropped.  While
 * logging is not open, or when the lock or the memory for the line's copy
 * cannot be had, the line goes straight to stderr, whatever the echo says.
 * Returns 0 in every case.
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

/* Lines dropped at a full queue since the process started (any thread; a relaxed read). */
uint64_t log_dropped_total(void);

/*
 * Writes of the log file that failed since the process started: each batch
 * the writer could not write whole counts once (any thread; a relaxed read).
 */
uint64_t log_write_failures_total(void);

/* Sets the threshold of log_put_at (default LOG_DEFAULT_LEVEL). */
void log_set_level(int level);

/* Turns the writer's copy of each line to stderr on (non-zero) or off; returns on. */
int log_set_echo(int on);

#endif
