/*
 * Counters and the service manager's notification.  See health/health.h.
 */
#include "health/health.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <systemd/sd-daemon.h>

#include "scte104/scte104_decode.h"

health_counters health{};
std::atomic<bool> health_count_operations{false};

namespace {

/* ------------------------------------------------------------ names */

struct op_table {
	const char *names[HEALTH_OP_NAMES] = {};
	int count = 0;
	int unknown = 0;
	int user_defined[2] = {};          /* by kind: 0 single, 1 multiple */
	uint8_t by_id[2][0x0400] = {};     /* the index of each opID below 0x0400, by kind */

	op_table()
	{
		/* Every name the decoder gives, in opID order; the table is its own. */
		const scte104_kind kinds[] = {SCTE104_KIND_SINGLE, SCTE104_KIND_MULTIPLE};
		for (int k = 0; k < 2; k++) {
			for (uint16_t id = 0; id < 0x0400; id++)
				by_id[k][id] = static_cast<uint8_t>(add(scte104_op_name(kinds[k], id)));
			user_defined[k] = add(scte104_op_name(kinds[k], 0x8000));
		}
		unknown = add("unknown");
	}
	int add(const char *name)
	{
		for (int i = 0; i < count; i++)
			if (strcmp(names[i], name) == 0)
				return i;
		if (count < HEALTH_OP_NAMES)
			names[count++] = name;
		return count - 1;
	}
	/* opIDs 0x0400 to 0x7FFF are all unknown, 0x8000 and up user-defined. */
	int of(scte104_kind kind, uint32_t opID) const
	{
		const int k = kind == SCTE104_KIND_SINGLE ? 0 : 1;
		if (opID < 0x0400)
			return by_id[k][opID];
		return opID >= 0x8000 ? user_defined[k] : unknown;
	}
};

/* Built at start-up, before any frame: the capture path only reads it. */
const op_table op_names;

const op_table &ops()
{
	return op_names;
}

/* ------------------------------------------------------------ texts */

std::mutex text_lock; /* a leaf lock: only the two names below */
std::string device_name;
std::string mode_name;

/* ------------------------------------------------------------ notify (main thread) */

struct notify_state {
	bool armed;
	bool ready;
	bool stopping;
	uint64_t watchdog_usec;
	struct timespec last_ping;
	struct timespec last_status;
	std::string status;
};
notify_state notify{};

int64_t since_us(const struct timespec &now, const struct timespec &then)
{
	return (static_cast<int64_t>(now.tv_sec) - then.tv_sec) * 1000000 +
	       (now.tv_nsec - then.tv_nsec) / 1000;
}

void send_status(const struct timespec &now, bool ready)
{
	std::string text = health_status_text();
	notify.last_status = now;
	if (!ready && text == notify.status)
		return;
	notify.status = text;
	/* The status is ours: a '\n' in a device or mode name would start a new field. */
	for (char &c : text)
		if (c == '\n')
			c = ' ';
	sd_notifyf(0, "%sSTATUS=%s", ready ? "READY=1\n" : "", text.c_str());
}

/* ------------------------------------------------------------ operations */

uint32_t be16(const uint8_t *b)
{
	return static_cast<uint32_t>(b[0] << 8 | b[1]);
}

void count_op(scte104_kind kind, uint32_t opID)
{
	health_count(health.operations[ops().of(kind, opID)]);
}

/*
 * Counts the operations of one packet's message by their opIDs, walking
 * only the length fields (the full decode costs a frame ten times more).
 * False when the message does not hold together: its header, time stamp
 * or an operation runs past messageSize or the packet, or the time_type is
 * not defined; the operations before that point are counted.
 */
bool walk_operations(const uint8_t *payload, uint32_t size)
{
	/* A payload starting FF FF is a message sent without its descriptor. */
	const bool bare = size >= 2 && payload[0] == 0xFF && payload[1] == 0xFF;
	const uint8_t *m = bare ? payload : payload + 1;
	uint32_t n = bare ? size : (size > 0 ? size - 1 : 0);
	if (n < 4)
		return false;
	const uint32_t opID = be16(m), message_size = be16(m + 2);
	const bool complete = message_size <= n;
	n = complete ? message_size : n;
	if (opID != 0xFFFF) {
		count_op(SCTE104_KIND_SINGLE, opID);
		return complete && n >= SCTE104_SOM_HEADER;
	}
	uint32_t pos = SCTE104_MOM_HEADER;
	if (pos >= n)
		return false;
	static const uint8_t time_bytes[] = {0, 6, 4, 2};
	if (m[pos] > 3)
		return false;
	pos += 1 + time_bytes[m[pos]];
	if (pos >= n)
		return false;
	const unsigned num_ops = m[pos++];
	for (unsigned i = 0; i < num_ops; i++) {
		if (pos + 4 > n)
			return false;
		count_op(SCTE104_KIND_MULTIPLE, be16(m + pos));
		pos += 4 + be16(m + pos + 2);
		if (pos > n)
			return false;
	}
	return complete;
}

} // namespace

int64_t health_now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const char *health_op_name(int index)
{
	const op_table &t = ops();
	return index >= 0 && index < t.count ? t.names[index] : nullptr;
}

int health_op_index(const char *name)
{
	const op_table &t = ops();
	if (name != nullptr)
		for (int i = 0; i < t.count; i++)
			if (strcmp(t.names[i], name) == 0)
				return i;
	return t.unknown;
}

void health_count_message(const uint8_t *payload, uint32_t size, bool accepted)
{
	const int64_t now = health_now_ms();

	health_count(health.scte104_messages);
	health.last_message_ms.store(now, std::memory_order_relaxed);
	if (accepted) {
		health_count(health.splice_accepted);
		health.last_accepted_ms.store(now, std::memory_order_relaxed);
	} else {
		health_count(health.splice_rejected);
	}
	if (!health_count_operations.load(std::memory_order_relaxed) || payload == nullptr)
		return;
	if (!walk_operations(payload, size))
		health_count(health.decode_errors);
}

void health_set_device(const char *name)
{
	std::lock_guard<std::mutex> hold(text_lock);
	device_name = name != nullptr ? name : "";
}

void health_set_mode(const char *name)
{
	std::lock_guard<std::mutex> hold(text_lock);
	mode_name = name != nullptr ? name : "";
}

std::string health_device(void)
{
	std::lock_guard<std::mutex> hold(text_lock);
	return device_name;
}

std::string health_mode(void)
{
	std::lock_guard<std::mutex> hold(text_lock);
	return mode_name;
}

std::string health_status_text(void)
{
	const auto relaxed = std::memory_order_relaxed;
	const uint64_t accepted = health.splice_accepted.load(relaxed);
	const uint64_t seen = health.scte104_messages.load(relaxed);
	const int64_t last = health.last_message_ms.load(relaxed);
	std::string mode = health_mode();
	char when[32] = "none yet";
	char text[512];

	if (last > 0) {
		time_t secs = static_cast<time_t>(last / 1000);
		struct tm tm;
		localtime_r(&secs, &tm);
		strftime(when, sizeof when, "at %H:%M:%S", &tm);
	}
	const char *state;
	if (notify.stopping)
		state = "stopping";
	else if (health.capture_running.load(relaxed) == 0)
		state = mode.empty() ? "starting" : "not capturing";
	else
		state = health.signal_present.load(relaxed) != 0 ? "signal present" : "signal lost";
	snprintf(text, sizeof text, "%s%s%s, %llu of %llu SCTE-104 messages accepted, last %s",
		 mode.c_str(), mode.empty() ? "" : ", ", state,
		 static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(seen), when);
	return text;
}

int health_notify_start(void)
{
	const char *socket = getenv("NOTIFY_SOCKET");
	if (socket == nullptr || socket[0] == '\0')
		return 0;
	notify.armed = true;
	uint64_t usec = 0;
	if (sd_watchdog_enabled(0, &usec) > 0)
		notify.watchdog_usec = usec;
	clock_gettime(CLOCK_MONOTONIC, &notify.last_ping);
	notify.last_status = notify.last_ping;
	return 1;
}

uint64_t health_watchdog_usec(void)
{
	return notify.watchdog_usec;
}

void health_notify_ready(void)
{
	if (!notify.armed || notify.ready)
		return;
	notify.ready = true;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	send_status(now, true);
}

void health_notify_tick(void)
{
	if (!notify.armed)
		return;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	/*
	 * A quarter of the interval leaves room for one tick's lateness (125 ms
	 * and a frame's work) and still pings at least twice per interval.
	 */
	if (notify.watchdog_usec > 0 &&
	    since_us(now, notify.last_ping) >= static_cast<int64_t>(notify.watchdog_usec / 4)) {
		sd_notify(0, "WATCHDOG=1");
		notify.last_ping = now;
	}
	if (notify.ready && !notify.stopping && since_us(now, notify.last_status) >= 1000000)
		send_status(now, false);
}

void health_notify_stopping(void)
{
	if (!notify.armed || notify.stopping)
		return;
	notify.stopping = true;
	sd_notifyf(0, "STOPPING=1\nSTATUS=%s", "stopping");
}
