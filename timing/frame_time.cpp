/*
 * A frame's time as event fields.  See timing/frame_time.h.
 */
#include "timing/frame_time.h"

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

/* v / scale seconds, to the microsecond; null when not known. */
nlohmann::ordered_json seconds(bool known, int64_t v, int64_t scale)
{
	if (!known || scale <= 0)
		return nullptr;
	const int64_t us = static_cast<int64_t>(
		std::llround(static_cast<long double>(v) * 1000000.0L / static_cast<long double>(scale)));
	return static_cast<double>(us) / 1e6;
}

} // namespace

const char *frame_time_source_name(uint8_t source)
{
	switch (source) {
	case FRAME_TC_RP188: return "rp188";
	case FRAME_TC_RP188_HFR: return "rp188_hfr";
	case FRAME_TC_VITC: return "vitc";
	default: return nullptr;
	}
}

void frame_time_to_json(const frame_time &t, nlohmann::ordered_json &event)
{
	const char *source = frame_time_source_name(t.source);
	if (source != nullptr) {
		char text[TIMECODE_TEXT_SIZE];
		event["timecode"] = timecode_format(t.tc, t.drop, text);
		event["timecode_source"] = source;
	} else {
		event["timecode"] = nullptr;
		event["timecode_source"] = nullptr;
	}
	event["stream_time"] = seconds(t.has_stream_time, t.stream_time, t.scale);
	event["hardware_time"] = seconds(t.has_hardware_time, t.hardware_time, t.scale);
}

int frame_time_after(const frame_time &t, int64_t pre_roll_ms, timecode *out)
{
	tc_rate r;
	if (frame_time_source_name(t.source) == nullptr ||
	    timecode_rate_of(t.duration, t.scale, t.drop, &r) != 0)
		return -ENODATA;
	return timecode_add_ms(t.tc, r, pre_roll_ms, t.duration, t.scale, out);
}
