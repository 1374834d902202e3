/*
 * One process per log: an exclusive flock(2) on a lock file beside each
 * file the service writes, its name followed by ".lock".  The locks are
 * taken before the log and the events file are opened or rotated, and
 * before the daemon's fork, so that a second process on the same paths
 * is refused with a line on its caller's stderr before it touches either
 * file.  The descriptors are never closed: they stay open across the
 * fork, and the kernel drops the locks when the process ends, however it
 * ends.  The lock files themselves are left in place.
 */
#ifndef TARNWICK_APP_FILE_LOCK_H
#define TARNWICK_APP_FILE_LOCK_H

#include <cstddef>

#define FILE_LOCK_SUFFIX ".lock"

/*
 * Writes the name of path's lock file into buf (size bytes): path followed
 * by ".lock", and a relative path put under "/" when in_root (the daemon's
 * working directory, where the service will open its files).  Returns 0,
 * or -ENAMETOOLONG when it does not fit (buf then holds an empty text).
 */
int file_lock_name(char *buf, size_t size, const char *path, bool in_root);

/*
 * Creates the missing directories of lock_path (mode 0755, as the log's
 * own), opens it (creating it with mode 0644; never following a symbolic
 * link, never blocking on a FIFO; anything but a regular file is refused
 * with -EINVAL) and takes an exclusive lock without waiting.  held is a
 * descriptor this process already locked, or -1: when lock_path names that
 * same file, held is returned and nothing more is opened.  Returns the
 * locked descriptor (the caller keeps it open for as long as it writes),
 * -EWOULDBLOCK when another process holds the lock, or another -errno.
 */
int file_lock_take(const char *lock_path, int held);

/*
 * Locks the service's log file and, when events_path is not empty, its
 * events file (an empty log_path has no lock).  On a lock held elsewhere
 * writes "tarnwick: <path> is in use by another process (lock file
 * <lock>); not started" to stderr and returns -EWOULDBLOCK: the caller
 * ends without touching its files.  A lock file that cannot be made or
 * locked for any other reason is reported on stderr ("tarnwick: cannot
 * lock <path> (lock file <lock>): <reason>; running without the lock")
 * and does not stop the start.  Returns 0 otherwise.
 */
int file_lock_service(const char *log_path, const char *events_path, bool in_root);

#endif
