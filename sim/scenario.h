/*
 * The simulated card's scenario (private to the simulator): the model of
 * what the card "sees", and its reader.  The JSON format is in
 * sim/README.md.
 */
#ifndef TARNWICK_SIM_SCENARIO_H
#define TARNWICK_SIM_SCENARIO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/decklink_sdk.h"
#include "timing/timecode.h"

namespace sim {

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

/* What one frame carries, and how its objects fail; shared by every frame of a step. */
struct frame_content {
	BMDFrameFlags flags = 0;
	bool null_frame = false, no_audio = false, no_ancillary = false;
	bool fail_packet_iterator = false, fail_get_bytes = false;
	bool no_timecode = false; /* this frame carries no timecode (its label still passes) */
	bool hang = false; /* QueryInterface for the packets never returns */
	std::vector<vanc_packet> packets;
};

/* The timecode formats an input carries: bits of timecode_spec::formats. */
enum : uint32_t {
	TC_RP188_VITC1 = 1u << 0,
	TC_RP188_VITC2 = 1u << 1,
	TC_RP188_LTC = 1u << 2,
	TC_RP188_HFR = 1u << 3,
	TC_VITC = 1u << 4,
};

/* The timecode of a device's input: the first frame's label, counted up frame by frame. */
struct timecode_spec {
	bool on = false; /* false: no frame carries timecode */
	timecode start{};
	bool drop = false;
	uint32_t formats = TC_RP188_VITC1 | TC_VITC;
};

enum step_kind { STEP_FRAME, STEP_MODE_CHANGE, STEP_PAUSE, STEP_SIGNAL };
struct step {
	step_kind what = STEP_FRAME;
	std::shared_ptr<const frame_content> frame;
	unsigned repeat = 1;
	mode_spec mode;
	uint32_t events = bmdVideoInputDisplayModeChanged, detected = 0;
	bool hold = true;
	unsigned pause_ms = 0;
	int signo = 0; /* STEP_SIGNAL */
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
	timecode_spec tc;
};

struct scenario {
	bool fast = false;
	double speed = 1.0;
	bool fail_create = false;
	std::vector<device_spec> devices;
};

/* A BMDDisplayMode and the like from its four characters, "Hp25". */
constexpr uint32_t fourcc(const char *s)
{
	return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
	       ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3];
}

/* The modes of a device that lists none: NTSC to 2160p60, in iterator order. */
const std::vector<mode_spec> &default_modes();

/*
 * Reads a scenario from JSON text into *out.  Returns 0; -EINVAL with the
 * reason, and its place, on stderr ("decklink_sim: scenario: ...").
 */
int parse_scenario(const std::string &text, scenario *out);

} // namespace sim

#endif
