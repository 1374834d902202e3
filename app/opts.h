/*
 * The command line and options files.  Every positional argument names an
 * options file whose lines are read as further arguments by the same
 * parser.  All messages go straight to stderr: the log is not open yet.
 */
#ifndef TARNWICK_APP_OPTS_H
#define TARNWICK_APP_OPTS_H

#include <cstdint>

#include "app/app_context.h"

/*
 * Fills ctx from argv (argc elements; element 0 is not an option), then
 * reads the options files named by its positional arguments, in order.
 * Returns 0 when every option of this vector was accepted, -1 after an
 * option error or a help request (messages and usage text on stderr).
 */
int32_t opts_parse(app_context *ctx, int argc, char **argv);

/*
 * Reads one options file and applies it through opts_parse; records path
 * in opt_file_path when that parse succeeded.  Reports only on stderr.
 * Each line, trimmed of blanks at both ends, is one argument; blank lines
 * and lines starting with '#' are skipped.  At most 4095 arguments are
 * taken from a file (the rest are reported and ignored), and a file that
 * would be the 17th read one inside the other is refused, so files
 * that name themselves end.  A file that cannot be opened or read is
 * reported and not recorded.
 */
void opts_from_file(app_context *ctx, const char *path);

/* Writes the usage text to stderr; returns 0. */
int opts_print_usage(void);

#endif
