/*
 * String routines.  They never log, so the log facility can use them.
 *
 * strlcpy and strlcat are the service's dynamic symbols (the service
 * exports them through app/exports.map, and nothing else).  Unlike the common bounded pair, both return the length of the
 * text now in dst, never more than size - 1, so a cut is not signalled by
 * the result.  A size of 0 writes nothing and returns 0.
 */
#ifndef TARNWICK_UTILS_UTILS_STR_H
#define TARNWICK_UTILS_UTILS_STR_H

#include <cstddef>

extern "C" {
/* Copies at most size - 1 characters of src and terminates dst; returns their count. */
__attribute__((visibility("default"))) size_t strlcpy(char *dst, const char *src, size_t size);

/*
 * Appends at most size - 1 - strlen(dst) characters of src to dst and
 * terminates it; returns the length of the text in dst.  A dst without a
 * terminator within its size bytes is left unchanged, and size is returned.
 */
__attribute__((visibility("default"))) size_t strlcat(char *dst, const char *src, size_t size);
}

/* Removes every tab, line feed and carriage return from s in place; returns s. */
char *utils_strip_ctl(char *s);

/*
 * Cleans src into an absolute path in buf (4096 bytes; a new heap block
 * that the caller frees when buf is null): at most 4094 characters of
 * src, a '/' put in front when missing, then the substitution table
 * applied pair by pair.  Returns the buffer, or null when buf was null
 * and no memory was left.
 */
char *utils_sanitize_path(const char *src, char *buf);

#endif
