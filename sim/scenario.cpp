/*
 * The scenario reader.  See sim/scenario.h; the format is in sim/README.md.
 *
 * Every word of the format is looked up in a table of its own, so the
 * tables below are the vocabulary.
 */
#include "sim/scenario.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace sim {

const std::vector<mode_spec> &default_modes()
{
	static const std::vector<mode_spec> modes = {
		{"NTSC", fourcc("ntsc"), 720, 486, 1001, 30000, bmdLowerFieldFirst},
		{"PAL", fourcc("pal "), 720, 576, 1000, 25000, bmdUpperFieldFirst},
		{"720p50", fourcc("hp50"), 1280, 720, 1000, 50000, bmdProgressiveFrame},
		{"720p59.94", fourcc("hp59"), 1280, 720, 1001, 60000, bmdProgressiveFrame},
		{"720p60", fourcc("hp60"), 1280, 720, 1000, 60000, bmdProgressiveFrame},
		{"1080i50", fourcc("Hi50"), 1920, 1080, 1000, 25000, bmdUpperFieldFirst},
		{"1080i59.94", fourcc("Hi59"), 1920, 1080, 1001, 30000, bmdUpperFieldFirst},
		{"1080i60", fourcc("Hi60"), 1920, 1080, 1000, 30000, bmdUpperFieldFirst},
		{"1080p23.98", fourcc("Hp23"), 1920, 1080, 1001, 24000, bmdProgressiveFrame},
		{"1080p24", fourcc("Hp24"), 1920, 1080, 1000, 24000, bmdProgressiveFrame},
		{"1080p25", fourcc("Hp25"), 1920, 1080, 1000, 25000, bmdProgressiveFrame},
		{"1080p29.97", fourcc("Hp29"), 1920, 1080, 1001, 30000, bmdProgressiveFrame},
		{"1080p30", fourcc("Hp30"), 1920, 1080, 1000, 30000, bmdProgressiveFrame},
		{"1080p50", fourcc("Hp50"), 1920, 1080, 1000, 50000, bmdProgressiveFrame},
		{"1080p59.94", fourcc("Hp59"), 1920, 1080, 1001, 60000, bmdProgressiveFrame},
		{"1080p60", fourcc("Hp60"), 1920, 1080, 1000, 60000, bmdProgressiveFrame},
		{"2160p23.98", fourcc("4k23"), 3840, 2160, 1001, 24000, bmdProgressiveFrame},
		{"2160p24", fourcc("4k24"), 3840, 2160, 1000, 24000, bmdProgressiveFrame},
		{"2160p25", fourcc("4k25"), 3840, 2160, 1000, 25000, bmdProgressiveFrame},
		{"2160p29.97", fourcc("4k29"), 3840, 2160, 1001, 30000, bmdProgressiveFrame},
		{"2160p30", fourcc("4k30"), 3840, 2160, 1000, 30000, bmdProgressiveFrame},
		{"2160p50", fourcc("4k50"), 3840, 2160, 1000, 50000, bmdProgressiveFrame},
		{"2160p59.94", fourcc("4k59"), 3840, 2160, 1001, 60000, bmdProgressiveFrame},
		{"2160p60", fourcc("4k60"), 3840, 2160, 1000, 60000, bmdProgressiveFrame},
	};
	return modes;
}

namespace {

struct parse_error {
	std::string where, what;
};

/* One word of the format and what it stands for. */
template <class V> struct word {
	const char *text;
	V value;
};

/* The entry of the table for t; null when t is not one of its words. */
template <class V, size_t N> const V *find_word(const word<V> (&table)[N], const std::string &t)
{
	for (const word<V> &w : table)
		if (t == w.text)
			return &w.value;
	return nullptr;
}

const word<BMDFieldDominance> dominance_words[] = {
	{"lowr", bmdLowerFieldFirst},
	{"uppr", bmdUpperFieldFirst},
	{"prog", bmdProgressiveFrame},
	{"psf ", bmdProgressiveSegmentedFrame},
	{"psf", bmdProgressiveSegmentedFrame},
	{"unknown", bmdUnknownFieldDominance},
};

const word<int> signal_words[] = {
	{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
	{"SIGALRM", SIGALRM}, {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},
	{"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE}, {"SIGKILL", SIGKILL},
};

const word<bool> pace_words[] = {
	{"realtime", false},
	{"fast", true},
};

const word<end_kind> end_words[] = {
	{"stop", END_STOP},
	{"loop", END_LOOP},
};

const word<bool scenario::*> scenario_failure_words[] = {
	{"create_iterator", &scenario::fail_create},
};

const word<bool device_spec::*> interface_words[] = {
	{"input", &device_spec::offers_input},
	{"status", &device_spec::offers_status},
	{"attributes", &device_spec::offers_attributes},
};

const word<bool device_spec::*> device_failure_words[] = {
	{"next", &device_spec::fail_next},
	{"display_mode_iterator", &device_spec::fail_mode_iterator},
	{"enable_video", &device_spec::fail_enable_video},
	{"enable_video_restart", &device_spec::fail_enable_video_restart},
	{"enable_audio", &device_spec::fail_enable_audio},
	{"start_streams", &device_spec::fail_start},
};

/* The frame keys that are plain true-or-false settings. */
const word<bool frame_content::*> frame_flag_words[] = {
	{"null", &frame_content::null_frame},
	{"no_audio", &frame_content::no_audio},
	{"no_ancillary", &frame_content::no_ancillary},
	{"fail_packet_iterator", &frame_content::fail_packet_iterator},
	{"fail_get_bytes", &frame_content::fail_get_bytes},
	{"hang", &frame_content::hang},
	{"no_timecode", &frame_content::no_timecode},
};

const word<uint32_t> timecode_format_words[] = {
	{"rp188_vitc1", TC_RP188_VITC1}, {"rp188_vitc2", TC_RP188_VITC2},
	{"rp188_ltc", TC_RP188_LTC},     {"rp188_hfr", TC_RP188_HFR},
	{"vitc", TC_VITC},
};

class parser {
public:
	std::vector<std::string> path;

	[[noreturn]] void fail(const std::string &what)
	{
		std::string where;
		for (auto &p : path)
			where += p;
		throw parse_error{where.empty() ? "top level" : where, what};
	}

	void keys(const json &j, std::initializer_list<const char *> allowed)
	{
		if (!j.is_object())
			fail("expected an object");
		for (auto it = j.begin(); it != j.end(); ++it) {
			bool ok = false;
			for (const char *a : allowed)
				ok = ok || it.key() == a;
			if (!ok)
				fail("unknown key \"" + it.key() + "\"");
		}
	}

	struct scope {
		parser &p;
		scope(parser &pp, const std::string &s) : p(pp) { p.path.push_back(s); }
		~scope() { p.path.pop_back(); }
	};

	/* Calls fn(item, index) for each item of the list j[key], each under its own place. */
	template <class F> void each_item(const json &j, const char *key, F &&fn)
	{
		scope s(*this, std::string(".") + key);
		if (!j[key].is_array())
			fail("expected a list");
		size_t i = 0;
		for (auto &item : j[key]) {
			scope si(*this, "[" + std::to_string(i) + "]");
			fn(item, i);
			i++;
		}
	}

	/*
	 * Sets, for each word of the list j[key], the member the table gives it
	 * in *target; a word not in the table fails with "unknown <what> <item>".
	 */
	template <class T, size_t N>
	void set_words(const json &j, const char *key, const word<bool T::*> (&table)[N], T *target,
		       const char *what)
	{
		scope s(*this, std::string(".") + key);
		if (!j[key].is_array())
			fail("expected a list");
		for (auto &item : j[key]) {
			bool T::*const *member =
				item.is_string() ? find_word(table, item.get<std::string>()) : nullptr;
			if (member == nullptr)
				fail(std::string("unknown ") + what + " " + item.dump());
			target->**member = true;
		}
	}

	/* A number, or a text: decimal, 0x hex, or (when allow_fourcc) four characters. */
	uint64_t number(const json &j, const char *key, uint64_t max, bool allow_fourcc = false)
	{
		scope s(*this, std::string(".") + key);
		uint64_t v = 0;
		if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
			v = j.get<uint64_t>();
		} else if (j.is_string()) {
			std::string t = j.get<std::string>();
			if (allow_fourcc && t.size() == 4 && !(t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) &&
			    t.find_first_not_of("0123456789") != std::string::npos) {
				v = fourcc(t.c_str());
			} else {
				char *end = nullptr;
				errno = 0;
				unsigned long long u = std::strtoull(t.c_str(), &end, 0);
				if (t.empty() || *end || errno || t[0] == '-')
					fail("not a number: \"" + t + "\"");
				v = u;
			}
		} else {
			fail("expected a number");
		}
		if (v > max)
			fail("out of range: " + std::to_string(v));
		return v;
	}

	bool flag(const json &j, const char *key)
	{
		if (!j.is_boolean()) {
			scope s(*this, std::string(".") + key);
			fail("expected true or false");
		}
		return j.get<bool>();
	}

	std::string text(const json &j, const char *key)
	{
		if (!j.is_string()) {
			scope s(*this, std::string(".") + key);
			fail("expected a text");
		}
		return j.get<std::string>();
	}

	std::vector<uint8_t> hex(const json &j)
	{
		scope s(*this, ".bytes");
		if (!j.is_string())
			fail("expected a hex text");
		std::vector<uint8_t> out;
		int half = -1;
		for (char c : j.get<std::string>()) {
			if (c == ' ' || c == '\t' || c == '\n' || c == ':')
				continue;
			int d;
			if (c >= '0' && c <= '9')
				d = c - '0';
			else if (c >= 'a' && c <= 'f')
				d = c - 'a' + 10;
			else if (c >= 'A' && c <= 'F')
				d = c - 'A' + 10;
			else
				fail(std::string("not a hex digit: '") + c + "'");
			if (half < 0) {
				half = d;
			} else {
				out.push_back((uint8_t)(half << 4 | d));
				half = -1;
			}
		}
		if (half >= 0)
			fail("odd number of hex digits");
		return out;
	}

	BMDFieldDominance dominance(const json &j)
	{
		if (j.is_string()) {
			const BMDFieldDominance *d = find_word(dominance_words, j.get<std::string>());
			if (d != nullptr)
				return *d;
		}
		return (BMDFieldDominance)number(j, "dominance", UINT32_MAX);
	}

	mode_spec mode(const json &j)
	{
		keys(j, {"name", "code", "width", "height", "duration", "scale", "dominance"});
		for (const char *k : {"name", "code", "width", "height", "duration", "scale", "dominance"})
			if (!j.contains(k))
				fail(std::string("missing \"") + k + "\"");
		mode_spec m;
		m.name = text(j["name"], "name");
		m.code = (BMDDisplayMode)number(j["code"], "code", UINT32_MAX, true);
		m.width = (long)number(j["width"], "width", INT32_MAX);
		m.height = (long)number(j["height"], "height", INT32_MAX);
		m.duration = (BMDTimeValue)number(j["duration"], "duration", INT64_MAX);
		m.scale = (BMDTimeScale)number(j["scale"], "scale", INT64_MAX);
		if (m.duration == 0 || m.scale == 0)
			fail("duration and scale must be positive");
		m.dominance = dominance(j["dominance"]);
		return m;
	}

	/* A mode of the device by code or name. */
	mode_spec mode_ref(const json &j, const std::vector<mode_spec> &modes)
	{
		if (j.is_string()) {
			std::string t = j.get<std::string>();
			for (auto &m : modes)
				if (m.name == t)
					return m;
		}
		BMDDisplayMode code = (BMDDisplayMode)number(j, "mode", UINT32_MAX, true);
		for (auto &m : modes)
			if (m.code == code)
				return m;
		scope s(*this, ".mode");
		fail("not a mode of this device");
	}

	std::shared_ptr<const frame_content> frame(const json &j)
	{
		scope s(*this, ".frame");
		keys(j, {"packets", "no_signal", "flags", "null", "no_audio", "no_ancillary",
			 "fail_packet_iterator", "fail_get_bytes", "no_timecode", "hang"});
		auto f = std::make_shared<frame_content>();
		if (j.contains("flags"))
			f->flags = (BMDFrameFlags)number(j["flags"], "flags", UINT32_MAX);
		if (j.contains("no_signal") && flag(j["no_signal"], "no_signal"))
			f->flags |= bmdFrameHasNoInputSource;
		for (const auto &w : frame_flag_words)
			if (j.contains(w.text))
				(*f).*w.value = flag(j[w.text], w.text);
		if (j.contains("packets")) {
			each_item(j, "packets", [&](const json &p, size_t) {
				keys(p, {"did", "sdid", "line", "bytes"});
				for (const char *k : {"did", "sdid"})
					if (!p.contains(k))
						fail(std::string("missing \"") + k + "\"");
				vanc_packet v;
				v.did = (uint8_t)number(p["did"], "did", 0xFF);
				v.sdid = (uint8_t)number(p["sdid"], "sdid", 0xFF);
				if (p.contains("line"))
					v.line = (uint32_t)number(p["line"], "line", UINT32_MAX);
				if (p.contains("bytes"))
					v.bytes = hex(p["bytes"]);
				f->packets.push_back(std::move(v));
			});
		}
		return f;
	}

	step timeline_step(const json &j, const std::vector<mode_spec> &modes)
	{
		keys(j, {"frame", "repeat", "mode_change", "pause_ms", "signal"});
		int kinds = (int)j.contains("frame") + (int)j.contains("mode_change") +
			    (int)j.contains("pause_ms") + (int)j.contains("signal");
		if (kinds != 1)
			fail("needs exactly one of \"frame\", \"mode_change\", \"pause_ms\", \"signal\"");
		step st;
		if (j.contains("repeat") && !j.contains("frame"))
			fail("\"repeat\" belongs to a frame");
		if (j.contains("frame")) {
			st.what = STEP_FRAME;
			st.frame = frame(j["frame"]);
			if (j.contains("repeat"))
				st.repeat = (unsigned)number(j["repeat"], "repeat", UINT32_MAX);
		} else if (j.contains("signal")) {
			st.what = STEP_SIGNAL;
			st.signo = signal_number(j["signal"]);
		} else if (j.contains("pause_ms")) {
			st.what = STEP_PAUSE;
			st.pause_ms = (unsigned)number(j["pause_ms"], "pause_ms", 3600000);
		} else {
			scope s(*this, ".mode_change");
			const json &m = j["mode_change"];
			keys(m, {"mode", "events", "detected", "hold"});
			if (!m.contains("mode"))
				fail("missing \"mode\"");
			st.what = STEP_MODE_CHANGE;
			st.mode = mode_ref(m["mode"], modes);
			if (m.contains("events"))
				st.events = (uint32_t)number(m["events"], "events", UINT32_MAX);
			if (m.contains("detected"))
				st.detected = (uint32_t)number(m["detected"], "detected", UINT32_MAX);
			st.hold = (st.events & bmdVideoInputDisplayModeChanged) != 0;
			if (m.contains("hold"))
				st.hold = flag(m["hold"], "hold");
		}
		return st;
	}

	timecode_spec timecode_of(const json &j)
	{
		scope s(*this, ".timecode");
		keys(j, {"start", "drop_frame", "formats"});
		timecode_spec t;
		t.on = true;
		if (j.contains("start")) {
			const std::string start = text(j["start"], "start");
			if (timecode_parse(start.c_str(), &t.start, &t.drop) != 0 || t.start.hours > 23 ||
			    t.start.minutes > 59 || t.start.seconds > 59 || t.start.frames > 59) {
				scope ss(*this, ".start");
				fail("expected \"HH:MM:SS:FF\" or \"HH:MM:SS;FF\": \"" + start + "\"");
			}
		}
		if (j.contains("drop_frame"))
			t.drop = flag(j["drop_frame"], "drop_frame");
		if (j.contains("formats")) {
			scope sf(*this, ".formats");
			const json &f = j["formats"];
			t.formats = 0;
			if (f.is_string() && f.get<std::string>() == "none")
				return t;
			if (!f.is_array())
				fail("expected a list or \"none\"");
			for (auto &item : f) {
				const uint32_t *bit = item.is_string()
							      ? find_word(timecode_format_words, item.get<std::string>())
							      : nullptr;
				if (bit == nullptr)
					fail("unknown timecode format " + item.dump());
				t.formats |= *bit;
			}
		}
		return t;
	}

	int signal_number(const json &j)
	{
		if (j.is_string()) {
			const int *s = find_word(signal_words, j.get<std::string>());
			if (s != nullptr)
				return *s;
		}
		int s = (int)number(j, "signal", 64);
		if (s < 1)
			fail("not a signal");
		return s;
	}

	device_spec device(const json &j, size_t index)
	{
		keys(j, {"name", "interfaces", "format_detection", "fail", "modes", "timeline", "end",
			 "signal_on_start", "timecode"});
		device_spec d;
		d.name = "DeckLink Sim (" + std::to_string(index + 1) + ")";
		if (j.contains("name")) {
			if (j["name"].is_null())
				d.has_name = false;
			else
				d.name = text(j["name"], "name");
		}
		if (j.contains("interfaces")) {
			d.offers_input = d.offers_status = d.offers_attributes = false;
			set_words(j, "interfaces", interface_words, &d, "interface");
		}
		if (j.contains("format_detection")) {
			const json &f = j["format_detection"];
			if (f.is_string() && f.get<std::string>() == "fail")
				d.detection = -1;
			else if (f.is_boolean())
				d.detection = f.get<bool>() ? 1 : 0;
			else {
				scope s(*this, ".format_detection");
				fail("expected true, false or \"fail\"");
			}
		}
		if (j.contains("fail"))
			set_words(j, "fail", device_failure_words, &d, "failure");
		if (j.contains("modes")) {
			each_item(j, "modes", [&](const json &m, size_t) { d.modes.push_back(mode(m)); });
		} else {
			d.modes = default_modes();
		}
		if (j.contains("timeline")) {
			each_item(j, "timeline", [&](const json &st, size_t) {
				d.timeline.push_back(timeline_step(st, d.modes));
			});
		} else {
			step st;
			st.frame = std::make_shared<frame_content>();
			d.timeline.push_back(st);
			d.end = END_LOOP;
		}
		if (j.contains("timecode"))
			d.tc = timecode_of(j["timecode"]);
		if (j.contains("signal_on_start")) {
			scope s(*this, ".signal_on_start");
			d.start_signo = signal_number(j["signal_on_start"]);
		}
		if (j.contains("end")) {
			scope s(*this, ".end");
			const json &e = j["end"];
			const end_kind *k = e.is_string() ? find_word(end_words, e.get<std::string>()) : nullptr;
			if (k != nullptr)
				d.end = *k;
			else if (e.is_object()) {
				keys(e, {"signal", "delay_ms"});
				if (!e.contains("signal"))
					fail("missing \"signal\"");
				d.end = END_SIGNAL;
				d.signo = signal_number(e["signal"]);
				if (e.contains("delay_ms"))
					d.delay_ms = (unsigned)number(e["delay_ms"], "delay_ms", 3600000);
			} else {
				fail("expected \"stop\", \"loop\" or {\"signal\": ...}");
			}
		}
		return d;
	}

	scenario top(const json &j)
	{
		keys(j, {"pace", "speed", "fail", "devices"});
		scenario sc;
		if (j.contains("pace")) {
			const bool *fast = find_word(pace_words, text(j["pace"], "pace"));
			if (fast == nullptr) {
				scope s(*this, ".pace");
				fail("expected \"realtime\" or \"fast\"");
			}
			sc.fast = *fast;
		}
		if (j.contains("speed")) {
			scope s(*this, ".speed");
			if (!j["speed"].is_number() || !(j["speed"].get<double>() > 0))
				fail("expected a positive number");
			sc.speed = j["speed"].get<double>();
		}
		if (j.contains("fail"))
			set_words(j, "fail", scenario_failure_words, &sc, "failure");
		if (j.contains("devices")) {
			each_item(j, "devices", [&](const json &d, size_t i) {
				sc.devices.push_back(device(d, i));
			});
		}
		return sc;
	}
};

} // namespace

int parse_scenario(const std::string &text, scenario *out)
{
	json j;
	try {
		j = json::parse(text);
	} catch (const json::exception &e) {
		std::fprintf(stderr, "decklink_sim: scenario: %s\n", e.what());
		return -EINVAL;
	}
	try {
		parser p;
		*out = p.top(j);
	} catch (const parse_error &e) {
		std::fprintf(stderr, "decklink_sim: scenario: %s: %s\n", e.where.c_str(), e.what.c_str());
		return -EINVAL;
	} catch (const json::exception &e) {
		std::fprintf(stderr, "decklink_sim: scenario: %s\n", e.what());
		return -EINVAL;
	}
	return 0;
}

} // namespace sim
