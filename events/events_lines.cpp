/*
 * A queued record turned into its lines, on the writer thread: the full
 * decode of a frame's messages and every event's JSON.
 */
#include "events/events_internal.h"

#include <cstdio>
#include <ctime>

namespace {

using ojson = nlohmann::ordered_json;

/* Bytes of an event built by its producer, beside the record: a rough, fixed charge. */
constexpr size_t plain_event_cost = 256;

/* UTC time t as "YYYY-MM-DDTHH:MM:SS.mmmZ". */
void time_text(const struct timespec &t, char out[32])
{
	struct tm tm;
	gmtime_r(&t.tv_sec, &tm);
	size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(out + n, 32 - n, ".%03dZ", static_cast<int>(t.tv_nsec / 1000000));
}

/* The fields every event starts with, in this order; an event's own fields follow. */
ojson events_common(const char *kind, const events_record &r)
{
	char when[32];
	time_text(r.times.wall, when);
	ojson e;
	e["event"] = kind;
	e["time"] = when;
	const events_names *n = r.names.get();
	e["device"] = n != nullptr && n->have_device ? ojson(n->device) : ojson(nullptr);
	e["mode"] = n != nullptr && n->have_mode ? ojson(n->mode) : ojson(nullptr);
	return e;
}

void append(const ojson &e, std::string &out)
{
	out += e.dump(-1, ' ', false, ojson::error_handler_t::replace);
	out += '\n';
}

/* One "scte104" event per message of the frame, in the frame's order. */
uint64_t frame_lines(const events_record &r, events_scratch &s, std::string &out)
{
	const uint32_t n = static_cast<uint32_t>(r.packets.size());
	s.pieces.clear();
	for (const events_packet &p : r.packets)
		s.pieces.push_back(scte104_packet{r.bytes.data() + p.offset, p.size});
	uint64_t lines = 0;
	for (uint32_t at = 0; at < n; lines++) {
		const uint32_t used = scte104_decode_packets(&s.pieces[at], n - at, &s.message);
		ojson e = events_common("scte104", r);
		ojson line_numbers = ojson::array();
		ojson payloads = ojson::array();
		for (uint32_t i = at; i < at + used; i++) {
			line_numbers.push_back(r.packets[i].line);
			payloads.push_back(scte104_hex(s.pieces[i].data, s.pieces[i].size));
		}
		e["lines"] = std::move(line_numbers);
		e["payloads"] = std::move(payloads);
		e["check"] = scte104_verdict(s.pieces[at].data, s.pieces[at].size);
		/* The text log reports the frame's first such packet, unless the lookup refused its size. */
		e["logged"] = at == 0 && r.logged;
		e["message"] = scte104_to_json(s.message);
		append(e, out);
		at += used;
	}
	return lines;
}

} // namespace

uint64_t events_record_lines(const events_record &r, events_scratch &s, std::string &out)
{
	if (r.kind == EVENTS_RECORD_FRAME)
		return frame_lines(r, s, out);
	std::string kind = "unknown";
	if (r.event.is_object()) {
		auto k = r.event.find("event");
		if (k != r.event.end() && k->is_string())
			kind = k->get<std::string>();
	}
	ojson e = events_common(kind.c_str(), r);
	if (r.event.is_object())
		for (auto it = r.event.begin(); it != r.event.end(); ++it)
			if (it.key() != "event")
				e[it.key()] = it.value();
	append(e, out);
	return 1;
}

size_t events_record_cost(const events_record &r)
{
	return sizeof r + r.bytes.capacity() + r.packets.capacity() * sizeof(events_packet) +
	       (r.kind == EVENTS_RECORD_PLAIN ? plain_event_cost : 0);
}
