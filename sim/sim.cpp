/*
 * The simulated DeckLink card: every SDK interface the service uses, a
 * scenario player that delivers frames on its own thread, and the
 * reference ledger.  The scenario format and the ledger format are in
 * sim/README.md.
 */
#include "sim/decklink_sim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_demo.h"

using json = nlohmann::json;
using sim_clock = std::chrono::steady_clock;

namespace {

/* ---------------------------------------------------------------- ledger */

enum kind : int {
	K_ITERATOR,
	K_DEVICE,
	K_INPUT,
	K_STATUS,
	K_ATTRIBUTES,
	K_MODE_ITERATOR,
	K_MODE,
	K_FRAME,
	K_AUDIO,
	K_ANCILLARY,
	K_PACKET_ITERATOR,
	K_PACKET,
	K_COUNT
};
const char *const kind_names[K_COUNT] = {"iterator",        "device",   "input",   "status",
					 "attributes",      "mode_iterator", "mode", "frame",
					 "audio",           "ancillary", "packet_iterator", "packet"};

/*
 * Released objects wait this many deep in their kind's pool before reuse,
 * so that a late Release or AddRef lands on the released incarnation
 * (and is counted) rather than on a new one.
 */
constexpr size_t quarantine = 64;
/* Misuse records kept; beyond that only counted. */
constexpr size_t misuse_limit = 1000;

class tracked;

struct misuse {
	unsigned over = 0;        /* Releases after the count reached 0 */
	unsigned revived = 0;     /* AddRefs after the count reached 0 */
	unsigned taken = 0, released = 0;
};

struct ledger {
	std::mutex lock;
	std::vector<tracked *> all[K_COUNT];
	std::deque<tracked *> pool[K_COUNT];
	unsigned next_id[K_COUNT] = {};
	std::map<std::pair<int, unsigned>, misuse> misuses;
	unsigned misuses_dropped = 0;
	/* Calls of methods the service never makes, by "Interface::Method". */
	std::map<std::string, unsigned> unexpected;
	std::atomic<long> callback_refs{0};
	std::atomic<bool> used{false};
};

/* Never destroyed: the simulator's threads may outlive static destruction. */
ledger &the_ledger()
{
	static ledger *l = new ledger;
	return *l;
}

/*
 * Counts a call of a method the service never makes: it is declared for the
 * driver's layout, and the simulator answers it, but a call shows in the
 * ledger report.
 */
void note_unexpected(const char *method)
{
	ledger &l = the_ledger();
	l.used = true;
	std::lock_guard<std::mutex> g(l.lock);
	l.unexpected[method]++;
}

class tracked {
public:
	int kind_of = 0;
	unsigned id = 0;
	std::atomic<int> refs{0};
	std::atomic<unsigned> taken{0}, released{0};

	virtual ~tracked() = default;

	ULONG add_ref()
	{
		int r = refs.load();
		do {
			if (r <= 0) {
				note_misuse(false);
				return 0;
			}
		} while (!refs.compare_exchange_weak(r, r + 1));
		taken.fetch_add(1);
		return (ULONG)(r + 1);
	}

	ULONG release()
	{
		int r = refs.load();
		do {
			if (r <= 0) {
				note_misuse(true);
				return 0;
			}
		} while (!refs.compare_exchange_weak(r, r - 1));
		released.fetch_add(1);
		if (r == 1) {
			retire();
			ledger &l = the_ledger();
			std::lock_guard<std::mutex> g(l.lock);
			l.pool[kind_of].push_back(this);
		}
		return (ULONG)(r - 1);
	}

protected:
	/* Called once the last reference is gone, before pooling. */
	virtual void retire() {}

private:
	void note_misuse(bool over)
	{
		ledger &l = the_ledger();
		std::lock_guard<std::mutex> g(l.lock);
		auto key = std::make_pair(kind_of, id);
		auto it = l.misuses.find(key);
		if (it == l.misuses.end()) {
			if (l.misuses.size() >= misuse_limit) {
				l.misuses_dropped++;
				return;
			}
			it = l.misuses.emplace(key, misuse{}).first;
		}
		if (over) {
			it->second.over++;
			released.fetch_add(1);
		} else {
			it->second.revived++;
			taken.fetch_add(1);
		}
		it->second.taken = taken.load();
		it->second.released = released.load();
	}
};

/* A pooled object of class T (derived from tracked), with one reference. */
template <class T> T *obtain(int k)
{
	ledger &l = the_ledger();
	l.used = true;
	std::lock_guard<std::mutex> g(l.lock);
	T *o;
	if (l.pool[k].size() > quarantine) {
		o = static_cast<T *>(l.pool[k].front());
		l.pool[k].pop_front();
	} else {
		o = new T();
		l.all[k].push_back(o);
	}
	o->kind_of = k;
	o->id = ++l.next_id[k];
	o->taken = 1;
	o->released = 0;
	o->refs = 1;
	return o;
}

std::string ledger_report(int *count)
{
	ledger &l = the_ledger();
	std::vector<std::string> lines;
	{
		std::lock_guard<std::mutex> g(l.lock);
		for (int k = 0; k < K_COUNT; k++) {
			std::map<unsigned, std::string> held;
			for (tracked *o : l.all[k]) {
				if (o->refs.load() <= 0)
					continue;
				held[o->id] = std::string(kind_names[k]) + " #" + std::to_string(o->id) +
					      ": still referenced (taken " +
					      std::to_string(o->taken.load()) + ", released " +
					      std::to_string(o->released.load()) + ")";
			}
			for (auto &h : held)
				lines.push_back(h.second);
		}
		for (auto &m : l.misuses) {
			std::string head = std::string(kind_names[m.first.first]) + " #" +
					   std::to_string(m.first.second);
			std::string counts = " (taken " + std::to_string(m.second.taken) +
					     ", released " + std::to_string(m.second.released) + ")";
			if (m.second.over)
				lines.push_back(head + ": released too often" + counts);
			if (m.second.revived)
				lines.push_back(head + ": AddRef after the last Release" + counts);
		}
		if (l.misuses_dropped)
			lines.push_back("misuse: " + std::to_string(l.misuses_dropped) +
					" further misuses not itemised");
		for (auto &u : l.unexpected)
			lines.push_back("unexpected call: " + u.first + " (called " +
					std::to_string(u.second) + (u.second == 1 ? " time)" : " times)"));
	}
	long cb = l.callback_refs.load();
	if (cb > 0)
		lines.push_back("callback: simulator still holds " + std::to_string(cb) +
				(cb == 1 ? " reference" : " references"));
	*count = (int)lines.size();
	std::string out = lines.empty() ? "ledger: balanced\n"
					: "ledger: " + std::to_string(lines.size()) + " unbalanced\n";
	for (auto &s : lines)
		out += s + "\n";
	return out;
}

/* -------------------------------------------------------------- scenario */

struct mode_spec {
	std::string name;
	BMDDisplayMode code = 0;
	long width = 0, height = 0;
	BMDTimeValue duration = 0;
	BMDTimeScale scale = 0;
	BMDFieldDominance dominance = bmdUnknownFieldDominance;
};

struct vanc_packet {
	uint8_t did = 0, sdid = 0;
	uint32_t line = 0;
	std::vector<uint8_t> bytes;
};

struct frame_content {
	BMDFrameFlags flags = 0;
	bool null_frame = false, no_audio = false, no_ancillary = false;
	bool fail_packet_iterator = false, fail_get_bytes = false;
	std::vector<vanc_packet> packets;
};

enum step_kind { STEP_FRAME, STEP_MODE_CHANGE, STEP_PAUSE };
struct step {
	step_kind what = STEP_FRAME;
	std::shared_ptr<const frame_content> frame;
	unsigned repeat = 1;
	mode_spec mode;
	uint32_t events = bmdVideoInputDisplayModeChanged, detected = 0;
	bool hold = true;
	unsigned pause_ms = 0;
};

enum end_kind { END_STOP, END_LOOP, END_SIGNAL };

struct device_spec {
	bool has_name = true;
	std::string name;
	bool offers_input = true, offers_status = true, offers_attributes = true;
	int detection = 1; /* 1 supported, 0 not, -1 GetFlag fails */
	bool fail_next = false, fail_mode_iterator = false, fail_enable_video = false;
	bool fail_enable_video_restart = false, fail_enable_audio = false, fail_start = false;
	std::vector<mode_spec> modes;
	std::vector<step> timeline;
	end_kind end = END_STOP;
	int signo = 0;
	unsigned delay_ms = 0;
	int start_signo = 0; /* raised on the caller's thread by the first StartStreams */
};

struct scenario {
	bool fast = false;
	double speed = 1.0;
	bool fail_create = false;
	std::vector<device_spec> devices;
};

struct parse_error {
	std::string where, what;
};

constexpr uint32_t fourcc(const char *s)
{
	return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
	       ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}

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

	/* Calls fn(word, item) for each item of the list of words j[key] ("" for a non-text). */
	template <class F> void each_word(const json &j, const char *key, F &&fn)
	{
		scope s(*this, std::string(".") + key);
		if (!j[key].is_array())
			fail("expected a list");
		for (auto &item : j[key])
			fn(item.is_string() ? item.get<std::string>() : std::string(), item);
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
			std::string t = j.get<std::string>();
			if (t == "lowr")
				return bmdLowerFieldFirst;
			if (t == "uppr")
				return bmdUpperFieldFirst;
			if (t == "prog")
				return bmdProgressiveFrame;
			if (t == "psf " || t == "psf")
				return bmdProgressiveSegmentedFrame;
			if (t == "unknown")
				return bmdUnknownFieldDominance;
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
			 "fail_packet_iterator", "fail_get_bytes"});
		auto f = std::make_shared<frame_content>();
		if (j.contains("flags"))
			f->flags = (BMDFrameFlags)number(j["flags"], "flags", UINT32_MAX);
		if (j.contains("no_signal") && flag(j["no_signal"], "no_signal"))
			f->flags |= bmdFrameHasNoInputSource;
		if (j.contains("null"))
			f->null_frame = flag(j["null"], "null");
		if (j.contains("no_audio"))
			f->no_audio = flag(j["no_audio"], "no_audio");
		if (j.contains("no_ancillary"))
			f->no_ancillary = flag(j["no_ancillary"], "no_ancillary");
		if (j.contains("fail_packet_iterator"))
			f->fail_packet_iterator = flag(j["fail_packet_iterator"], "fail_packet_iterator");
		if (j.contains("fail_get_bytes"))
			f->fail_get_bytes = flag(j["fail_get_bytes"], "fail_get_bytes");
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
		keys(j, {"frame", "repeat", "mode_change", "pause_ms"});
		int kinds = (int)j.contains("frame") + (int)j.contains("mode_change") +
			    (int)j.contains("pause_ms");
		if (kinds != 1)
			fail("needs exactly one of \"frame\", \"mode_change\", \"pause_ms\"");
		step st;
		if (j.contains("repeat") && !j.contains("frame"))
			fail("\"repeat\" belongs to a frame");
		if (j.contains("frame")) {
			st.what = STEP_FRAME;
			st.frame = frame(j["frame"]);
			if (j.contains("repeat"))
				st.repeat = (unsigned)number(j["repeat"], "repeat", UINT32_MAX);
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

	int signal_number(const json &j)
	{
		static const std::pair<const char *, int> names[] = {
			{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
			{"SIGALRM", SIGALRM}, {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},
			{"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE}, {"SIGKILL", SIGKILL},
		};
		if (j.is_string())
			for (auto &n : names)
				if (j.get<std::string>() == n.first)
					return n.second;
		int s = (int)number(j, "signal", 64);
		if (s < 1)
			fail("not a signal");
		return s;
	}

	device_spec device(const json &j, size_t index)
	{
		keys(j, {"name", "interfaces", "format_detection", "fail", "modes", "timeline", "end",
			 "signal_on_start"});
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
			each_word(j, "interfaces", [&](const std::string &t, const json &i) {
				if (t == "input")
					d.offers_input = true;
				else if (t == "status")
					d.offers_status = true;
				else if (t == "attributes")
					d.offers_attributes = true;
				else
					fail("unknown interface " + i.dump());
			});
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
		if (j.contains("fail")) {
			each_word(j, "fail", [&](const std::string &t, const json &f) {
				if (t == "next")
					d.fail_next = true;
				else if (t == "display_name")
					d.has_name = false;
				else if (t == "query_input")
					d.offers_input = false;
				else if (t == "query_status")
					d.offers_status = false;
				else if (t == "query_attributes")
					d.offers_attributes = false;
				else if (t == "get_flag")
					d.detection = -1;
				else if (t == "display_mode_iterator")
					d.fail_mode_iterator = true;
				else if (t == "enable_video")
					d.fail_enable_video = true;
				else if (t == "enable_video_restart")
					d.fail_enable_video_restart = true;
				else if (t == "enable_audio")
					d.fail_enable_audio = true;
				else if (t == "start_streams")
					d.fail_start = true;
				else
					fail("unknown failure " + f.dump());
			});
		}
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
		if (j.contains("signal_on_start")) {
			scope s(*this, ".signal_on_start");
			d.start_signo = signal_number(j["signal_on_start"]);
		}
		if (j.contains("end")) {
			scope s(*this, ".end");
			const json &e = j["end"];
			if (e.is_string() && e.get<std::string>() == "stop")
				d.end = END_STOP;
			else if (e.is_string() && e.get<std::string>() == "loop")
				d.end = END_LOOP;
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
			std::string p = text(j["pace"], "pace");
			if (p == "fast")
				sc.fast = true;
			else if (p != "realtime") {
				scope s(*this, ".pace");
				fail("expected \"realtime\" or \"fast\"");
			}
		}
		if (j.contains("speed")) {
			scope s(*this, ".speed");
			if (!j["speed"].is_number() || !(j["speed"].get<double>() > 0))
				fail("expected a positive number");
			sc.speed = j["speed"].get<double>();
		}
		if (j.contains("fail")) {
			each_word(j, "fail", [&](const std::string &t, const json &f) {
				if (t == "create_iterator")
					sc.fail_create = true;
				else
					fail("unknown failure " + f.dump());
			});
		}
		if (j.contains("devices")) {
			each_item(j, "devices", [&](const json &d, size_t i) {
				sc.devices.push_back(device(d, i));
			});
		}
		return sc;
	}
};

/* Parses a scenario; on failure writes the reason to stderr and returns -EINVAL. */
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

/* ---------------------------------------------------------- device state */

struct device_state {
	device_spec desc;
	bool fast = false;
	double speed = 1.0;

	std::mutex lock;
	std::condition_variable cv;
	bool video_enabled = false, audio_enabled = false;
	mode_spec enabled_mode;
	BMDVideoInputFlags enabled_flags = 0;
	unsigned enable_calls = 0;
	unsigned start_calls = 0;
	bool running = false, stop_requested = false;
	int threads_alive = 0; /* a stream thread stopped from its own callback may linger */
	std::thread thread;
	IDeckLinkInputCallback *callback = nullptr;
	bool in_callback = false;
	class sim_input *input = nullptr;
	/* Control calls waiting for the lock: the stream lets them in first. */
	std::atomic<int> waiters{0};

	/* The timeline position: the device's, kept across stop and start. */
	size_t pos = 0;
	unsigned rep = 0;
	bool held = false, ended = false;
};

struct world {
	bool fail_create = false;
	std::vector<std::shared_ptr<device_state>> devices;
};

struct sim_global {
	std::mutex lock;
	bool loaded = false;
	std::shared_ptr<world> current = std::make_shared<world>();
};

sim_global &global()
{
	static sim_global *g = new sim_global;
	return *g;
}

std::shared_ptr<world> make_world(const scenario &sc)
{
	auto w = std::make_shared<world>();
	w->fail_create = sc.fail_create;
	for (auto &d : sc.devices) {
		auto s = std::make_shared<device_state>();
		s->desc = d;
		s->fast = sc.fast;
		s->speed = sc.speed;
		w->devices.push_back(s);
	}
	return w;
}

/* Caller holds global().lock. */
void load_first_use()
{
	sim_global &g = global();
	if (g.loaded)
		return;
	g.loaded = true;
	the_ledger().used = true;
	scenario sc;
	const char *path = std::getenv(DECKLINK_SIM_SCENARIO_ENV);
	if (path && *path) {
		std::ifstream in(path);
		std::stringstream ss;
		ss << in.rdbuf();
		if (!in) {
			std::fprintf(stderr, "decklink_sim: cannot read scenario %s: %s\n", path,
				     std::strerror(errno));
			return;
		}
		if (parse_scenario(ss.str(), &sc) != 0)
			return;
	} else if (parse_scenario(sim_demo_scenario, &sc) != 0) {
		return;
	}
	g.current = make_world(sc);
}

std::shared_ptr<world> current_world()
{
	sim_global &g = global();
	std::lock_guard<std::mutex> l(g.lock);
	load_first_use();
	return g.current;
}

bool same_iid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/* ------------------------------------------------------------ interfaces */

#define SIM_IUNKNOWN                                                                \
	HRESULT QueryInterface(REFIID iid, LPVOID *ppv) override                   \
	{                                                                          \
		return query(iid, ppv);                                            \
	}                                                                          \
	ULONG AddRef(void) override { return add_ref(); }                          \
	ULONG Release(void) override { return release(); }

HRESULT no_interface(LPVOID *ppv)
{
	if (ppv)
		*ppv = nullptr;
	return E_NOINTERFACE;
}

/* QueryInterface of an object whose one interface I has the identifier own. */
template <class I, class T> HRESULT query_self(T *self, REFIID iid, const REFIID &own, LPVOID *ppv)
{
	if (!ppv)
		return E_FAIL;
	if (same_iid(iid, own)) {
		self->add_ref();
		*ppv = static_cast<I *>(self);
		return S_OK;
	}
	return no_interface(ppv);
}

class sim_mode : public IDeckLinkDisplayMode, public tracked {
public:
	mode_spec m;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetName(const char **name) override
	{
		if (!name)
			return E_FAIL;
		*name = strdup(m.name.c_str());
		return *name ? S_OK : E_FAIL;
	}
	BMDDisplayMode GetDisplayMode(void) override { return m.code; }
	long GetWidth(void) override { return m.width; }
	long GetHeight(void) override { return m.height; }
	HRESULT GetFrameRate(BMDTimeValue *duration, BMDTimeScale *scale) override
	{
		if (duration)
			*duration = m.duration;
		if (scale)
			*scale = m.scale;
		return S_OK;
	}
	BMDFieldDominance GetFieldDominance(void) override { return m.dominance; }
	BMDDisplayModeFlags GetFlags(void) override
	{
		note_unexpected("IDeckLinkDisplayMode::GetFlags");
		return 0;
	}
};

sim_mode *new_mode(const mode_spec &m)
{
	sim_mode *o = obtain<sim_mode>(K_MODE);
	o->m = m;
	return o;
}

class sim_mode_iterator : public IDeckLinkDisplayModeIterator, public tracked {
public:
	std::shared_ptr<device_state> dev;
	size_t next = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLinkDisplayMode **out) override
	{
		if (!out)
			return E_FAIL;
		if (next >= dev->desc.modes.size()) {
			*out = nullptr;
			return S_FALSE;
		}
		*out = new_mode(dev->desc.modes[next++]);
		return S_OK;
	}
};

class sim_packet : public IDeckLinkAncillaryPacket, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	size_t index = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data, uint32_t *size) override
	{
		if (content->fail_get_bytes || format != bmdAncillaryPacketFormatUInt8)
			return E_FAIL;
		const vanc_packet &p = content->packets[index];
		if (data)
			*data = p.bytes.data();
		if (size)
			*size = (uint32_t)p.bytes.size();
		return S_OK;
	}
	uint8_t GetDID(void) override { return content->packets[index].did; }
	uint8_t GetSDID(void) override { return content->packets[index].sdid; }
	uint32_t GetLineNumber(void) override { return content->packets[index].line; }
	uint8_t GetDataStreamIndex(void) override
	{
		note_unexpected("IDeckLinkAncillaryPacket::GetDataStreamIndex");
		return 0;
	}
	BMDAncillaryDataSpace GetDataSpace(void) override
	{
		note_unexpected("IDeckLinkAncillaryPacket::GetDataSpace");
		return bmdAncillaryDataSpaceVANC;
	}
};

class sim_packet_iterator : public IDeckLinkAncillaryPacketIterator, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	size_t next = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLinkAncillaryPacket **out) override
	{
		if (!out)
			return E_FAIL;
		if (next >= content->packets.size()) {
			*out = nullptr;
			return S_FALSE;
		}
		sim_packet *p = obtain<sim_packet>(K_PACKET);
		p->content = content;
		p->index = next++;
		*out = p;
		return S_OK;
	}
};

class sim_ancillary : public IDeckLinkVideoFrameAncillaryPackets, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		return query_self<IDeckLinkVideoFrameAncillaryPackets>(
			this, iid, IID_IDeckLinkVideoFrameAncillaryPackets, ppv);
	}
	HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **out) override
	{
		if (!out)
			return E_FAIL;
		if (content->fail_packet_iterator) {
			*out = nullptr;
			return E_FAIL;
		}
		sim_packet_iterator *it = obtain<sim_packet_iterator>(K_PACKET_ITERATOR);
		it->content = content;
		it->next = 0;
		*out = it;
		return S_OK;
	}
	HRESULT GetFirstPacketByID(uint8_t, uint8_t, IDeckLinkAncillaryPacket **out) override
	{
		note_unexpected("IDeckLinkVideoFrameAncillaryPackets::GetFirstPacketByID");
		if (out)
			*out = nullptr;
		return E_NOTIMPL;
	}
	/* A captured frame's packets are only read. */
	HRESULT AttachPacket(IDeckLinkAncillaryPacket *) override
	{
		note_unexpected("IDeckLinkVideoFrameAncillaryPackets::AttachPacket");
		return E_NOTIMPL;
	}
	HRESULT DetachPacket(IDeckLinkAncillaryPacket *) override
	{
		note_unexpected("IDeckLinkVideoFrameAncillaryPackets::DetachPacket");
		return E_NOTIMPL;
	}
	HRESULT DetachAllPackets(void) override
	{
		note_unexpected("IDeckLinkVideoFrameAncillaryPackets::DetachAllPackets");
		return E_NOTIMPL;
	}
};

/* Bytes of one 'v210' row: 48 pixels in 128 bytes, rows padded to whole groups. */
long v210_row_bytes(long width) { return (width + 47) / 48 * 128; }

class sim_frame : public IDeckLinkVideoInputFrame, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	long width = 0, height = 0; /* of the mode the input was enabled in */
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		if (!ppv)
			return E_FAIL;
		if (same_iid(iid, IID_IDeckLinkVideoFrameAncillaryPackets) && !content->no_ancillary) {
			sim_ancillary *a = obtain<sim_ancillary>(K_ANCILLARY);
			a->content = content;
			*ppv = static_cast<IDeckLinkVideoFrameAncillaryPackets *>(a);
			return S_OK;
		}
		return no_interface(ppv);
	}
	BMDFrameFlags GetFlags(void) override { return content->flags; }

	long GetWidth(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetWidth");
		return width;
	}
	long GetHeight(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetHeight");
		return height;
	}
	long GetRowBytes(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetRowBytes");
		return v210_row_bytes(width);
	}
	BMDPixelFormat GetPixelFormat(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetPixelFormat");
		return bmdFormat10BitYUV;
	}
	HRESULT GetTimecode(BMDTimecodeFormat, IDeckLinkTimecode **timecode) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetTimecode");
		if (timecode)
			*timecode = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary **ancillary) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetAncillaryData");
		if (ancillary)
			*ancillary = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetStreamTime(BMDTimeValue *, BMDTimeValue *, BMDTimeScale) override
	{
		note_unexpected("IDeckLinkVideoInputFrame::GetStreamTime");
		return E_NOTIMPL;
	}
	HRESULT GetHardwareReferenceTimestamp(BMDTimeScale, BMDTimeValue *, BMDTimeValue *) override
	{
		note_unexpected("IDeckLinkVideoInputFrame::GetHardwareReferenceTimestamp");
		return E_NOTIMPL;
	}
};

sim_frame *new_frame(const std::shared_ptr<const frame_content> &c, long width, long height)
{
	sim_frame *f = obtain<sim_frame>(K_FRAME);
	f->content = c;
	f->width = width;
	f->height = height;
	return f;
}

/* The simulated audio packets carry no samples. */
class sim_audio : public IDeckLinkAudioInputPacket, public tracked {
public:
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	long GetSampleFrameCount(void) override
	{
		note_unexpected("IDeckLinkAudioInputPacket::GetSampleFrameCount");
		return 0;
	}
	HRESULT GetBytes(void **buffer) override
	{
		note_unexpected("IDeckLinkAudioInputPacket::GetBytes");
		if (buffer)
			*buffer = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetPacketTime(BMDTimeValue *, BMDTimeScale) override
	{
		note_unexpected("IDeckLinkAudioInputPacket::GetPacketTime");
		return E_NOTIMPL;
	}
};

/* The simulated card reports no status item. */
class sim_status : public IDeckLinkStatus, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetFlag(BMDDeckLinkStatusID, bool *) override
	{
		note_unexpected("IDeckLinkStatus::GetFlag");
		return E_NOTIMPL;
	}
	HRESULT GetInt(BMDDeckLinkStatusID, int64_t *) override
	{
		note_unexpected("IDeckLinkStatus::GetInt");
		return E_NOTIMPL;
	}
	HRESULT GetFloat(BMDDeckLinkStatusID, double *) override
	{
		note_unexpected("IDeckLinkStatus::GetFloat");
		return E_NOTIMPL;
	}
	HRESULT GetString(BMDDeckLinkStatusID, const char **value) override
	{
		note_unexpected("IDeckLinkStatus::GetString");
		if (value)
			*value = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetBytes(BMDDeckLinkStatusID, void *, uint32_t *) override
	{
		note_unexpected("IDeckLinkStatus::GetBytes");
		return E_NOTIMPL;
	}
};

class sim_attributes : public IDeckLinkProfileAttributes, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetFlag(BMDDeckLinkAttributeID attribute, bool *value) override
	{
		if (!value || dev->desc.detection < 0 || attribute != BMDDeckLinkSupportsInputFormatDetection)
			return E_FAIL;
		*value = dev->desc.detection == 1;
		return S_OK;
	}
	HRESULT GetInt(BMDDeckLinkAttributeID, int64_t *) override
	{
		note_unexpected("IDeckLinkProfileAttributes::GetInt");
		return E_NOTIMPL;
	}
	HRESULT GetFloat(BMDDeckLinkAttributeID, double *) override
	{
		note_unexpected("IDeckLinkProfileAttributes::GetFloat");
		return E_NOTIMPL;
	}
	HRESULT GetString(BMDDeckLinkAttributeID, const char **value) override
	{
		note_unexpected("IDeckLinkProfileAttributes::GetString");
		if (value)
			*value = nullptr;
		return E_NOTIMPL;
	}
};

/* ---------------------------------------------------------- the stream */

/*
 * The lock of a device for a control call.  While one waits, the stream
 * thread starts no further callback, so that a fast stream cannot starve
 * StopStreams or SetCallback.
 */
struct control {
	device_state &d;
	std::unique_lock<std::mutex> lk;
	explicit control(device_state &dd) : d(dd)
	{
		d.waiters++;
		lk = std::unique_lock<std::mutex>(d.lock);
	}
	~control()
	{
		if (lk.owns_lock())
			lk.unlock();
		d.waiters--;
		d.cv.notify_all();
	}
};

void yield_to_control(device_state &d, std::unique_lock<std::mutex> &lk)
{
	/* Timed: the waiter count drops outside the lock, so a wake-up may be missed. */
	while (d.waiters.load() > 0 && !d.stop_requested)
		d.cv.wait_for(lk, std::chrono::milliseconds(1));
}

/* Waits for the deadline; false when a stop was requested first. */
bool wait_until(device_state &d, std::unique_lock<std::mutex> &lk, sim_clock::time_point t)
{
	return !d.cv.wait_until(lk, t, [&] { return d.stop_requested; });
}

/* Runs fn(callback) without the device lock; false when no callback is set. */
template <class F> bool with_callback(device_state &d, std::unique_lock<std::mutex> &lk, F fn)
{
	yield_to_control(d, lk);
	IDeckLinkInputCallback *cb = d.callback;
	if (!cb || d.stop_requested)
		return false;
	d.in_callback = true;
	lk.unlock();
	fn(cb);
	lk.lock();
	d.in_callback = false;
	d.cv.notify_all();
	return true;
}

void deliver_frame(device_state &d, std::unique_lock<std::mutex> &lk,
		   const std::shared_ptr<const frame_content> &c)
{
	bool audio = d.audio_enabled && !c->no_audio;
	with_callback(d, lk, [&](IDeckLinkInputCallback *cb) {
		sim_frame *f = c->null_frame ? nullptr
					     : new_frame(c, d.enabled_mode.width, d.enabled_mode.height);
		sim_audio *a = audio ? obtain<sim_audio>(K_AUDIO) : nullptr;
		cb->VideoInputFrameArrived(f, a);
		if (f)
			f->Release();
		if (a)
			a->Release();
	});
}

void stream_loop(device_state &d, std::unique_lock<std::mutex> &lk);

void stream_main(std::shared_ptr<device_state> dp)
{
	device_state &d = *dp;
	std::unique_lock<std::mutex> lk(d.lock);
	stream_loop(d, lk);
	d.threads_alive--;
	d.cv.notify_all();
}

void stream_loop(device_state &d, std::unique_lock<std::mutex> &lk)
{
	const std::vector<step> &tl = d.desc.timeline;
	auto frame_time = [&] {
		if (d.fast)
			return sim_clock::duration::zero();
		double s = (double)d.enabled_mode.duration / (double)d.enabled_mode.scale / d.speed;
		return std::chrono::duration_cast<sim_clock::duration>(std::chrono::duration<double>(s));
	};
	auto next = sim_clock::now() + frame_time();
	bool progress = false; /* anything delivered or waited for since the last loop */
	while (!d.stop_requested) {
		yield_to_control(d, lk);
		if (d.stop_requested)
			break;
		if (d.held || d.ended) {
			d.cv.wait(lk, [&] { return d.stop_requested; });
			break;
		}
		if (d.pos >= tl.size()) {
			if (d.desc.end == END_STOP || tl.empty()) {
				d.ended = true;
			} else if (d.desc.end == END_LOOP) {
				if (!progress && !wait_until(d, lk, sim_clock::now() +
									 std::max(frame_time(),
										  sim_clock::duration(std::chrono::milliseconds(1)))))
					break;
				d.pos = 0;
				d.rep = 0;
				progress = false;
			} else {
				if (!wait_until(d, lk, sim_clock::now() + std::chrono::milliseconds(d.desc.delay_ms)))
					break;
				kill(getpid(), d.desc.signo);
				d.ended = true;
			}
			continue;
		}
		const step &st = tl[d.pos];
		switch (st.what) {
		case STEP_PAUSE:
			if (!wait_until(d, lk, sim_clock::now() + std::chrono::milliseconds(st.pause_ms)))
				return;
			d.pos++;
			progress = true;
			next = sim_clock::now() + frame_time();
			break;
		case STEP_FRAME:
			if (st.repeat == 0) {
				d.pos++;
				break;
			}
			if (!d.fast && !wait_until(d, lk, next))
				return;
			deliver_frame(d, lk, st.frame);
			progress = true;
			if (++d.rep >= st.repeat) {
				d.pos++;
				d.rep = 0;
			}
			next += frame_time();
			if (next < sim_clock::now())
				next = sim_clock::now();
			break;
		case STEP_MODE_CHANGE:
			d.pos++;
			if (!(d.enabled_flags & bmdVideoInputEnableFormatDetection))
				break;
			progress = true;
			with_callback(d, lk, [&](IDeckLinkInputCallback *cb) {
				sim_mode *m = new_mode(st.mode);
				cb->VideoInputFormatChanged(st.events, m, st.detected);
				m->Release();
			});
			if (st.hold)
				d.held = true;
			break;
		}
	}
}

/* Caller holds d.lock through lk; returns with it held. */
void stop_stream(device_state &d, std::unique_lock<std::mutex> &lk)
{
	if (!d.running)
		return;
	d.stop_requested = true;
	d.cv.notify_all();
	std::thread t = std::move(d.thread);
	lk.unlock();
	if (t.get_id() == std::this_thread::get_id())
		t.detach(); /* stopped from within a callback: the thread ends after it */
	else if (t.joinable())
		t.join();
	lk.lock();
	d.running = false;
}

/* Caller holds d.lock; waits out a running callback unless called from one. */
IDeckLinkInputCallback *swap_callback(device_state &d, std::unique_lock<std::mutex> &lk,
				      IDeckLinkInputCallback *cb, std::thread::id stream_thread)
{
	if (stream_thread != std::this_thread::get_id())
		d.cv.wait(lk, [&] { return !d.in_callback; });
	IDeckLinkInputCallback *old = d.callback;
	d.callback = cb;
	return old;
}

class sim_input : public IDeckLinkInput, public tracked {
public:
	std::shared_ptr<device_state> dev;
	std::thread::id stream_thread;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		return query_self<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, ppv);
	}

	HRESULT DoesSupportVideoMode(BMDVideoConnection, BMDDisplayMode, BMDPixelFormat,
				     BMDVideoInputConversionMode, BMDSupportedVideoModeFlags,
				     BMDDisplayMode *, bool *) override
	{
		note_unexpected("IDeckLinkInput::DoesSupportVideoMode");
		return E_NOTIMPL;
	}

	/* The device's mode of that code; E_INVALIDARG for a mode it does not list. */
	HRESULT GetDisplayMode(BMDDisplayMode code, IDeckLinkDisplayMode **out) override
	{
		note_unexpected("IDeckLinkInput::GetDisplayMode");
		if (!out)
			return E_INVALIDARG;
		*out = nullptr;
		for (auto &m : dev->desc.modes) {
			if (m.code == code) {
				*out = new_mode(m);
				return S_OK;
			}
		}
		return E_INVALIDARG;
	}

	HRESULT SetScreenPreviewCallback(IDeckLinkScreenPreviewCallback *) override
	{
		note_unexpected("IDeckLinkInput::SetScreenPreviewCallback");
		return E_NOTIMPL;
	}

	HRESULT EnableVideoInputWithAllocatorProvider(BMDDisplayMode, BMDPixelFormat,
						      BMDVideoInputFlags,
						      IDeckLinkVideoBufferAllocatorProvider *) override
	{
		note_unexpected("IDeckLinkInput::EnableVideoInputWithAllocatorProvider");
		return E_NOTIMPL;
	}

	/* Frames and samples go to the callback as they come: none ever waits. */
	HRESULT GetAvailableVideoFrameCount(uint32_t *count) override
	{
		note_unexpected("IDeckLinkInput::GetAvailableVideoFrameCount");
		if (!count)
			return E_INVALIDARG;
		*count = 0;
		return S_OK;
	}

	HRESULT GetAvailableAudioSampleFrameCount(uint32_t *count) override
	{
		note_unexpected("IDeckLinkInput::GetAvailableAudioSampleFrameCount");
		if (!count)
			return E_INVALIDARG;
		*count = 0;
		return S_OK;
	}

	HRESULT PauseStreams(void) override
	{
		note_unexpected("IDeckLinkInput::PauseStreams");
		return E_NOTIMPL;
	}

	HRESULT FlushStreams(void) override
	{
		note_unexpected("IDeckLinkInput::FlushStreams");
		return S_OK;
	}

	HRESULT GetHardwareReferenceClock(BMDTimeScale, BMDTimeValue *, BMDTimeValue *,
					  BMDTimeValue *) override
	{
		note_unexpected("IDeckLinkInput::GetHardwareReferenceClock");
		return E_NOTIMPL;
	}

	HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **out) override
	{
		if (!out)
			return E_FAIL;
		if (dev->desc.fail_mode_iterator) {
			*out = nullptr;
			return E_FAIL;
		}
		sim_mode_iterator *it = obtain<sim_mode_iterator>(K_MODE_ITERATOR);
		it->dev = dev;
		it->next = 0;
		*out = it;
		return S_OK;
	}

	HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format, BMDVideoInputFlags flags) override
	{
		control c(*dev);
		device_state &d = *dev;
		d.enable_calls++;
		if (d.desc.fail_enable_video || (d.desc.fail_enable_video_restart && d.enable_calls > 1))
			return E_FAIL;
		if (d.running || format != bmdFormat10BitYUV)
			return E_FAIL;
		if ((flags & bmdVideoInputEnableFormatDetection) && d.desc.detection != 1)
			return E_FAIL;
		for (auto &m : d.desc.modes) {
			if (m.code == mode) {
				d.enabled_mode = m;
				d.enabled_flags = flags;
				d.video_enabled = true;
				return S_OK;
			}
		}
		return E_FAIL;
	}

	HRESULT DisableVideoInput(void) override
	{
		control c(*dev);
		if (dev->running)
			return E_FAIL;
		dev->video_enabled = false;
		return S_OK;
	}

	HRESULT EnableAudioInput(BMDAudioSampleRate rate, BMDAudioSampleType type, uint32_t channels) override
	{
		control c(*dev);
		if (dev->desc.fail_enable_audio || dev->running || rate != bmdAudioSampleRate48kHz)
			return E_FAIL;
		if (type != bmdAudioSampleType16bitInteger && type != bmdAudioSampleType32bitInteger)
			return E_FAIL;
		if (channels != 2 && channels != 8 && channels != 16)
			return E_FAIL;
		dev->audio_enabled = true;
		return S_OK;
	}

	HRESULT DisableAudioInput(void) override
	{
		control c(*dev);
		if (dev->running)
			return E_FAIL;
		dev->audio_enabled = false;
		return S_OK;
	}

	HRESULT StartStreams(void) override
	{
		control c(*dev);
		device_state &d = *dev;
		if (d.desc.fail_start || !d.video_enabled || d.running)
			return E_FAIL;
		/* A thread stopped from within its callback must be gone first. */
		if (d.threads_alive && stream_thread == std::this_thread::get_id())
			return E_FAIL;
		d.cv.wait(c.lk, [&] { return d.threads_alive == 0; });
		d.threads_alive++;
		d.stop_requested = false;
		d.held = false;
		d.running = true;
		d.thread = std::thread(stream_main, dev);
		stream_thread = d.thread.get_id();
		/*
		 * Sent to the calling thread, so its handler has run when the call
		 * returns: a stop that is already requested when the streams start.
		 */
		if (d.start_calls++ == 0 && d.desc.start_signo != 0)
			raise(d.desc.start_signo);
		return S_OK;
	}

	HRESULT StopStreams(void) override
	{
		control c(*dev);
		stop_stream(*dev, c.lk);
		return S_OK;
	}

	HRESULT SetCallback(IDeckLinkInputCallback *cb) override
	{
		if (cb) {
			cb->AddRef();
			the_ledger().callback_refs++;
		}
		IDeckLinkInputCallback *old;
		{
			control c(*dev);
			old = swap_callback(*dev, c.lk, cb, stream_thread);
		}
		if (old) {
			old->Release();
			the_ledger().callback_refs--;
		}
		return S_OK;
	}

protected:
	void retire() override
	{
		/*
		 * The last reference to the input is gone: stop the streams.  A
		 * callback still registered is dropped without a Release, since
		 * its owner may already have destroyed it; the ledger reports it.
		 */
		control c(*dev);
		stop_stream(*dev, c.lk);
		swap_callback(*dev, c.lk, nullptr, stream_thread);
		dev->video_enabled = dev->audio_enabled = false;
		if (dev->input == this)
			dev->input = nullptr;
	}
};

class sim_device : public IDeckLink, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		if (!ppv)
			return E_FAIL;
		const device_spec &s = dev->desc;
		if (same_iid(iid, IID_IDeckLinkInput) && s.offers_input) {
			std::lock_guard<std::mutex> g(dev->lock);
			/* One input object per device at a time, as the stream is the device's. */
			if (dev->input && dev->input->add_ref() > 0) {
				*ppv = static_cast<IDeckLinkInput *>(dev->input);
				return S_OK;
			}
			sim_input *in = obtain<sim_input>(K_INPUT);
			in->dev = dev;
			in->stream_thread = std::thread::id();
			dev->input = in;
			*ppv = static_cast<IDeckLinkInput *>(in);
			return S_OK;
		}
		if (same_iid(iid, IID_IDeckLinkStatus) && s.offers_status) {
			sim_status *st = obtain<sim_status>(K_STATUS);
			st->dev = dev;
			*ppv = static_cast<IDeckLinkStatus *>(st);
			return S_OK;
		}
		if (same_iid(iid, IID_IDeckLinkProfileAttributes) && s.offers_attributes) {
			sim_attributes *a = obtain<sim_attributes>(K_ATTRIBUTES);
			a->dev = dev;
			*ppv = static_cast<IDeckLinkProfileAttributes *>(a);
			return S_OK;
		}
		return no_interface(ppv);
	}
	/* Every simulated device is of the one model. */
	HRESULT GetModelName(const char **name) override
	{
		note_unexpected("IDeckLink::GetModelName");
		if (!name)
			return E_FAIL;
		*name = strdup(DECKLINK_SIM_MODEL_NAME);
		return *name ? S_OK : E_FAIL;
	}
	HRESULT GetDisplayName(const char **name) override
	{
		if (!name)
			return E_FAIL;
		if (!dev->desc.has_name) {
			*name = nullptr;
			return E_FAIL;
		}
		*name = strdup(dev->desc.name.c_str());
		return *name ? S_OK : E_FAIL;
	}
};

class sim_iterator : public IDeckLinkIterator, public tracked {
public:
	std::shared_ptr<world> w;
	size_t next = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLink **out) override
	{
		if (!out)
			return E_FAIL;
		*out = nullptr;
		if (next >= w->devices.size())
			return S_FALSE;
		if (w->devices[next]->desc.fail_next)
			return E_FAIL;
		sim_device *d = obtain<sim_device>(K_DEVICE);
		d->dev = w->devices[next++];
		*out = d;
		return S_OK;
	}
};

void write_ledger_at_exit() __attribute__((destructor));
void write_ledger_at_exit()
{
	if (!the_ledger().used)
		return;
	const char *path = std::getenv(DECKLINK_SIM_LEDGER_ENV);
	if (!path || !*path)
		return;
	int n;
	std::string report = ledger_report(&n);
	FILE *f = std::fopen(path, "w");
	if (!f) {
		std::fprintf(stderr, "decklink_sim: cannot write ledger %s: %s\n", path, std::strerror(errno));
		return;
	}
	std::fputs(report.c_str(), f);
	std::fclose(f);
}

} // namespace

/* ------------------------------------------------------------ C interface */

extern "C" __attribute__((visibility("default"))) IDeckLinkIterator *CreateDeckLinkIteratorInstance_0004(void)
{
	std::shared_ptr<world> w = current_world();
	if (w->fail_create)
		return nullptr;
	sim_iterator *it = obtain<sim_iterator>(K_ITERATOR);
	it->w = w;
	it->next = 0;
	return it;
}

static int load_text(const std::string &text)
{
	scenario sc;
	int rc = parse_scenario(text, &sc);
	if (rc != 0)
		return rc;
	sim_global &g = global();
	std::lock_guard<std::mutex> l(g.lock);
	g.loaded = true;
	the_ledger().used = true;
	for (auto &d : g.current->devices) {
		std::lock_guard<std::mutex> dl(d->lock);
		if (d->running)
			return -EBUSY;
	}
	g.current = make_world(sc);
	return 0;
}

int decklink_sim_load(const char *json_text)
{
	if (!json_text)
		return -EINVAL;
	return load_text(json_text);
}

int decklink_sim_load_file(const char *path)
{
	if (!path)
		return -EINVAL;
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	if (!in) {
		std::fprintf(stderr, "decklink_sim: cannot read scenario %s: %s\n", path, std::strerror(errno));
		return -EINVAL;
	}
	return load_text(ss.str());
}

int decklink_sim_ledger_check(char *report, size_t size)
{
	{
		sim_global &g = global();
		std::lock_guard<std::mutex> l(g.lock);
		load_first_use();
	}
	int n;
	std::string text = ledger_report(&n);
	if (report && size) {
		size_t len = std::min(size - 1, text.size());
		std::memcpy(report, text.data(), len);
		report[len] = '\0';
	}
	return n;
}

IDeckLinkVideoInputFrame *decklink_sim_make_frame(const sim_frame_spec *desc)
{
	auto c = std::make_shared<frame_content>();
	if (desc) {
		c->flags = desc->flags;
		c->no_ancillary = desc->no_ancillary;
		c->fail_packet_iterator = desc->fail_packet_iterator;
		c->fail_get_bytes = desc->fail_get_bytes;
		for (size_t i = 0; i < desc->count; i++) {
			const sim_packet_spec &p = desc->packets[i];
			vanc_packet v;
			v.did = p.did;
			v.sdid = p.sdid;
			v.line = p.line;
			if (p.bytes && p.size)
				v.bytes.assign(p.bytes, p.bytes + p.size);
			c->packets.push_back(std::move(v));
		}
	}
	return new_frame(c, 1920, 1080);
}

IDeckLinkAudioInputPacket *decklink_sim_make_audio(void) { return obtain<sim_audio>(K_AUDIO); }

IDeckLinkDisplayMode *decklink_sim_make_mode(const char *name, BMDDisplayMode id, long width, long height,
					     BMDTimeValue duration, BMDTimeScale scale,
					     BMDFieldDominance dominance)
{
	mode_spec m;
	m.name = name ? name : "";
	m.code = id;
	m.width = width;
	m.height = height;
	m.duration = duration;
	m.scale = scale;
	m.dominance = dominance;
	return new_mode(m);
}
