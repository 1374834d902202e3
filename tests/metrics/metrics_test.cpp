/*
 * The metrics: the listen address reader, the exposition text (every
 * series there from the start, values read from the counters), and the
 * HTTP server on a real port.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "health/health.h"
#include "tests/support/net.h"
#include "metrics/metrics.h"

namespace {

struct listen_case {
	const char *text;
	int rc;
	const char *server; /* the server's form when accepted */
};

const listen_case listen_cases[] = {
	{"9100", 0, "127.0.0.1:9100"},
	{"0.0.0.0:9100", 0, "0.0.0.0:9100"},
	{"192.168.1.20:65535", 0, "192.168.1.20:65535"},
	{"[::1]:9100", 0, "[::1]:9100"},
	{"[::]:1", 0, "[::]:1"},
	{"", -EINVAL, nullptr},
	{"0", -EINVAL, nullptr},
	{"65536", -EINVAL, nullptr},
	{"9100x", -EINVAL, nullptr},
	{"+9100", -EINVAL, nullptr},
	{"localhost:9100", -EINVAL, nullptr},
	{"1.2.3:9100", -EINVAL, nullptr},
	{"127.0.0.1:", -EINVAL, nullptr},
	{":9100", -EINVAL, nullptr},
	{"::1:9100", -EINVAL, nullptr},
	{"[::1]9100", -EINVAL, nullptr},
	{"[127.0.0.1]:9100", -EINVAL, nullptr},
	{"[]:9100", -EINVAL, nullptr},
	{"127.0.0.1:09100x", -EINVAL, nullptr},
};



/* The value of the sample whose line starts with series (name and labels), or -1. */
double sample(const std::string &text, const std::string &series)
{
	size_t at = text.find("\n" + series + " ");
	if (at == std::string::npos)
		return -1;
	return std::stod(text.substr(at + series.size() + 2));
}

} // namespace

TEST(Metrics, ListenAddresses)
{
	for (const listen_case &c : listen_cases) {
		metrics_listen l;
		EXPECT_EQ(metrics_parse_listen(c.text, &l), c.rc) << "[" << c.text << "]";
		if (c.rc == 0) {
			EXPECT_STREQ(l.server, c.server) << c.text;
		}
	}
}

TEST(Metrics, EverySeriesFromTheStartThenTheCounters)
{
	std::string text = metrics_text("9.8.7", "studio-a");
	/* Every counter is there at 0, every operation name too. */
	std::regex total("\n(tarnwick_[a-z0-9_]+_total(\\{[^}]*\\})?) ([^\n]+)");
	int totals = 0;
	for (std::sregex_iterator it(text.begin(), text.end(), total), end; it != end; ++it, ++totals)
		EXPECT_EQ((*it)[3], "0") << (*it)[1];
	EXPECT_GE(totals, 12 + 30);
	for (const char *name : {"tarnwick_input_signal", "tarnwick_capture_running",
				 "tarnwick_last_scte104_message_timestamp_seconds",
				 "tarnwick_last_splice_request_accepted_timestamp_seconds",
				 "tarnwick_frames_captured_total", "tarnwick_frames_dropped_total",
				 "tarnwick_signal_losses_total", "tarnwick_mode_changes_total",
				 "tarnwick_scte104_messages_total", "tarnwick_splice_requests_accepted_total",
				 "tarnwick_splice_requests_rejected_total", "tarnwick_scte104_decode_errors_total",
				 "tarnwick_log_lines_dropped_total", "tarnwick_log_write_failures_total",
				 "tarnwick_events_dropped_total"})
		EXPECT_EQ(sample(text, name), 0) << name;
	EXPECT_NE(text.find("\ntarnwick_build_info{version=\"9.8.7\",device=\"\",mode=\"\",input=\"studio-a\"} 1\n"),
		  std::string::npos) << text;

	health_set_device("Studio \"A\"");
	health_set_mode("1080i50");
	for (int i = 0; i < 3; i++)
		health_count(health.frames_captured);
	health_count(health.splice_accepted);
	health_count(health.operations[health_op_index("splice_request_data")]);
	health_set(health.signal_present, 1);
	health.last_accepted_ms.store(1700000000250);
	text = metrics_text("9.8.7", "studio-a");
	EXPECT_EQ(sample(text, "tarnwick_frames_captured_total"), 3);
	EXPECT_EQ(sample(text, "tarnwick_splice_requests_accepted_total"), 1);
	EXPECT_EQ(sample(text, "tarnwick_scte104_operations_total{name=\"splice_request_data\"}"), 1);
	EXPECT_EQ(sample(text, "tarnwick_scte104_operations_total{name=\"insert_tier_data\"}"), 0);
	EXPECT_EQ(sample(text, "tarnwick_input_signal"), 1);
	EXPECT_DOUBLE_EQ(sample(text, "tarnwick_last_splice_request_accepted_timestamp_seconds"),
			 1700000000.25);
	EXPECT_NE(text.find("device=\"Studio \\\"A\\\"\",mode=\"1080i50\""), std::string::npos) << text;
}

TEST(Metrics, ServesOverHttpAndReportsWhyNot)
{
	int port = support_free_port();
	std::string where = "127.0.0.1:" + std::to_string(port);
	EXPECT_FALSE(health_count_operations.load());
	ASSERT_EQ(metrics_start(where.c_str(), "1.2.3", "7"), 0);
	EXPECT_TRUE(health_count_operations.load());
	EXPECT_EQ(metrics_start(where.c_str(), "1.2.3", "7"), -EBUSY);

	std::string got = support_http_get(port, "/metrics");
	EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
	EXPECT_NE(got.find("\ntarnwick_build_info{version=\"1.2.3\",device=\"\",mode=\"\",input=\"7\"} 1\n"),
		  std::string::npos) << got;
	EXPECT_EQ(sample(got, "tarnwick_frames_dropped_total"), 0);

	/* The port is taken now: a second server says so, with the system's reason. */
	metrics_stop();
	EXPECT_FALSE(health_count_operations.load());
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	struct sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(fd, 1), 0);
	EXPECT_EQ(metrics_start(where.c_str(), "1.2.3", "7"), -EADDRINUSE);
	EXPECT_EQ(metrics_start("nonsense", "1.2.3", "7"), -EINVAL);
	EXPECT_EQ(metrics_start("10.255.255.1:9100", "1.2.3", "7"), -EADDRNOTAVAIL);
	close(fd);
	EXPECT_EQ(support_http_get(port, "/metrics"), "");
}
