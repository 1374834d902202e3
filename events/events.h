/*
 * The events file: one JSON object per line (JSON Lines) beside the text
 * log, for machines.  Every event carries "event" (its kind), "seq" (its
 * number among the events this process wrote, from 1, given by the writer
 * in the order of the lines), "time" (UTC, ISO 8601 with milliseconds),
 * "instance" and "host" (where it came from: see events_set_origin),
 * "device" and "mode" (the display name of the device and the name of the
 * display mode in use, null while not known), then its own fields.
 *
 * Producers, on any thread, queue the event; one writer thread, started by
 * events_open, turns each into a line and appends it to the file.  A
 * producer never waits for the file: it holds the events lock only to
 * append to a queue of at most EVENTS_QUEUE_LIMIT events, and when the
 * queue is full the event is dropped and counted; the writer then writes
 * an "events_dropped" event with the count (see events_frame_dropped).  The file is rotated by the
 * log's rule: before the first line of the process, and whenever more than
 * the rotation interval has passed since the last rotation, it is renamed
 * to its name plus "-%Y%m%d_%H%M%S" (local time of the rotation).
 *
 * While the events file is not open every call below is a no-op that
 * costs one atomic load.
 */
#ifndef TARNWICK_EVENTS_EVENTS_H
#define TARNWICK_EVENTS_EVENTS_H

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#define EVENTS_QUEUE_LIMIT 8192 /* events waiting at most */

/*
 * Opens the events file path (missing parent directories are created at
 * the first write) and starts the writer thread.  rotate_interval is in
 * seconds; a negative one is taken as 0.  Returns 0, -EINVAL for a null
 * or empty path, -EBUSY when already open, or the negated error of the
 * thread start.
 */
int events_open(const char *path, int32_t rotate_interval);

/*
 * Writes out every event queued before the call, ends the writer and
 * closes.  Returns 0, or -1 when not open.
 */
int events_close(void);

/* True between events_open and events_close. */
bool events_enabled(void);

/*
 * A new event of the given kind with its common fields filled in, for the
 * caller to add its own fields to and pass to events_put.
 */
nlohmann::ordered_json events_new(const char *kind);

/* Queues the event (taken over); drops and counts it when the queue is full. */
void events_put(nlohmann::ordered_json &&event);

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

/* The capture events.  Each is a no-op while the events file is not open. */
void events_capture_started(const char *mode);        /* streams started in mode */
void events_mode_change(const char *mode);            /* capture restarts in mode */
void events_capture_stopped(void);                    /* streams stopped */
void events_signal_lost(void);
void events_signal_found(void);
/*
 * Counts one frame dropped at the capture queue.  The writer reports the
 * count since its last report in a "frames_dropped" event, at most once a
 * second and once more when the file is closed, so a burst of drops gives
 * one event.  Dropped events are reported the same way ("events_dropped").
 */
void events_frame_dropped(void);

#endif
