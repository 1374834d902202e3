/*
 * What the events file's own sources share, and nothing outside events/
 * includes: events.cpp keeps the queue, the pool and the writer thread;
 * events_lines.cpp turns a queued record into its lines.
 */
#ifndef TARNWICK_EVENTS_EVENTS_INTERNAL_H
#define TARNWICK_EVENTS_EVENTS_INTERNAL_H

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/events.h"
#include "scte104/cue_timing.h"
#include "scte104/scte104_decode.h"

/* The names the events of a stretch of time give; shared, never changed once made. */
struct events_names {
	bool have_device = false, have_mode = false;
	std::string device, mode;
};

enum events_record_kind {
	EVENTS_RECORD_PLAIN, /* an event its producer built: "event" and its own fields */
	EVENTS_RECORD_FRAME, /* a frame's SCTE-104 packets: one "scte104" event per message */
};

/*
 * A queued record.  The frame part is the producer's; times.wall is the
 * time of every kind.  A record lives in the queue, then in the writer's
 * batch, then in the pool (or is freed); the producer that fills it is
 * its only user until it is queued.
 */
struct events_record : events_frame {
	events_record *next = nullptr;
	events_record_kind kind = EVENTS_RECORD_PLAIN;
	std::shared_ptr<const events_names> names; /* at the time it was queued */
	nlohmann::ordered_json event;              /* EVENTS_RECORD_PLAIN only */
	size_t cost = 0; /* bytes it holds, counted against the budget until the writer is done */
};

/* The writer's scratch, reused from record to record. */
struct events_scratch {
	std::vector<scte104_packet> pieces;
	scte104_message message;
	cue_repeats repeats; /* the input's last messages, by the seq of their lines */
};

/*
 * Appends the lines of r to out: one JSON object and a newline per event
 * (a frame gives one per message, the others one).  Returns how many.
 * The one place that turns a record into text; every event starts with
 * the fields common to all, written in one place (events_lines.cpp).
 * Invalid UTF-8 (a device name, say) is replaced, never thrown.
 */
uint64_t events_record_lines(const events_record &r, events_scratch &s, std::string &out);

/*
 * Takes back the seq numbers of the last lines lines made, which did not
 * reach the file, so that the next line made carries the next number
 * after the last one written: the file's seq runs without a gap.  The
 * repeats window of s forgets the numbers taken back, so that no later
 * repeat_of names a line that is not in the file.  The writer's thread
 * only.
 */
void events_seq_unwind(uint64_t lines, events_scratch &s);

/* The next line made is numbered 1 again (a new writer).  The writer's thread only. */
void events_seq_restart(void);

/* The bytes a record holds (the structure and its storage's capacity). */
size_t events_record_cost(const events_record &r);

#endif
