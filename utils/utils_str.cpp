#include "utils/utils_str.h"

#include <cstdlib>
#include <cstring>

#define SANITIZE_BUF_SIZE 4096

size_t strlcpy(char *dst, const char *src, size_t size)
{
	if (size == 0)
		return 0;
	/* strnlen: src is read no further than index size - 1. */
	const size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
	return n;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
	const size_t d = strnlen(dst, size);
	/* No terminator within size bytes (this includes size 0): not a text we may extend. */
	if (d == size)
		return size;
	if (d == size - 1)
		return d;
	const size_t n = strnlen(src, size - 1 - d);
	memcpy(dst + d, src, n);
	dst[d + n] = '\0';
	return d + n;
}

char *utils_strip_ctl(char *s)
{
	char *w = s;
	for (const char *r = s; *r; r++)
		if (*r != '\t' && *r != '\n' && *r != '\r')
			*w++ = *r;
	*w = '\0';
	return s;
}

static const struct {
	const char *pattern;
	const char *replacement;
} sanitize_table[] = {
	{"/../", "/"}, {"/./", "/"}, {"\\", ""}, {"\"", ""}, {"<", ""},
	{">", ""},     {"&", ""},    {"//", "/"}, {nullptr, nullptr},
};

char *utils_sanitize_path(const char *src, char *buf)
{
	if (!buf) {
		buf = static_cast<char *>(malloc(SANITIZE_BUF_SIZE));
		if (!buf)
			return nullptr;
	}
	/* 4095, not 4096: one place stays free for the leading '/'. */
	size_t len = strlcpy(buf, src, SANITIZE_BUF_SIZE - 1);
	if (buf[0] != '/') {
		memmove(buf + 1, buf, len + 1);
		buf[0] = '/';
		len++;
	}
	for (size_t i = 0; sanitize_table[i].pattern; i++) {
		const char *pat = sanitize_table[i].pattern;
		const char *rep = sanitize_table[i].replacement;
		const size_t pat_len = strlen(pat), rep_len = strlen(rep);
		/*
		 * Replacing the first occurrence and searching again from the start is
		 * the rule.  The text before a match holds no occurrence, so a new one
		 * can only begin within pat_len - 1 places before the replacement:
		 * searching from there gives the same result without rescanning.
		 */
		size_t from = 0;
		while (char *hit = strstr(buf + from, pat)) {
			const size_t at = static_cast<size_t>(hit - buf);
			memmove(hit + rep_len, hit + pat_len, len - at - pat_len + 1);
			memcpy(hit, rep, rep_len);
			len -= pat_len - rep_len;
			from = at >= pat_len - 1 ? at - (pat_len - 1) : 0;
		}
	}
	return buf;
}
