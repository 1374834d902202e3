/*
 * The health module: the operation names it counts, the status line, and
 * the notification protocol spoken to a real AF_UNIX datagram socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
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
