/*
 * The capture loop's side of the events file.  See capture/frame_events.h.
 *
 * The capture loop's thread alone runs these: the frame in hand and its
 * record need no lock.  A record is taken from the events pool at the
 * frame's first SCTE-104 packet, so frames without one cost nothing, and
 * queueing a record hands back the one for the next cue: one lock hold per
 * cue frame.
 */
#include "capture/frame_events.h"

#include <cstdlib>
#include <ctime>

#include "events/events.h"

namespace {

IDeckLinkVideoInputFrame *frame_now;
events_frame *record; /* the frame's copies, until queued; then the next frame's */
bool record_used;     /* record holds the current frame's packets */

/* The frame's facts that the events carry, read once, at its first SCTE-104 packet. */
void frame_times(IDeckLinkVideoInputFrame *frame, events_frame_times *out)
{
	(void)frame;
	clock_gettime(CLOCK_REALTIME, &out->wall);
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
		frame_times(frame_now, &record->times);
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
	frame_now = frame;
	record_used = false;
	return &sink;
}

void frame_events_end(bool logged)
{
	frame_now = nullptr;
	if (!record_used)
		return;
	record_used = false;
	record->logged = logged;
	record = events_frame_put(record);
}

void frame_events_mode_change(IDeckLinkDisplayMode *mode)
{
	if (!events_enabled() || mode == nullptr)
		return;
	const char *name = nullptr;
	mode->GetName(&name);
	events_mode_change(name);
	free(const_cast<char *>(name));
}
