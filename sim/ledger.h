/*
 * The simulated card's reference ledger (private to the simulator).
 *
 * Every object the simulator hands out derives from `tracked` and comes
 * from obtain(): it is numbered per kind from 1, its references taken and
 * released are counted, and once released it waits in its kind's pool
 * (quarantined, so that a late Release or AddRef is counted on the
 * released incarnation) until it is reused.  Calls of the methods the
 * service never makes are counted too.  ledger_report() writes it all in
 * the format of sim/README.md; at process exit the report goes to the
 * file named by DECKLINK_SIM_LEDGER.
 */
#ifndef TARNWICK_SIM_LEDGER_H
#define TARNWICK_SIM_LEDGER_H

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/decklink_sdk.h"

namespace sim {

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
	K_TIMECODE,
	K_COUNT
};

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
	unsigned over = 0;    /* Releases after the count reached 0 */
	unsigned revived = 0; /* AddRefs after the count reached 0 */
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
	std::atomic<long> callback_refs{0}; /* callbacks registered with an input */
	std::atomic<bool> used{false};      /* the report is written at exit only when set */
	/* The ancillary path's calls, in call order, while tracing (decklink_sim_trace_start). */
	std::atomic<bool> tracing{false};
	std::vector<std::string> trace;
};

/* The one ledger; never destroyed, as the simulator's threads may outlive static destruction. */
ledger &the_ledger();

/*
 * Counts a call of a method the service never makes: it is declared for the
 * driver's layout, and the simulator answers it, but a call shows in the
 * ledger report.
 */
void note_unexpected(const char *method);

/*
 * Records one call ("packet 2 GetDID") while tracing; nothing otherwise.
 * Only the ancillary path and a frame's time reads trace: a frame's
 * QueryInterface for its packets, GetTimecode, GetStreamTime and
 * GetHardwareReferenceTimestamp, the packets interface, its iterator and
 * the packets.
 */
void trace_call(const std::string &call);
inline bool tracing() { return the_ledger().tracing.load(std::memory_order_relaxed); }

/* note_unexpected for a method the simulator answers with E_NOTIMPL. */
HRESULT unexpected_call(const char *method);

/* The same for a method with an output, set to null when given. */
template <typename T> HRESULT unexpected_call(const char *method, T **out)
{
	if (out)
		*out = nullptr;
	return unexpected_call(method);
}

/* The reference count of a handed-out object. */
class tracked {
public:
	int kind_of = 0;
	unsigned id = 0;
	std::atomic<int> refs{0};
	std::atomic<unsigned> taken{0}, released{0};

	virtual ~tracked() = default;

	/* The new count; 0, counted as a misuse, on an object already released. */
	ULONG add_ref();
	/* The new count; the last release retires and pools the object; a surplus one is counted. */
	ULONG release();

protected:
	/* Called once the last reference is gone, before pooling. */
	virtual void retire() {}

private:
	void note_misuse(bool over);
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

/* The report of sim/README.md; *count is the number of lines after the first. */
std::string ledger_report(int *count);

} // namespace sim

#endif
