/*
 * A queued record turned into its lines, on the writer thread: the full
 * decode of a frame's messages and every event's JSON.
 */
#include "events/events_internal.h"

#include "scte104/cue_timing.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using ojson = nlohmann::ordered_json;

/* Where every event comes from: set before the writer starts, then only read by it. */
std::string origin_instance, origin_host;
bool have_instance, have_host;
/* The number of the last line made: the writer's alone, so the lines are numbered in file order. */
uint64_t last_seq;

/* Bytes of an event built by its producer, beside the record: a rough, fixed charge. */
constexpr size_t plain_event_cost = 256;

/* UTC time t as "YYYY-MM-DDTHH:MM:SS.mmmZ"; the writer's thread only (the second is kept). */
void time_text(const struct timespec &t, char out[32])
{
	static time_t second = -1;
	static char seconds_text[24];
	static size_t seconds_len;
	if (t.tv_sec != second) {
		struct tm tm;
		gmtime_r(&t.tv_sec, &tm);
		seconds_len = strftime(seconds_text, sizeof seconds_text, "%Y-%m-%dT%H:%M:%S", &tm);
		second = t.tv_sec;
	}
	memcpy(out, seconds_text, seconds_len);
	const int ms = static_cast<int>(t.tv_nsec / 1000000);
	out[seconds_len] = '.';
	out[seconds_len + 1] = static_cast<char>('0' + ms / 100);
	out[seconds_len + 2] = static_cast<char>('0' + ms / 10 % 10);
	out[seconds_len + 3] = static_cast<char>('0' + ms % 10);
	out[seconds_len + 4] = 'Z';
	out[seconds_len + 5] = '\0';
}

/* A text that needs no escape and is plain ASCII: written as it is. */
bool plain_text(const std::string &t)
{
	for (unsigned char c : t)
		if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
			return false;
	return true;
}

void append_string(const std::string &t, std::string &out)
{
	if (plain_text(t)) {
		out += '"';
		out += t;
		out += '"';
	} else {
		/* Escapes, other UTF-8 and invalid bytes (replaced) as the library writes them. */
		out += ojson(t).dump(-1, ' ', false, ojson::error_handler_t::replace);
	}
}

/*
 * v in its compact form, byte for byte as dump(-1, ' ', false, replace)
 * writes it, without that serialiser's cost per character: the texts of
 * an event are nearly all plain ASCII (names, hex), and numbers integers.
 */
void append_json(const ojson &v, std::string &out)
{
	char digits[24];
	switch (v.type()) {
	case nlohmann::json::value_t::object: {
		out += '{';
		bool first = true;
		for (auto it = v.begin(); it != v.end(); ++it) {
			if (!first)
				out += ',';
			first = false;
			append_string(it.key(), out);
			out += ':';
			append_json(it.value(), out);
		}
		out += '}';
		break;
	}
	case nlohmann::json::value_t::array: {
		out += '[';
		bool first = true;
		for (const ojson &item : v) {
			if (!first)
				out += ',';
			first = false;
			append_json(item, out);
		}
		out += ']';
		break;
	}
	case nlohmann::json::value_t::string:
		append_string(v.get_ref<const std::string &>(), out);
		break;
	case nlohmann::json::value_t::boolean:
		out += v.get<bool>() ? "true" : "false";
		break;
	case nlohmann::json::value_t::null:
		out += "null";
		break;
	case nlohmann::json::value_t::number_integer: {
		auto r = std::to_chars(digits, digits + sizeof digits, v.get<int64_t>());
		out.append(digits, r.ptr);
		break;
	}
	case nlohmann::json::value_t::number_unsigned: {
		auto r = std::to_chars(digits, digits + sizeof digits, v.get<uint64_t>());
		out.append(digits, r.ptr);
		break;
	}
	default: /* floating point, binary, discarded: the library's own form */
		out += v.dump(-1, ' ', false, ojson::error_handler_t::replace);
		break;
	}
}

/*
 * One event's line, written field by field in order: "{", the fields
 * with their commas, and "}\n" at end().  Values are written as JSON
 * writes them; a text that is not valid UTF-8 has its bad bytes replaced.
 */
struct event_line {
	std::string &out;
	bool first = true;

	void key(const char *k)
	{
		out += first ? '{' : ',';
		first = false;
		out += '"';
		out += k; /* the events' own names: plain ASCII */
		out += "\":";
	}
	void text(const char *k, const std::string &v)
	{
		key(k);
		append_string(v, out);
	}
	void text_or_null(const char *k, const std::string *v)
	{
		key(k);
		if (v != nullptr)
			append_string(*v, out);
		else
			out += "null";
	}
	void number(const char *k, uint64_t v)
	{
		char digits[24];
		key(k);
		out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
	}
	void boolean(const char *k, bool v)
	{
		key(k);
		out += v ? "true" : "false";
	}
	void json(const char *k, const ojson &v)
	{
		key(k);
		append_json(v, out);
	}
	void end()
	{
		out += first ? "{}\n" : "}\n";
	}
};

/* The fields every event starts with, in this order; an event's own fields follow. */
void events_common(event_line &line, const char *kind, const events_record &r)
{
	char when[32];
	time_text(r.times.wall, when);
	const events_names *n = r.names.get();
	line.text("event", kind);
	line.number("seq", ++last_seq);
	line.text("time", when);
	line.text_or_null("instance", have_instance ? &origin_instance : nullptr);
	line.text_or_null("host", have_host ? &origin_host : nullptr);
	line.text_or_null("device", n != nullptr && n->have_device ? &n->device : nullptr);
	line.text_or_null("mode", n != nullptr && n->have_mode ? &n->mode : nullptr);
}

/*
 * One "scte104" event per message of the frame, in the frame's order;
 * the frame's own facts (r.times) are written with every message's event.
 */
uint64_t frame_lines(const events_record &r, events_scratch &s, std::string &out)
{
	const uint32_t n = static_cast<uint32_t>(r.packets.size());
	s.pieces.clear();
	for (const events_packet &p : r.packets)
		s.pieces.push_back(scte104_packet{r.bytes.data() + p.offset, p.size});
	uint64_t lines = 0;
	for (uint32_t at = 0; at < n; lines++) {
		const uint32_t used = scte104_decode_packets(&s.pieces[at], n - at, &s.message);
		event_line line{out};
		events_common(line, "scte104", r);
		line.key("lines");
		for (uint32_t i = at; i < at + used; i++) {
			char digits[8];
			out += i == at ? '[' : ',';
			out.append(digits, std::to_chars(digits, digits + sizeof digits, r.packets[i].line).ptr);
		}
		out += ']';
		line.key("payloads");
		for (uint32_t i = at; i < at + used; i++) {
			static const char hex_digits[] = "0123456789abcdef";
			out += i == at ? "[\"" : ",\"";
			size_t to = out.size();
			out.resize(to + 2 * static_cast<size_t>(s.pieces[i].size));
			for (uint32_t b = 0; b < s.pieces[i].size; b++) {
				out[to++] = hex_digits[s.pieces[i].data[b] >> 4];
				out[to++] = hex_digits[s.pieces[i].data[b] & 0xF];
			}
			out += '"';
		}
		out += ']';
		line.text("check", scte104_verdict(s.pieces[at].data, s.pieces[at].size));
		/* The text log reports the frame's first such packet, unless the lookup refused its size. */
		line.boolean("logged", at == 0 && r.logged);
		/* The frame's times, then the decode with each request's splice timecode and SCTE-35. */
		ojson times;
		frame_time_to_json(r.times.card, times);
		for (auto it = times.begin(); it != times.end(); ++it)
			line.json(it.key().c_str(), it.value());
		/*
		 * A repeat names the seq of the first line of its bytes that was
		 * written (see events_seq_unwind).
		 */
		uint64_t first = 0;
		const int repeat = cue_repeat_check(s.repeats, s.message, last_seq, &first);
		if (repeat == CUE_REPEAT) {
			line.number("repeat_of", first);
		} else if (repeat == CUE_DUPLICATE) {
			line.key("repeat_of");
			out += "null";
		}
		line.key("message");
		cue_timing_append_json(s.message, r.times.card, r.min_pre_roll, out);
		line.end();
		at += used;
	}
	return lines;
}

} // namespace

void events_seq_restart(void)
{
	last_seq = 0;
}

void events_seq_unwind(uint64_t lines, events_scratch &s)
{
	last_seq -= lines < last_seq ? lines : last_seq;
	if (lines > 0)
		cue_repeats_forget_after(s.repeats, last_seq);
}

void events_set_origin(const char *instance, const char *host)
{
	have_instance = instance != nullptr;
	origin_instance = instance != nullptr ? instance : "";
	have_host = host != nullptr;
	origin_host = host != nullptr ? host : "";
}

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
	event_line line{out};
	events_common(line, kind.c_str(), r);
	if (r.event.is_object()) {
		for (auto it = r.event.begin(); it != r.event.end(); ++it) {
			if (it.key() == "event")
				continue;
			out += ',';
			append_string(it.key(), out);
			out += ':';
			append_json(it.value(), out);
		}
	}
	line.end();
	return 1;
}

size_t events_record_cost(const events_record &r)
{
	return sizeof r + r.bytes.capacity() + r.packets.capacity() * sizeof(events_packet) +
	       (r.kind == EVENTS_RECORD_PLAIN ? plain_event_cost : 0);
}
