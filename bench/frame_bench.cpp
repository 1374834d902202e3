/*
 * The path of one frame with an SCTE-104 packet, as the capture loop runs
 * it: the SDK thread's VideoInputFrameArrived queues the pair, pop_frame
 * takes it, vanc_data finds and copies the packet, scte_104_parse decodes
 * it, and both references are released.  The frames are the simulated
 * card's; the log lines go through the real queue and writer into no file.
 */
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>

#include "core/app_context.h"
#include "capture/input_callback.h"
#include "capture/vanc.h"
#include "log/log.h"
#include "scte104/scte104.h"
#include "sim/decklink_sim.h"

namespace {

const uint8_t splice_request_bytes[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};
const uint8_t other_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_frame_path(benchmark::State &state)
{
	log_set_echo(0);
	const bool opened = log_open("", INT32_MAX) == 0;
	app_context *ctx = nullptr;
	app_context_create(&ctx);

	/* A packet of another kind before the SCTE-104 one, as on line 12 of real feeds. */
	const sim_packet_spec packets[] = {
		{0x61, 0x01, 12, other_bytes, sizeof other_bytes},
		{0x41, 0x07, 13, splice_request_bytes, sizeof splice_request_bytes},
	};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 2;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(ctx, 5);

	for (auto _ : state) {
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		uint16_t line = 0;
		uint32_t size = 0;
		splice_request req{};

		cb->VideoInputFrameArrived(frame, audio);
		cb->pop_frame(&f, &a);
		if (vanc_data(f, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, ctx->vanc_payload,
			      sizeof ctx->vanc_payload, &size) == 0)
			benchmark::DoNotOptimize(scte_104_parse(ctx->vanc_payload, size, &req));
		f->Release();
		a->Release();
		benchmark::DoNotOptimize(req);
	}

	delete cb;
	audio->Release();
	frame->Release();
	app_context_destroy(&ctx);
	if (opened)
		log_close();
}

} // namespace

/*
 * Each frame queues two lines (the packets' debug lines); fewer iterations
 * than the log queue holds, so that the overflow path is never measured.
 */
BENCHMARK(BM_frame_path)->Iterations(LOG_QUEUE_LIMIT / 4);
