/*
 * A frame's timecode and times.  See capture/frame_times.h.
 */
#include "capture/frame_times.h"

#include <atomic>

namespace {

/* The mode in force, for the capture loop's thread and the SDK's callback thread. */
std::atomic<int64_t> mode_duration{0}, mode_scale{0};
std::atomic<long> mode_height{0};

/* SD modes carry VITC, HD modes RP188. */
constexpr long SD_MAX_HEIGHT = 576;

/* The timecode of format on frame into *out; false when it has none. */
bool read_timecode(IDeckLinkVideoInputFrame *frame, BMDTimecodeFormat format, uint32_t fps,
		   bool high_frame_rate, frame_time *out)
{
	IDeckLinkTimecode *tc = nullptr;
	if (frame->GetTimecode(format, &tc) != S_OK || tc == nullptr)
		return false;
	uint8_t h = 0, m = 0, s = 0, f = 0;
	const bool ok = tc->GetComponents(&h, &m, &s, &f) == S_OK;
	const BMDTimecodeFlags flags = ok ? tc->GetFlags() : 0;
	tc->Release();
	if (!ok)
		return false;
	out->tc = {h, m, s, timecode_unfold(f, (flags & bmdTimecodeFieldMark) != 0, fps, high_frame_rate)};
	out->drop = (flags & bmdTimecodeIsDropFrame) != 0;
	return true;
}

} // namespace

void frame_times_set_mode(BMDTimeValue duration, BMDTimeScale scale, long height)
{
	mode_duration.store(duration);
	mode_scale.store(scale);
	mode_height.store(height);
}

void frame_times_read(IDeckLinkVideoInputFrame *frame, frame_time *out)
{
	*out = frame_time{};
	out->duration = mode_duration.load();
	out->scale = mode_scale.load();
	if (frame == nullptr)
		return;
	tc_rate rate{0, false};
	const bool rated = timecode_rate_of(out->duration, out->scale, false, &rate) == 0;
	if (mode_height.load() > SD_MAX_HEIGHT) {
		if (rated && rate.fps > 30 &&
		    read_timecode(frame, bmdTimecodeRP188HighFrameRate, rate.fps, true, out))
			out->source = FRAME_TC_RP188_HFR;
		else if (read_timecode(frame, bmdTimecodeRP188Any, rate.fps, false, out))
			out->source = FRAME_TC_RP188;
	} else if (read_timecode(frame, bmdTimecodeVITC, rate.fps, false, out)) {
		out->source = FRAME_TC_VITC;
	}
	if (out->scale <= 0)
		return;
	BMDTimeValue t = 0, d = 0;
	if (frame->GetStreamTime(&t, &d, out->scale) == S_OK) {
		out->has_stream_time = true;
		out->stream_time = t;
	}
	if (frame->GetHardwareReferenceTimestamp(out->scale, &t, &d) == S_OK) {
		out->has_hardware_time = true;
		out->hardware_time = t;
	}
}
