#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>

#include "log/log.h"
#include "scte104/scte104.h"

namespace {

/* The smallest accepted payload: one splice request. */
const uint8_t accepted[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};

/* Fails the last check, so the whole header is walked before the reason line. */
const uint8_t rejected[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0F, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};

void parse(benchmark::State &state, const uint8_t *payload)
{
	/* The reason lines go through the real queue and writer, into no file. */
	log_set_echo(0);
	const bool opened = log_open("", INT32_MAX) == 0;
	splice_request req{};
	for (auto _ : state) {
		benchmark::DoNotOptimize(scte_104_parse(payload, 31, &req));
		benchmark::DoNotOptimize(req);
	}
	if (opened)
		log_close();
}

void BM_scte_104_parse_accepted(benchmark::State &state)
{
	parse(state, accepted);
}

void BM_scte_104_parse_rejected(benchmark::State &state)
{
	parse(state, rejected);
}

} // namespace

BENCHMARK(BM_scte_104_parse_accepted);
/*
 * Each rejection queues a line.  Fewer iterations than the queue holds, so
 * that a writer slower than this loop never drops one (which would measure
 * the overflow path and flood stderr).
 */
BENCHMARK(BM_scte_104_parse_rejected)->Iterations(LOG_QUEUE_LIMIT / 2);
