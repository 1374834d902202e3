/*
 * Timecode arithmetic: SMPTE timecode labels and frame counts at a display
 * mode's rate, drop-frame counting at 29.97 and 59.94 frames per second,
 * and the "HH:MM:SS:FF" text.  Plain functions over plain values, no state,
 * safe on any thread.
 *
 * A rate is the nominal whole number of frames per second a timecode
 * counts (24, 25, 30, 50, 60, ...), and whether it drops frame numbers.
 * Drop-frame skips frame numbers 0 and 1 (at 30) or 0 to 3 (at 60) at the
 * start of every minute except minutes 0, 10, 20, 30, 40 and 50, so that
 * the labels keep pace with a 1000/1001 rate.  Labels count within one
 * day: frame counts wrap at 24 hours, either way.
 *
 * Above 30 frames per second a timecode that is not a high-frame-rate one
 * (ST 12-3) counts frame pairs; the field mark says which of the pair a
 * frame is.  Such timecodes are unfolded (frame = 2 x FF + field mark)
 * before they are counted here, so that frames run 0 to 59 at 50 and 60.
 */
#ifndef TARNWICK_TIMING_TIMECODE_H
#define TARNWICK_TIMING_TIMECODE_H

#include <cstddef>
#include <cstdint>

struct tc_rate {
	uint32_t fps; /* nominal frames per second, at least 1 */
	bool drop;    /* drop-frame counting (only at 30 and 60) */
};

struct timecode {
	uint8_t hours, minutes, seconds, frames;
};

/* Room for the text of timecode_format, terminator included. */
#define TIMECODE_TEXT_SIZE 12

/*
 * The rate of a display mode whose frame lasts duration / scale seconds:
 * fps the frame rate rounded to a whole number (29.97 counts 30), drop
 * only when asked for and the rate is 30000/1001 or 60000/1001 (no other
 * rate has a drop-frame count).  Returns 0, or -EINVAL for a duration or
 * scale that is not positive or a rate below 1 or above 1000.
 */
int timecode_rate_of(int64_t duration, int64_t scale, bool drop, tc_rate *out);

/* Frames in the 24 hours a timecode counts at rate r. */
int64_t timecode_frames_per_day(tc_rate r);

/*
 * The frame count since 00:00:00:00 of tc at rate r.  Returns 0, or
 * -EINVAL for a field out of range (hours 0-23, minutes and seconds 0-59,
 * frames below r.fps) or a frame number drop-frame skips.
 */
int timecode_to_frames(const timecode &tc, tc_rate r, int64_t *frames);

/* The timecode of frame count frames at rate r, taken modulo a day (negative counts too). */
timecode timecode_from_frames(int64_t frames, tc_rate r);

/*
 * The whole frames nearest to ms milliseconds at a frame of duration /
 * scale seconds, a half rounding up (4000 ms at 30000/1001 is 120); 0 for
 * a duration or scale that is not positive.
 */
int64_t timecode_frames_for_ms(int64_t ms, int64_t duration, int64_t scale);

/*
 * The timecode ms milliseconds (rounded to a frame as above) after tc, at
 * rate r for a frame of duration / scale seconds, past midnight wrapping
 * to 00.  Returns 0, or -EINVAL as timecode_to_frames for tc.
 */
int timecode_add_ms(const timecode &tc, tc_rate r, int64_t ms, int64_t duration, int64_t scale,
		    timecode *out);

/*
 * The frame number of a timecode read from a card's components: above 30
 * frames per second, one that is not high-frame-rate counts pairs and is
 * unfolded as 2 x frames + field mark; any other is frames as it is.
 */
uint8_t timecode_unfold(uint8_t frames, bool field_mark, uint32_t fps, bool high_frame_rate);

/*
 * Writes tc as "HH:MM:SS:FF", with ';' before the frames when drop, into
 * buf (TIMECODE_TEXT_SIZE bytes).  Fields above 99 print as 99.  Returns buf.
 */
const char *timecode_format(const timecode &tc, bool drop, char *buf);

/*
 * Reads "HH:MM:SS:FF" or "HH:MM:SS;FF" (also '.' or ',' before the frames,
 * drop-frame), two digits each field.  Returns 0 with *out and *drop set,
 * or -EINVAL for any other text (field ranges are not checked here).
 */
int timecode_parse(const char *text, timecode *out, bool *drop);

#endif
