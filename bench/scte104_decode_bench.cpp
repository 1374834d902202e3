/*
 * Cost per decoded message of the full decoder, over the 21 captured
 * messages in turn: the decode alone, the decode with its JSON object,
 * and everything the events file pays per message (decode, JSON, verdict,
 * serialised line).
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/scte104_decode.h"

namespace {

std::vector<std::vector<uint8_t>> captured()
{
	std::ifstream in(TARNWICK_SOURCE_DIR "/tests/scte104/data/scte104-vectors.json");
	std::vector<std::vector<uint8_t>> out;
	const nlohmann::json file = nlohmann::json::parse(in);
	for (const auto &v : file["vectors"]) {
		std::string hex = v["bytes"];
		std::vector<uint8_t> b;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
		out.push_back(b);
	}
	return out;
}

const std::vector<std::vector<uint8_t>> &vectors()
{
	static const std::vector<std::vector<uint8_t>> v = captured();
	return v;
}

template <typename F> void each_message(benchmark::State &state, F &&step)
{
	const auto &v = vectors();
	size_t i = 0;
	for (auto _ : state) {
		const std::vector<uint8_t> &p = v[i];
		step(p.data(), static_cast<uint32_t>(p.size()));
		i = i + 1 == v.size() ? 0 : i + 1;
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_scte104_decode(benchmark::State &state)
{
	scte104_message m;
	each_message(state, [&](const uint8_t *p, uint32_t n) {
		benchmark::DoNotOptimize(scte104_decode_payload(p, n, &m));
	});
}

void BM_scte104_decode_json(benchmark::State &state)
{
	scte104_message m;
	each_message(state, [&](const uint8_t *p, uint32_t n) {
		scte104_decode_payload(p, n, &m);
		benchmark::DoNotOptimize(scte104_to_json(m));
	});
}

void BM_scte104_event_line(benchmark::State &state)
{
	scte104_message m;
	each_message(state, [&](const uint8_t *p, uint32_t n) {
		scte104_decode_payload(p, n, &m);
		nlohmann::ordered_json e;
		e["payloads"] = nlohmann::ordered_json::array({scte104_hex(p, n)});
		e["check"] = scte104_verdict(p, n);
		e["message"] = scte104_to_json(m);
		benchmark::DoNotOptimize(e.dump());
	});
}

} // namespace

BENCHMARK(BM_scte104_decode);
BENCHMARK(BM_scte104_decode_json);
BENCHMARK(BM_scte104_event_line);
