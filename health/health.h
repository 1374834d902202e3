/*
 * The service's health, for the machines that watch it: counters of what
 * capture saw, and the service manager's notification protocol.
 *
 * Counters.  The record `health` holds plain atomics.  The capture path
 * (the SDK's callback thread and the capture loop) bumps them with relaxed
 * increments and stores and nothing else: no lock, no allocation, no call
 * into a metrics library.  Readers on any thread (a metrics scrape, the
 * status line) read them relaxed; each value is exact, the set is not a
 * snapshot taken at one instant.  Counters start at 0 with the process and
 * only grow.  The device and mode names are the only texts; they change
 * at device selection and capture start and are kept under a leaf lock of
 * their own, never taken on the frame path.
 *
 * Notification.  When the process was started with NOTIFY_SOCKET in its
 * environment (systemd's Type=notify), health_notify_start arms it:
 * "READY=1" once capture first runs, "STATUS=" lines kept current,
 * "WATCHDOG=1" from the capture loop's tick while WATCHDOG_USEC asks for
 * it, "STOPPING=1" when a stop is taken.  Without NOTIFY_SOCKET every
 * health_notify_* call returns at once and nothing is sent.  The notify
 * calls belong to the main thread (the capture loop's).
 */
#ifndef TARNWICK_HEALTH_HEALTH_H
#define TARNWICK_HEALTH_HEALTH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

/* How many operation names are counted: every name the decoder gives an opID. */
#define HEALTH_OP_NAMES 40

struct health_counters {
	std::atomic<uint64_t> frames_captured;  /* frames with input signal queued for the capture loop */
	std::atomic<uint64_t> frames_dropped;   /* frames with input signal refused by the full queue */
	std::atomic<uint64_t> signal_losses;    /* "signal lost" transitions */
	std::atomic<uint64_t> mode_changes;     /* restarts in a new display mode */
	std::atomic<uint64_t> scte104_messages; /* SCTE-104 packets the log reports ("VANC found") */
	std::atomic<uint64_t> splice_accepted;  /* of those, accepted by the log's check */
	std::atomic<uint64_t> splice_rejected;  /* of those, rejected by it */
	std::atomic<uint64_t> decode_errors;    /* of those, whose structure does not hold together */
	std::atomic<uint64_t> operations[HEALTH_OP_NAMES]; /* by health_op_name index */
	std::atomic<int32_t> signal_present;    /* 1 while frames carry an input signal */
	std::atomic<int32_t> capture_running;   /* 1 between StartStreams OK and StopStreams */
	std::atomic<int64_t> last_message_ms;   /* Unix time (ms) of the last message; 0: none */
	std::atomic<int64_t> last_accepted_ms;  /* of the last accepted splice request; 0: none */
};

/* The process's counters, zero at start. */
extern health_counters health;

/* One more: a relaxed increment, the whole cost on the capture path. */
inline void health_count(std::atomic<uint64_t> &counter)
{
	counter.fetch_add(1, std::memory_order_relaxed);
}

inline void health_set(std::atomic<int32_t> &gauge, int32_t value)
{
	gauge.store(value, std::memory_order_relaxed);
}

/* The current Unix time in milliseconds (CLOCK_REALTIME). */
int64_t health_now_ms(void);

/*
 * The operation names counted, index 0 to HEALTH_OP_NAMES - 1: every name
 * scte104_op_name gives (both message kinds, "user_defined", "unknown"),
 * then null for unused slots.  health_op_index returns the index of name,
 * or the index of "unknown" for a name not in the table.
 */
const char *health_op_name(int index);
int health_op_index(const char *name);

/*
 * True when health_count_message should also count operations and decode
 * errors: set while metrics are served, since nothing else reads them.
 */
extern std::atomic<bool> health_count_operations;

/*
 * Counts one SCTE-104 message the log reports (payload, size bytes, a
 * packet's payload_descriptor first, borrowed) and the log check's
 * verdict, with the time.  While health_count_operations is set it also
 * walks the message's length fields (no full decode: a few loads) to
 * count its operations by the standard's name of each opID, and counts a
 * decode error when the message does not hold together: its header, time
 * stamp or an operation runs past messageSize or the packet (a message in
 * pieces, too), or the time_type is not defined.  Any thread.
 */
void health_count_message(const uint8_t *payload, uint32_t size, bool accepted);

/* The device's display name and the display mode in use (null: not known); copied. */
void health_set_device(const char *name);
void health_set_mode(const char *name);
std::string health_device(void); /* "" when not known */
std::string health_mode(void);   /* "" when not known */

/*
 * The status line, as STATUS= carries it: what capture does now and what it
 * has seen, e.g. "1080i50, signal present, 2 of 5 SCTE-104 messages accepted,
 * last at 14:07:09" (local time).  Before capture first runs it starts with
 * "starting".  Main thread (it reads the notification's state too).
 */
std::string health_status_text(void);

/*
 * Arms notification when NOTIFY_SOCKET is set, and the watchdog when
 * WATCHDOG_USEC (and WATCHDOG_PID, when set, naming this process) asks for
 * it.  Returns 1 when armed, 0 when NOTIFY_SOCKET is not set.
 */
int health_notify_start(void);

/* The watchdog interval asked for, in microseconds; 0 when none. */
uint64_t health_watchdog_usec(void);

/* "READY=1" with the first status line; later calls send nothing. */
void health_notify_ready(void);

/*
 * The capture loop's tick, called at least every 125 ms while it runs:
 * "WATCHDOG=1" once a quarter of the watchdog interval has passed since
 * the last one (so at least twice per interval), and the status line once
 * a second when it has changed.  Costs one clock reading when nothing is due.
 */
void health_notify_tick(void);

/* "STOPPING=1" with the status "stopping"; once. */
void health_notify_stopping(void);

#endif
