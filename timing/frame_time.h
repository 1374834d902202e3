/*
 * A frame's time as the card tells it: its timecode (frames unfolded to
 * count every frame, see timing/timecode.h), where that came from, and
 * its stream time and arrival on the card's clock, as plain values that
 * any thread may copy and format.  Filled from a frame by the capture
 * side (capture/frame_times.h); turned into event fields here.
 */
#ifndef TARNWICK_TIMING_FRAME_TIME_H
#define TARNWICK_TIMING_FRAME_TIME_H

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "timing/timecode.h"

/* Where a frame's timecode came from. */
enum frame_timecode_source : uint8_t {
	FRAME_TC_NONE = 0,
	FRAME_TC_RP188,     /* RP188 (VITC1, VITC2 or LTC): HD modes */
	FRAME_TC_RP188_HFR, /* RP188 high frame rate, counting every frame above 30 */
	FRAME_TC_VITC,      /* VITC: SD modes */
};

struct frame_time {
	/* The mode's frame duration / time scale; both 0 when not known. */
	int64_t duration, scale;
	uint8_t source;  /* FRAME_TC_NONE: no timecode */
	timecode tc;     /* frames counted 0 to the rate's last */
	bool drop;       /* the timecode counts drop-frame */
	bool has_stream_time, has_hardware_time;
	int64_t stream_time, hardware_time; /* in units of 1 / scale */
};

/* "rp188", "rp188_hfr", "vitc"; null for FRAME_TC_NONE or another value. */
const char *frame_time_source_name(uint8_t source);

/*
 * Adds "timecode" ("HH:MM:SS:FF", ';' before the frames for drop-frame),
 * "timecode_source", "stream_time" and "hardware_time" (seconds, to the
 * microsecond) to the JSON object event, each null when not known.
 */
void frame_time_to_json(const frame_time &t, nlohmann::ordered_json &event);

/*
 * The timecode pre_roll_ms milliseconds after the frame of t, rounded to a
 * frame at the mode's rate, drop-frame as the frame's timecode counts.
 * Returns 0; -ENODATA when the frame has no timecode or the mode's rate is
 * not known; -EINVAL when the frame's timecode is not a label of that rate.
 */
int frame_time_after(const frame_time &t, int64_t pre_roll_ms, timecode *out);

#endif
