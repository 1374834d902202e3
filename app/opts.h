/*
 * The command line and options files.  Every positional argument names an
 * options file whose lines are read as further arguments by the same
 * parser.  All messages go straight to stderr: the log is not open yet.
 */
#ifndef TARNWICK_APP_OPTS_H
#define TARNWICK_APP_OPTS_H

#include <cstdint>

#include "core/app_context.h"

/*
 * Fills ctx from argv (argc elements; element 0 is not an option), then
 * reads the options files named by its positional arguments, in order.
 * Returns 0 when every option of this vector was accepted, -1 after an
 * option error or a help request (messages and usage text on stderr).
 * A number outside the 32-bit range and a log or events file name longer
 * than 4095 characters are option errors, named by the element that holds
 * them.  Once the outermost parse has read every options file, an events
 * file that names the same file as the log file (the same path, or the
 * same device and inode) or as any options file read in this parse is an
 * option error naming both ("ERROR: Incorrect argument! [--events-file=E]
 * names the same file as [--log-file-name=L]", or "... as the options file
 * [F]"), followed by the usage text.
 */
int32_t opts_parse(app_context *ctx, int argc, char **argv);

/* The most options files one parse reads, however they name each other. */
#define OPTS_MAX_FILES_PER_PARSE 256

/*
 * Reads one options file and applies it through opts_parse; records path
 * in opt_file_path when that parse succeeded.  Reports only on stderr.
 * Each physical line, trimmed of blanks at both ends, is one argument;
 * blank lines and lines starting with '#' are skipped.  A line longer
 * than 4095 characters is reported and skipped whole, and the file is
 * then not recorded.  At most 4095 arguments are taken from a file (the
 * rest are reported and ignored).  Only regular files are read, opened
 * without blocking: anything else is reported ("failed to read").  A file
 * that is already being read further out (the same file, by any path) is
 * reported and not read again; a file that would be the 17th read one
 * inside the other is refused; and once one parse has read
 * OPTS_MAX_FILES_PER_PARSE files, no further one is read (reported once).
 * A parse is counted from the outermost opts_parse, or from a direct call
 * of this function.  A file that cannot be opened or read is reported and
 * not recorded.
 */
void opts_from_file(app_context *ctx, const char *path);

/* Writes the usage text to stderr; returns 0. */
int opts_print_usage(void);

#endif
