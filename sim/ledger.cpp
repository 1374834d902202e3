/*
 * The simulated card's reference ledger.  See sim/ledger.h.
 */
#include "sim/ledger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/decklink_sim.h"

namespace sim {

namespace {

const char *const kind_names[K_COUNT] = {"iterator",   "device",        "input", "status",
					 "attributes", "mode_iterator", "mode",  "frame",
					 "audio",      "ancillary",     "packet_iterator", "packet",
					 "timecode"};

} // namespace

ledger &the_ledger()
{
	static ledger *l = new ledger;
	return *l;
}

void note_unexpected(const char *method)
{
	ledger &l = the_ledger();
	l.used = true;
	std::lock_guard<std::mutex> g(l.lock);
	l.unexpected[method]++;
}

void trace_call(const std::string &call)
{
	ledger &l = the_ledger();
	if (!l.tracing.load())
		return;
	std::lock_guard<std::mutex> g(l.lock);
	l.trace.push_back(call);
}

HRESULT unexpected_call(const char *method)
{
	note_unexpected(method);
	return E_NOTIMPL;
}

ULONG tracked::add_ref()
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

ULONG tracked::release()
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

void tracked::note_misuse(bool over)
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

namespace {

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

} // namespace sim
