/*
 * Prometheus metrics.  See metrics/metrics.h.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "events/events.h"
#include "health/health.h"
#include "log/log.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

/* Read at static initialisation: close enough to the process's start. */
const int64_t process_started_ms = health_now_ms();

MetricFamily family(const char *name, const char *help, MetricType type)
{
	MetricFamily f;
	f.name = name;
	f.help = help;
	f.type = type;
	return f;
}

MetricFamily counter(const char *name, const char *help, uint64_t value)
{
	MetricFamily f = family(name, help, MetricType::Counter);
	ClientMetric m;
	m.counter.value = static_cast<double>(value);
	f.metric.push_back(std::move(m));
	return f;
}

MetricFamily gauge(const char *name, const char *help, double value)
{
	MetricFamily f = family(name, help, MetricType::Gauge);
	ClientMetric m;
	m.gauge.value = value;
	f.metric.push_back(std::move(m));
	return f;
}

uint64_t get(const std::atomic<uint64_t> &c)
{
	return c.load(std::memory_order_relaxed);
}

/* The families of one scrape, read from the counters at the moment of the scrape. */
class collector : public prometheus::Collectable {
public:
	collector(std::string v, std::string i) : version(std::move(v)), instance(std::move(i)) {}

	std::vector<MetricFamily> Collect() const override
	{
		const auto relaxed = std::memory_order_relaxed;
		std::vector<MetricFamily> out;

		MetricFamily info = family("tarnwick_build_info",
					   "The service's version, device, display mode in use and instance name; always 1.",
					   MetricType::Gauge);
		ClientMetric one;
		one.label = {{"version", version}, {"device", health_device()},
			     {"mode", health_mode()}, {"input", instance}};
		one.gauge.value = 1;
		info.metric.push_back(std::move(one));
		out.push_back(std::move(info));

		out.push_back(counter("tarnwick_frames_captured_total",
				      "Frames with an input signal queued for the capture loop.",
				      get(health.frames_captured)));
		out.push_back(counter("tarnwick_frames_dropped_total",
				      "Frames dropped because capture fell more than 5 frames behind.",
				      get(health.frames_dropped)));
		out.push_back(gauge("tarnwick_input_signal",
				    "1 while the input's frames carry a signal, else 0.",
				    health.signal_present.load(relaxed)));
		out.push_back(counter("tarnwick_signal_losses_total", "Losses of the input signal.",
				      get(health.signal_losses)));
		out.push_back(counter("tarnwick_mode_changes_total",
				      "Capture restarts in a new display mode.", get(health.mode_changes)));
		out.push_back(gauge("tarnwick_capture_running",
				    "1 while the streams run (StartStreams OK until stopped), else 0.",
				    health.capture_running.load(relaxed)));
		out.push_back(counter("tarnwick_scte104_messages_total",
				      "SCTE-104 messages the log reports (the first SCTE-104 packet of a frame).",
				      get(health.scte104_messages)));
		out.push_back(counter("tarnwick_splice_requests_accepted_total",
				      "SCTE-104 messages the log's check accepted as a splice request.",
				      get(health.splice_accepted)));
		out.push_back(counter("tarnwick_splice_requests_rejected_total",
				      "SCTE-104 messages the log's check rejected.",
				      get(health.splice_rejected)));
		out.push_back(counter("tarnwick_scte104_decode_errors_total",
				      "SCTE-104 messages whose header, time stamp or operations run past messageSize or the packet.",
				      get(health.decode_errors)));

		MetricFamily ops = family("tarnwick_scte104_operations_total",
					  "Operations in the SCTE-104 messages the log reports, by the standard's name of the opID.",
					  MetricType::Counter);
		for (int i = 0; health_op_name(i) != nullptr; i++) {
			ClientMetric m;
			m.label = {{"name", health_op_name(i)}};
			m.counter.value = static_cast<double>(get(health.operations[i]));
			ops.metric.push_back(std::move(m));
		}
		out.push_back(std::move(ops));

		out.push_back(gauge("tarnwick_last_scte104_message_timestamp_seconds",
				    "Unix time of the last SCTE-104 message the log reported; 0 before the first.",
				    static_cast<double>(health.last_message_ms.load(relaxed)) / 1000.0));
		out.push_back(gauge("tarnwick_last_splice_request_accepted_timestamp_seconds",
				    "Unix time of the last accepted splice request; 0 before the first.",
				    static_cast<double>(health.last_accepted_ms.load(relaxed)) / 1000.0));
		out.push_back(gauge("tarnwick_start_time_seconds", "Unix time the service started.",
				    static_cast<double>(process_started_ms) / 1000.0));
		out.push_back(counter("tarnwick_log_lines_dropped_total",
				      "Log lines dropped because more than 128000 waited.",
				      log_dropped_total()));
		out.push_back(counter("tarnwick_log_write_failures_total",
				      "Writes of the log file that failed (each failed batch once).",
				      log_write_failures_total()));
		out.push_back(counter("tarnwick_events_dropped_total",
				      "Events dropped because the events file's queue was full.",
				      events_dropped_total()));
		return out;
	}

private:
	std::string version;
	std::string instance;
};

std::mutex serving_lock; /* around start and stop only */
std::unique_ptr<prometheus::Exposer> exposer;
std::shared_ptr<collector> served;

/* Binds the address once, to learn why the server could not (its own error says nothing). */
int try_bind(const metrics_listen &l)
{
	int fd = socket(l.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	int on = 1;
	/* The server sets SO_REUSEADDR too: a socket in TIME_WAIT is no conflict. */
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	int rc;
	if (l.family == AF_INET) {
		struct sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(l.port);
		inet_pton(AF_INET, l.host, &a.sin_addr);
		rc = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
	} else {
		struct sockaddr_in6 a{};
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(l.port);
		inet_pton(AF_INET6, l.host, &a.sin6_addr);
		rc = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
	}
	if (rc == 0)
		rc = listen(fd, 1);
	rc = rc == 0 ? 0 : -errno;
	close(fd);
	return rc;
}

} // namespace

int metrics_start(const char *where, const char *version, const char *instance)
{
	metrics_listen l;
	if (metrics_parse_listen(where, &l) != 0)
		return -EINVAL;
	std::lock_guard<std::mutex> hold(serving_lock);
	if (exposer)
		return -EBUSY;
	int rc = try_bind(l);
	if (rc != 0)
		return rc;
	try {
		auto c = std::make_shared<collector>(version ? version : "", instance ? instance : "");
		/* Two threads: a client that hangs on one cannot shut Prometheus out. */
		auto e = std::make_unique<prometheus::Exposer>(
			std::vector<std::string>{"listening_ports", l.server, "num_threads", "2"});
		e->RegisterCollectable(c);
		served = std::move(c);
		exposer = std::move(e);
	} catch (const std::exception &) {
		return -EIO;
	}
	health_count_operations.store(true, std::memory_order_relaxed);
	return 0;
}

void metrics_stop(void)
{
	std::lock_guard<std::mutex> hold(serving_lock);
	health_count_operations.store(false, std::memory_order_relaxed);
	exposer.reset();
	served.reset();
}

std::string metrics_text(const char *version, const char *instance)
{
	collector c(version ? version : "", instance ? instance : "");
	std::ostringstream out;
	prometheus::TextSerializer().Serialize(out, c.Collect());
	return out.str();
}
