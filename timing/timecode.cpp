/*
 * Timecode arithmetic.  See timing/timecode.h.
 */
#include "timing/timecode.h"

#include <cerrno>

namespace {

/* Frame numbers skipped at the start of a dropping minute: 2 at 30, 4 at 60. */
int64_t dropped_per_minute(tc_rate r)
{
	return r.drop ? r.fps / 15 : 0;
}

int two_digits(const char *p)
{
	if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
		return -1;
	return (p[0] - '0') * 10 + (p[1] - '0');
}

void put_two(char *p, unsigned v)
{
	if (v > 99)
		v = 99;
	p[0] = static_cast<char>('0' + v / 10);
	p[1] = static_cast<char>('0' + v % 10);
}

} // namespace

int timecode_rate_of(int64_t duration, int64_t scale, bool drop, tc_rate *out)
{
	if (duration <= 0 || scale <= 0)
		return -EINVAL;
	const int64_t fps = (scale + duration / 2) / duration;
	if (fps < 1 || fps > 1000)
		return -EINVAL;
	out->fps = static_cast<uint32_t>(fps);
	/* 30000/1001 and 60000/1001, in whatever units the card gives them. */
	out->drop = drop && (fps == 30 || fps == 60) && scale * 1001 == fps * 1000 * duration;
	return 0;
}

int64_t timecode_frames_per_day(tc_rate r)
{
	const int64_t ten_minutes = 600 * static_cast<int64_t>(r.fps) - 9 * dropped_per_minute(r);
	return 144 * ten_minutes;
}

int timecode_to_frames(const timecode &tc, tc_rate r, int64_t *frames)
{
	const int64_t d = dropped_per_minute(r);
	if (tc.hours > 23 || tc.minutes > 59 || tc.seconds > 59 || tc.frames >= r.fps)
		return -EINVAL;
	if (d > 0 && tc.seconds == 0 && tc.frames < d && tc.minutes % 10 != 0)
		return -EINVAL;
	const int64_t minutes = 60 * static_cast<int64_t>(tc.hours) + tc.minutes;
	const int64_t labels = (minutes * 60 + tc.seconds) * static_cast<int64_t>(r.fps) + tc.frames;
	*frames = labels - d * (minutes - minutes / 10);
	return 0;
}

timecode timecode_from_frames(int64_t frames, tc_rate r)
{
	const int64_t day = timecode_frames_per_day(r);
	int64_t n = frames % day;
	if (n < 0)
		n += day;
	const int64_t d = dropped_per_minute(r);
	if (d > 0) {
		/* Put back the numbers skipped before frame n, to count labels. */
		const int64_t fps = r.fps;
		const int64_t per_ten = 600 * fps - 9 * d;
		const int64_t per_minute = 60 * fps - d;
		const int64_t tens = n / per_ten, rest = n % per_ten;
		n += 9 * d * tens + (rest >= d ? d * ((rest - d) / per_minute) : 0);
	}
	const int64_t fps = r.fps;
	timecode tc;
	tc.frames = static_cast<uint8_t>(n % fps);
	n /= fps;
	tc.seconds = static_cast<uint8_t>(n % 60);
	n /= 60;
	tc.minutes = static_cast<uint8_t>(n % 60);
	tc.hours = static_cast<uint8_t>(n / 60);
	return tc;
}

int64_t timecode_frames_for_ms(int64_t ms, int64_t duration, int64_t scale)
{
	if (duration <= 0 || scale <= 0)
		return 0;
	/* frames = ms * scale / (1000 * duration), to the nearest, a half up. */
	const int64_t den = 1000 * duration;
	const int64_t num = 2 * ms * scale + den;
	const int64_t twice = 2 * den;
	return num >= 0 ? num / twice : -((-num + twice - 1) / twice);
}

int timecode_add_ms(const timecode &tc, tc_rate r, int64_t ms, int64_t duration, int64_t scale,
		    timecode *out)
{
	int64_t frames;
	int rc = timecode_to_frames(tc, r, &frames);
	if (rc != 0)
		return rc;
	*out = timecode_from_frames(frames + timecode_frames_for_ms(ms, duration, scale), r);
	return 0;
}

uint8_t timecode_unfold(uint8_t frames, bool field_mark, uint32_t fps, bool high_frame_rate)
{
	if (fps <= 30 || high_frame_rate)
		return frames;
	return static_cast<uint8_t>(2 * frames + (field_mark ? 1 : 0));
}

const char *timecode_format(const timecode &tc, bool drop, char *buf)
{
	put_two(buf, tc.hours);
	buf[2] = ':';
	put_two(buf + 3, tc.minutes);
	buf[5] = ':';
	put_two(buf + 6, tc.seconds);
	buf[8] = drop ? ';' : ':';
	put_two(buf + 9, tc.frames);
	buf[11] = '\0';
	return buf;
}

int timecode_parse(const char *text, timecode *out, bool *drop)
{
	if (text == nullptr)
		return -EINVAL;
	for (int i = 0; i < 11; i++)
		if (text[i] == '\0')
			return -EINVAL;
	if (text[11] != '\0' || text[2] != ':' || text[5] != ':')
		return -EINVAL;
	const char sep = text[8];
	if (sep != ':' && sep != ';' && sep != '.' && sep != ',')
		return -EINVAL;
	const int h = two_digits(text), m = two_digits(text + 3), s = two_digits(text + 6),
		  f = two_digits(text + 9);
	if (h < 0 || m < 0 || s < 0 || f < 0)
		return -EINVAL;
	out->hours = static_cast<uint8_t>(h);
	out->minutes = static_cast<uint8_t>(m);
	out->seconds = static_cast<uint8_t>(s);
	out->frames = static_cast<uint8_t>(f);
	*drop = sep != ':';
	return 0;
}
