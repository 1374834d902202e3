/*
 * The simulated DeckLink card: its control interface for tests.
 *
 * The simulator is built as libDeckLinkAPI.so and exports the SDK's
 * versioned factory, so the service loads it exactly as it would load the
 * vendor's library.  It plays a scenario (devices, their display modes and
 * a timeline of frames and events), read from the JSON file named by
 * DECKLINK_SIM_SCENARIO, or the built-in demo scenario when that is unset.
 * It keeps a ledger of the references of every object it hands out; at
 * process exit the ledger is written to the file named by
 * DECKLINK_SIM_LEDGER, when set.  The scenario format is in sim/README.md.
 *
 * Tests that link the library directly share the one copy that the
 * service's loader opens, so the functions below and the objects reached
 * through CreateDeckLinkIteratorInstance() work on the same state.
 */
#ifndef TARNWICK_SIM_DECKLINK_SIM_H
#define TARNWICK_SIM_DECKLINK_SIM_H

#include <cstddef>
#include <cstdint>

#include "capture/decklink_sdk.h"

#define DECKLINK_SIM_SCENARIO_ENV "DECKLINK_SIM_SCENARIO"
#define DECKLINK_SIM_LEDGER_ENV "DECKLINK_SIM_LEDGER"
/* What GetModelName gives for every device (GetDisplayName gives the scenario's name). */
#define DECKLINK_SIM_MODEL_NAME "DeckLink Sim"

extern "C" {
/*
 * Replaces the scenario with one given as JSON text (or from a file).
 * Returns 0; -EINVAL with a message on stderr when the text (or file) is
 * not a valid scenario; -EBUSY while a stream of the simulator runs.
 * Objects already handed out keep working on the devices they came from.
 */
__attribute__((visibility("default"))) int decklink_sim_load(const char *json_text);
__attribute__((visibility("default"))) int decklink_sim_load_file(const char *path);

/*
 * Writes the ledger's report of objects still referenced by their users or
 * released too often into report (size bytes, always terminated; may be
 * null with size 0), in the format of sim/README.md, with every call of a
 * method the service never makes.  Returns the number of report lines
 * after the first: 0 when balanced and no such call was made.
 */
__attribute__((visibility("default"))) int decklink_sim_ledger_check(char *report, size_t size);

/*
 * Tracing of the ancillary path, for tests that show the order of the
 * service's calls to the card: decklink_sim_trace_start forgets what was
 * recorded and records from then on every call of a frame's
 * QueryInterface for its packets and of its time reads (GetTimecode,
 * GetStreamTime, GetHardwareReferenceTimestamp), of the packets
 * interface, its iterator and the packets ("frame QueryInterface(...)",
 * "frame GetTimecode", "ancillary GetPacketIterator", "iterator Next:
 * packet 2", "iterator Next: end", "packet 2 GetDID", "packet 2
 * Release"; packets named by their place in the frame, from 1), from
 * every thread.  decklink_sim_trace_stop ends it
 * and writes the calls, one a line, into out (size bytes, always
 * terminated; may be null with size 0); returns how many were recorded.
 */
__attribute__((visibility("default"))) void decklink_sim_trace_start(void);
__attribute__((visibility("default"))) int decklink_sim_trace_stop(char *out, size_t size);
}

/* One ancillary packet of a frame made by decklink_sim_make_frame. */
struct sim_packet_spec {
	uint8_t did;
	uint8_t sdid;
	uint32_t line;
	const uint8_t *bytes;
	uint32_t size;
};

/* A frame for in-process tests, with the failures it can be made to show. */
struct sim_frame_spec {
	BMDFrameFlags flags;             /* bmdFrameHasNoInputSource for no signal */
	const sim_packet_spec *packets;  /* count packets, in VANC order */
	size_t count;
	bool no_ancillary;               /* QueryInterface for the packets fails */
	bool fail_packet_iterator;       /* GetPacketIterator fails */
	bool fail_get_bytes;             /* GetBytes fails, leaving its outputs */
	/*
	 * Its timecode, "HH:MM:SS:FF" (';' before the frames: drop-frame),
	 * frames counted 0 to the rate's last (59 at 59.94); null: none.
	 */
	const char *timecode;
	uint32_t timecode_formats; /* DECKLINK_SIM_TC_* carried; 0: RP188 VITC1 and VITC */
	BMDTimeValue duration;     /* its mode's frame duration / time scale; 0: 1000 / 25000 */
	BMDTimeScale scale;
	int64_t frame_number;      /* frames since the start: its stream time and card clock */
};

/* The timecode formats of sim_frame_spec::timecode_formats (as the scenario's "formats"). */
#define DECKLINK_SIM_TC_RP188_VITC1 (1u << 0)
#define DECKLINK_SIM_TC_RP188_VITC2 (1u << 1)
#define DECKLINK_SIM_TC_RP188_LTC (1u << 2)
#define DECKLINK_SIM_TC_RP188_HFR (1u << 3)
#define DECKLINK_SIM_TC_VITC (1u << 4)

/*
 * Factories for in-process tests.  Each returns a new ledger-tracked object
 * carrying one reference that the caller owns and releases.  A made frame
 * has the size of a 1920x1080 picture.
 */
__attribute__((visibility("default"))) IDeckLinkVideoInputFrame *
decklink_sim_make_frame(const sim_frame_spec *desc);
__attribute__((visibility("default"))) IDeckLinkAudioInputPacket *decklink_sim_make_audio(void);
__attribute__((visibility("default"))) IDeckLinkDisplayMode *
decklink_sim_make_mode(const char *name, BMDDisplayMode id, long width, long height,
		       BMDTimeValue duration, BMDTimeScale scale, BMDFieldDominance dominance);

#endif
