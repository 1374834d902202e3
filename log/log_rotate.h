/*
 * Moving a log file aside, shared by the text log and the events file:
 * both rotate by the same rule under the same suffix, and neither ever
 * replaces a file rotated before.
 */
#ifndef TARNWICK_LOG_LOG_ROTATE_H
#define TARNWICK_LOG_LOG_ROTATE_H

#include <cstdint>

/*
 * The reason given when a symbolic link stands at a log file's name: the
 * files are opened without following one there, and it is never moved.
 */
#define LOG_SYMLINK_REASON "a symbolic link, not followed"

/* "-%Y%m%d_%H%M%S" expands to this many characters. */
#define LOG_ROTATION_SUFFIX_LEN 16

/*
 * Moves the regular file at path (at most 4095 characters; a symbolic
 * link there counts as no regular file, whatever it points to) aside under
 * path plus "-%Y%m%d_%H%M%S" of now (local time), with ".1", ".2", ... up
 * to ".1000" added when that name is taken: a rotated file is never
 * replaced.  Returns 0 once moved, -ENOENT when no regular file is there
 * (anything else at the name stays where it is), -ENAMETOOLONG when the
 * rotated name would not fit 4095 characters (nothing is moved onto a cut
 * name), -EEXIST when every counter is taken, or the rename's negated errno.
 */
int log_rotate_aside(const char *path, int64_t now);

/*
 * Creates every missing parent directory of path (mode 0755), leaving the
 * last component alone.  Failures show in the open that follows.
 */
void log_make_parents(const char *path);

#endif
