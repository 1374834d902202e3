/*
 * The events file: one JSON object per line (JSON Lines) beside the text
 * log, for machines.  Every event carries "event" (its kind), "seq" (its
 * number among the events written since events_open, from 1, given by the
 * writer in the order of the lines; the service opens the file once, so
 * it counts the process's events), "time" (UTC, ISO 8601 with milliseconds),
 * "instance" and "host" (where it came from: see events_set_origin),
 * "device" and "mode" (the display name of the device and the name of the
 * display mode in use, null while not known), then its own fields.
 *
 * Producers, on any thread, queue a record; one writer thread, started by
 * events_open, turns each record into its lines and appends them to the
 * file.  A producer never waits for the file and never builds JSON for a
 * frame: it holds the events lock only to queue the record.  The queue
 * holds at most EVENTS_QUEUE_LIMIT records and EVENTS_QUEUE_BYTES bytes
 * of them (counted until the writer is done with a record); beyond either
 * the record is dropped and counted, and the writer then writes an
 * "events_dropped" event with the count (see events_frame_dropped).
 *
 * Records come from a pool and go back to it, so a steady stream of
 * frames costs the capture thread no heap allocation; after a burst the
 * pool keeps at most EVENTS_POOL_KEEP_BYTES and gives the rest back.
 *
 * The writer takes the whole queue at one wake-up and writes it with one
 * open and one write per EVENTS_WRITE_CHUNK of whole lines.  The file is
 * rotated by the log's rule: before the first line of the process, and
 * whenever more than the rotation interval has passed since the last
 * rotation, it is renamed to its name plus "-%Y%m%d_%H%M%S" (local time of
 * the rotation).  It is opened without following a symbolic link at its
 * last component (such a link is reported and left alone, and nothing is
 * written), and SIGXFSZ and SIGPIPE are blocked in the writer, so a file
 * size limit is a write failure (EFBIG) like any other, not the end of the
 * service.
 *
 * While the events file is not open every call below is a no-op that
 * costs one atomic load.
 */
#ifndef TARNWICK_EVENTS_EVENTS_H
#define TARNWICK_EVENTS_EVENTS_H

#include <cstdint>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "timing/frame_time.h"

#define EVENTS_QUEUE_LIMIT 8192                 /* records waiting at most */
#define EVENTS_QUEUE_BYTES (8u * 1024 * 1024)   /* bytes of records waiting at most */
#define EVENTS_POOL_KEEP_BYTES (512u * 1024)    /* bytes of idle records kept for reuse */
#define EVENTS_WRITE_CHUNK (1024u * 1024)       /* lines gathered for one write */

/*
 * Opens the events file path (missing parent directories are created at
 * the first write) and starts the writer thread.  rotate_interval is in
 * seconds; a negative one is taken as 0.  Returns 0, -EINVAL for a null
 * or empty path, -EBUSY when already open, or the negated error of the
 * thread start.
 */
int events_open(const char *path, int32_t rotate_interval);

/*
 * Writes out every record queued before the call, ends the writer and
 * closes.  Events that never reached the file (it could not be written,
 * or they came in during the close) and were not yet reported get one
 * log line with their count ("events_writer: closing PATH, N events
 * lost").  Returns 0, or -1 when not open.
 */
int events_close(void);

/* True between events_open and events_close. */
bool events_enabled(void);

/*
 * A new event of the given kind, for the caller to add its own fields to
 * and pass to events_put; the common fields are written by the writer.
 */
nlohmann::ordered_json events_new(const char *kind);

/*
 * Queues the event (taken over) with the time of the call; drops and
 * counts it when the queue is full.
 */
void events_put(nlohmann::ordered_json &&event);

/*
 * An event made now and queued later (events_release), when a fact it
 * waits for is known: its "time" and the device and mode it names are
 * those of this call.  Null while the file is not open, or when no
 * memory is left (counted as dropped).  The caller owns it until it
 * passes it to events_release.
 */
struct events_held;
events_held *events_hold(nlohmann::ordered_json &&event);

/*
 * Adds the fields of more (an object) to the held event h and queues it
 * as events_put does; one held past the file's close is dropped.
 */
void events_release(events_held *h, const nlohmann::ordered_json &more);

/* Events dropped because the queue was full, since the process started. */
uint64_t events_dropped_total(void);

/*
 * The instance name and the host name every following event carries
 * (copied; null gives null).  Set once, before events_open.
 */
void events_set_origin(const char *instance, const char *host);

/*
 * Queues the "service_started" event: version, pid, and options (taken
 * over: the options in force, an object).  The first event of a run.
 */
void events_service_started(const char *version, long pid, nlohmann::ordered_json &&options);

/*
 * Queues a "capture_failed" event: the step that failed (the card's call
 * or "device", "mode") and the reason, as the log's line gives it.
 */
void events_capture_failed(const char *step, const char *reason);

/* The device and the display mode that the following events name (null: not known). */
void events_set_device(const char *name);
void events_set_mode(const char *name);

/*
 * "capture_stopped": the streams stopped.  A no-op while the events file is
 * not open.  (The events that carry a frame's times, capture_started,
 * mode_change, signal_lost and signal_found, are made by
 * capture/frame_events.h.)
 */
void events_capture_stopped(void);
/*
 * Counts one frame dropped at the capture queue.  The writer reports the
 * count since its last report in a "frames_dropped" event, at most once a
 * second and once more when the file is closed, so a burst of drops gives
 * one event.  Dropped events are reported the same way ("events_dropped").
 */
void events_frame_dropped(void);

/*
 * A frame's SCTE-104 packets, copied by the capture loop for the writer,
 * which decodes them and writes one "scte104" event per message.  Plain
 * data, filled by the producer between events_frame_take and
 * events_frame_put; per-frame facts are added as fields here.
 */

/* When the frame was seen. */
struct events_frame_times {
	struct timespec wall; /* CLOCK_REALTIME when the capture loop took the frame: "time" */
	frame_time card;      /* the card's timecode, stream and card time of the frame */
};

/* One packet: its VANC line and where its bytes lie in events_frame::bytes. */
struct events_packet {
	uint16_t line;
	uint32_t offset;
	uint32_t size;
};

struct events_frame {
	events_frame_times times;
	std::vector<events_packet> packets; /* in the frame's order */
	std::vector<uint8_t> bytes;         /* every packet's payload, back to back */
	bool logged;                        /* the text log reported the first packet */
	int32_t min_pre_roll;               /* milliseconds a normal splice request needs */
};

/*
 * A cleared frame record, from the pool (a new one only when the pool is
 * empty); null while the events file is not open.  Its storage is kept
 * from its earlier use, so filling it allocates only when it must grow.
 * The caller owns it until it passes it to events_frame_put.
 */
events_frame *events_frame_take(void);

/* Appends one packet's bytes (size of them at data, borrowed) to f. */
void events_frame_add(events_frame *f, uint16_t line, const uint8_t *data, uint32_t size);

/*
 * Queues f (taken over: it goes back to the pool once written).  A record
 * that does not fit the queue's limits is dropped and counted as the
 * events its messages would have given.  Returns a cleared record for the
 * caller's next frame, owned as one from events_frame_take: taken from the
 * pool in the same lock hold, or f itself when it was dropped; null when
 * the pool had none.  A record without packets, or any while the file is
 * not open, goes back to the pool, and null is returned.
 */
events_frame *events_frame_put(events_frame *f);

#endif
