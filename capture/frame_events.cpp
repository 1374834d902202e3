/*
 * The capture loop's side of the events file.  See capture/frame_events.h.
 *
 * The capture loop's thread alone runs these: the frame in hand and its
 * record need no lock.  A record is taken from the events pool at the
 * frame's first SCTE-104 packet, so frames without one cost nothing, and
 * queueing a record hands back the one for the next cue: one lock hold per
 * cue frame.  frame_events_signal alone runs on the card's callback
 * thread, and touches none of the state below.
 */
#include "capture/frame_events.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "capture/frame_times.h"
#include "events/events.h"

namespace {

IDeckLinkVideoInputFrame *frame_now;
events_frame *record; /* the frame's copies, until queued; then the next frame's */
bool record_used;     /* record holds the current frame's packets */
int32_t min_pre_roll = 4000;
/* Made at a start or a mode change, waiting for the first frame's times. */
std::vector<events_held *> waiting;

void release_waiting(const frame_time &t)
{
	nlohmann::ordered_json fields;
	frame_time_to_json(t, fields);
	for (events_held *h : waiting)
		events_release(h, fields);
	waiting.clear();
}

void copy_packet(void *, uint16_t line, const uint8_t *data, uint32_t size)
{
	if (!record_used) {
		if (record == nullptr)
			record = events_frame_take();
		if (record == nullptr)
			return;
		record->packets.clear();
		record->bytes.clear();
		/* The card's times are read once the walk is over (frame_events_end). */
		clock_gettime(CLOCK_REALTIME, &record->times.wall);
		record->min_pre_roll = min_pre_roll;
		record_used = true;
	}
	events_frame_add(record, line, data, size);
}

const vanc_sink sink = {copy_packet, nullptr};

} // namespace

const vanc_sink *frame_events_begin(IDeckLinkVideoInputFrame *frame)
{
	if (!events_enabled())
		return nullptr;
	if (!waiting.empty()) {
		frame_time t;
		frame_times_read(frame, &t);
		release_waiting(t);
	}
	frame_now = frame;
	record_used = false;
	return &sink;
}

void frame_events_end(bool logged)
{
	IDeckLinkVideoInputFrame *frame = frame_now;
	frame_now = nullptr;
	if (!record_used)
		return;
	record_used = false;
	/*
	 * Read after the walk, not at the first packet inside it: the card
	 * sees the lookup's calls on the packets without others between them.
	 */
	frame_times_read(frame, &record->times.card);
	record->logged = logged;
	record = events_frame_put(record);
}

void frame_events_mode_change(IDeckLinkDisplayMode *mode)
{
	if (!events_enabled() || mode == nullptr)
		return;
	const char *name = nullptr;
	mode->GetName(&name);
	nlohmann::ordered_json e = events_new("mode_change");
	e["new_mode"] = name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
	free(const_cast<char *>(name));
	if (events_held *h = events_hold(std::move(e)))
		waiting.push_back(h);
}

void frame_events_capture_started(const char *mode_name)
{
	events_set_mode(mode_name);
	if (!events_enabled())
		return;
	if (events_held *h = events_hold(events_new("capture_started")))
		waiting.push_back(h);
}

void frame_events_flush(void)
{
	release_waiting(frame_time{});
}

void frame_events_set_min_pre_roll(int32_t ms)
{
	min_pre_roll = ms;
}

void frame_events_signal(IDeckLinkVideoInputFrame *frame, bool lost)
{
	if (!events_enabled())
		return;
	frame_time t;
	frame_times_read(frame, &t);
	nlohmann::ordered_json e = events_new(lost ? "signal_lost" : "signal_found");
	frame_time_to_json(t, e);
	events_put(std::move(e));
}
