/*
 * Building a log line: the typed line of log_put and the located line of
 * log_put_at.  The date text changes once a second, so each thread
 * formats it once per second and reuses it.
 */
#include "log/log.h"
#include "log/log_internal.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

char kind_prefix(int kind)
{
	switch (kind) {
	case LOG_ERR:
		return '!';
	case LOG_DBG:
		return '?';
	default:
		return ' ';
	}
}

/* "[%Y-%m-%d %H:%M:%S" of one second, formatted once per second and thread. */
struct date_text {
	time_t sec = -1;
	size_t len = 0;
	char text[64];
};
thread_local date_text log_date;

const date_text &date_of(time_t sec)
{
	date_text &d = log_date;
	if (d.sec != sec) {
		struct tm tm;
		localtime_r(&sec, &tm);
		d.len = strftime(d.text, sizeof d.text, "[%Y-%m-%d %H:%M:%S", &tm);
		if (d.len == 0)
			d.text[0] = '\0';
		d.sec = sec;
	}
	return d;
}

} // namespace

size_t log_build_line(char *buf, size_t cap, const log_line_source &src, const char *fmt, va_list ap,
	size_t *want)
{
	const date_text &date = date_of(src.tv.tv_sec);
	const int ms = static_cast<int>(src.tv.tv_usec / 1000);
	/* The text ends by character text_max - 1; the newline follows it. */
	size_t limit, text_max, pos;
	if (!src.located) {
		limit = LOG_TYPED_LINE_MAX - 1;
		text_max = cap - 1 < LOG_TYPED_LINE_MAX ? cap - 2 : limit;
		buf[0] = kind_prefix(src.kind);
		buf[1] = ' ';
		memcpy(buf + 2, date.text, date.len);
		pos = 2 + date.len;
		char *p = buf + pos;
		p[0] = '.';
		p[1] = static_cast<char>('0' + ms / 100);
		p[2] = static_cast<char>('0' + ms / 10 % 10);
		p[3] = static_cast<char>('0' + ms % 10);
		p[4] = ']';
		p[5] = ' ';
		pos += 6;
		*want = pos;
	} else {
		limit = LOG_LOCATED_TEXT_MAX;
		text_max = cap - 2 < LOG_LOCATED_TEXT_MAX ? cap - 2 : limit;
		int n = snprintf(buf, text_max + 1, "%s.%.3d [%s:%d:%s] ",
			date.len ? date.text + 1 : "", ms, src.file ? src.file : "", src.line,
			src.func ? src.func : "");
		pos = n < 0 ? 0 : strnlen(buf, text_max);
		*want = n < 0 ? 0 : static_cast<size_t>(n);
	}
	if (pos < text_max) {
		int n = vsnprintf(buf + pos, text_max + 1 - pos, fmt, ap);
		if (n < 0)
			buf[pos] = '\0';
		else
			*want += static_cast<size_t>(n);
		pos += strnlen(buf + pos, text_max - pos);
	} else {
		/* The prefix alone fills the line; the message would come on top. */
		*want += LOG_STACK_LINE_SIZE;
	}
	if (*want > limit)
		*want = limit;
	buf[pos++] = '\n';
	*want += 1;
	return pos;
}
