/*
 * File-system routines.  utils_rmdir_r and utils_load_file report through
 * the log (kind LOG_ERR, messages that begin with the routine's name); the
 * others write nothing.  Results are 0 or a negated errno value.
 */
#ifndef TARNWICK_UTILS_UTILS_FS_H
#define TARNWICK_UTILS_UTILS_FS_H

#include <cstdint>
#include <sys/time.h>

/* Microseconds from b to a; positive when a is later.  Neither needs normalising. */
int64_t utils_timeval_diff_us(const struct timeval *a, const struct timeval *b);

/*
 * Creates path and its missing parents with mode.  The writable path is
 * changed during the call and restored.  0 for an empty path or when path
 * exists (as anything), else -errno of the last mkdir.
 */
int utils_mkdir_p(char *path, int mode);

/*
 * Removes the directory path with everything in it, never following a
 * symbolic link (a link is removed, its target kept; a link given as path
 * fails like a directory that cannot be opened).  Every entry, and
 * every failure below the top level, is logged; such a failure reaches the
 * result only through the final rmdir, which then fails.  An entry whose
 * path would not fit 4096 bytes is never acted on, as a cut path may name
 * another file: it is reported ("utils_rmdir_r: path of ... skipped") and
 * left, so the result is then -ENOTEMPTY.  Returns 0, or -errno of opendir
 * or of the final rmdir.
 */
int utils_rmdir_r(const char *path);

/*
 * Loads a regular file whole into a zero-filled heap block one byte longer
 * than the file, stored in *data (owned by the caller; null when no memory
 * was left), its size in *size.  Returns 0, -ENOENT for anything that is
 * not a regular file (no message), -EFBIG for a file of 2 GiB or more
 * (nothing stored), or -errno.
 */
int utils_load_file(const char *path, uint8_t **data, int32_t *size);

/* Space available to unprivileged users and total size of the file system holding path. */
int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total);

/*
 * Looks name up beside the running executable: in each sub-directory
 * given (a null pointer ends the list), in order, as "<exe dir>/<sub>/<name>".
 * Returns buf, holding the first candidate that exists, or name unchanged
 * when none does (cut to size).  A candidate that does not fit size bytes
 * is skipped.  A size of 0 or less writes nothing.
 */
char *utils_find_near_exe(char *buf, int size, const char *name, ...)
	__attribute__((sentinel));

#endif
