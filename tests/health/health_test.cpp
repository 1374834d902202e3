/*
 * The health module: the operation names it counts, the status line, and
 * the notification protocol spoken to a real AF_UNIX datagram socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "health/health.h"
#include "scte104/scte104_decode.h"
#include "tests/support/support.h"

/* A bound datagram socket standing in for the service manager's. */
struct notify_socket {
	int fd = -1;
	std::string path;

	explicit notify_socket(const std::string &p) : path(p)
	{
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
		EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
	}
	~notify_socket() { close(fd); }

	/* Every datagram waiting now. */
	std::vector<std::string> take()
	{
		std::vector<std::string> out;
		char buf[4096];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
			out.emplace_back(buf, static_cast<size_t>(n));
		return out;
	}
};

TEST(Health, OperationNamesCoverTheDecoderAndAreUnique)
{
	std::set<std::string> seen;
	for (int i = 0; health_op_name(i) != nullptr; i++) {
		EXPECT_TRUE(seen.insert(health_op_name(i)).second) << health_op_name(i);
		EXPECT_EQ(health_op_index(health_op_name(i)), i);
	}
	EXPECT_LE(seen.size(), static_cast<size_t>(HEALTH_OP_NAMES));
	for (scte104_kind k : {SCTE104_KIND_SINGLE, SCTE104_KIND_MULTIPLE})
		for (uint32_t id : {0x0000u, 0x0003u, 0x0101u, 0x010Bu, 0x0301u, 0x0555u, 0x8000u, 0xFFFFu})
			EXPECT_EQ(health_op_name(health_op_index(scte104_op_name(k, static_cast<uint16_t>(id)))),
				  std::string(scte104_op_name(k, static_cast<uint16_t>(id))));
	EXPECT_STREQ(health_op_name(health_op_index("no such name")), "unknown");
}

/* The operations the walk counts for one payload, by name; its decode error too. */
static std::pair<std::map<std::string, uint64_t>, uint64_t> walk(const std::vector<uint8_t> &payload)
{
	std::vector<uint64_t> before;
	for (int i = 0; health_op_name(i) != nullptr; i++)
		before.push_back(health.operations[i].load());
	const uint64_t errors = health.decode_errors.load();
	health_count_message(payload.data(), static_cast<uint32_t>(payload.size()), false);
	std::map<std::string, uint64_t> ops;
	for (int i = 0; health_op_name(i) != nullptr; i++)
		if (health.operations[i].load() != before[static_cast<size_t>(i)])
			ops[health_op_name(i)] = health.operations[i].load() - before[static_cast<size_t>(i)];
	return {ops, health.decode_errors.load() - errors};
}

static std::vector<uint8_t> from_hex(const std::string &hex)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	return out;
}

/*
 * The walk over the length fields counts what the full decoder finds in
 * every real message, and calls a message broken where its structure
 * breaks; nothing is counted while metrics are off.
 */
TEST(Health, OperationWalkAgreesWithTheDecoder)
{
	const std::vector<uint8_t> splice(support_splice31, support_splice31 + sizeof support_splice31);
	EXPECT_TRUE(walk(splice).first.empty());
	health_count_operations.store(true);

	nlohmann::json vectors = nlohmann::json::parse(
		support_read_file(TARNWICK_SOURCE_DIR "/tests/scte104/data/scte104-vectors.json"));
	int decoded = 0;
	for (const auto &v : vectors["vectors"]) {
		std::vector<uint8_t> bytes = from_hex(v["bytes"]);
		scte104_message m;
		if (scte104_decode_payload(bytes.data(), static_cast<uint32_t>(bytes.size()), &m) != 0)
			continue;
		std::map<std::string, uint64_t> want;
		if (m.kind == SCTE104_KIND_SINGLE)
			want[scte104_op_name(m.kind, m.opID)]++;
		for (const scte104_op &op : m.ops)
			want[scte104_op_name(m.kind, op.opID)]++;
		auto [ops, errors] = walk(bytes);
		EXPECT_EQ(ops, want) << v["label"];
		EXPECT_EQ(errors, 0u) << v["label"];
		decoded++;
	}
	EXPECT_GE(decoded, 10);

	struct broken {
		const char *why;
		std::string hex;
		std::map<std::string, uint64_t> ops; /* those before the break */
	};
	const broken cases[] = {
		{"messageSize beyond the packet", "08ffff00400000000000000002010100000104", {{"splice_request_data", 1}}},
		{"an operation past messageSize", "08ffff0012000000000000000201020000010f0010", {{"splice_null_request_data", 1}}},
		{"time_type 7", "08ffff0010000000000000070101020000", {}},
		{"time stamp cut", "08ffff000c0000000000000001000000", {}},
		{"a piece of a message", "0affff002400000000000000020101000e020000", {{"splice_request_data", 1}}},
		{"no message", "08ff", {}},
	};
	for (const broken &c : cases) {
		auto [ops, errors] = walk(from_hex(c.hex));
		EXPECT_EQ(errors, 1u) << c.why;
		EXPECT_EQ(ops, c.ops) << c.why;
	}
}

TEST(Health, StatusLineFollowsCapture)
{
	EXPECT_EQ(health_status_text(), "starting, 0 of 0 SCTE-104 messages accepted, last none yet");
	health_set_mode("1080i50");
	health_set(health.capture_running, 1);
	health_set(health.signal_present, 0);
	health_count(health.scte104_messages);
	health_count(health.scte104_messages);
	health_count(health.splice_accepted);
	health.last_message_ms.store(1000);
	std::string s = health_status_text();
	EXPECT_EQ(s.substr(0, s.find(", last")), "1080i50, signal lost, 1 of 2 SCTE-104 messages accepted");
	EXPECT_NE(s.find(", last at "), std::string::npos) << s;
	health_set(health.signal_present, 1);
	health_set(health.capture_running, 0);
	s = health_status_text();
	EXPECT_EQ(s.substr(0, s.find(',', 9)), "1080i50, not capturing") << s;
}

TEST(Health, WithoutNotifySocketNothingIsArmed)
{
	unsetenv("NOTIFY_SOCKET");
	setenv("WATCHDOG_USEC", "1000000", 1);
	EXPECT_EQ(health_notify_start(), 0);
	EXPECT_EQ(health_watchdog_usec(), 0u);
	health_notify_ready();
	health_notify_tick();
	health_notify_stopping();
}

TEST(Health, SpeaksTheNotifyProtocol)
{
	support_temp_dir dir;
	notify_socket sock(dir / "notify");
	setenv("NOTIFY_SOCKET", sock.path.c_str(), 1);
	setenv("WATCHDOG_USEC", "200000", 1);
	unsetenv("WATCHDOG_PID");
	ASSERT_EQ(health_notify_start(), 1);
	EXPECT_EQ(health_watchdog_usec(), 200000u);

	health_set_mode("1080p25");
	health_set(health.capture_running, 1);
	health_set(health.signal_present, 1);
	health_notify_ready();
	health_notify_ready(); /* once only */
	auto got = sock.take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("READY=1\nSTATUS=1080p25, signal present, 0 of 0", 0), 0u) << got[0];

	/* Nothing due yet; then a quarter of the interval has passed. */
	health_notify_tick();
	EXPECT_TRUE(sock.take().empty());
	usleep(60000);
	health_notify_tick();
	got = sock.take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], "WATCHDOG=1");

	/* A changed status goes out once a second at most, with the next tick. */
	health_set(health.signal_present, 0);
	usleep(1000000);
	health_notify_tick();
	got = sock.take();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], "WATCHDOG=1");
	EXPECT_EQ(got[1].rfind("STATUS=1080p25, signal lost", 0), 0u) << got[1];

	health_notify_stopping();
	health_notify_stopping();
	got = sock.take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], "STOPPING=1\nSTATUS=stopping");
}
