/*
 * Program entry: start-up, the capture loop, and shutdown in a fixed order.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include "core/app_context.h"
#include "app/daemon.h"
#include "app/file_lock.h"
#include "app/opts.h"
#include "capture/main_loop.h"
#include "events/events.h"
#include "health/health.h"
#include "log/log.h"
#include "metrics/metrics.h"

/* The one owning pointer to the process's record; null once it is released. */
static app_context *g_ctx = nullptr;

/* The options in force, by their names on the command line, for "service_started". */
static nlohmann::ordered_json options_in_force(const app_context &ctx)
{
	nlohmann::ordered_json o;
	o["device"] = ctx.opt_device;
	o["mode"] = ctx.opt_mode;
	o["log-file-name"] = ctx.opt_log_file_name;
	o["log-rotate-interval"] = ctx.opt_log_rotate_interval;
	o["events-file"] = ctx.opt_events_file;
	o["min-pre-roll"] = ctx.opt_min_pre_roll;
	o["metrics-listen"] = ctx.opt_metrics_listen;
	o["instance"] = ctx.opt_instance;
	o["demonize"] = ctx.opt_demonize != 0;
	o["nodemonize"] = ctx.opt_nodemonize != 0;
	o["port"] = ctx.opt_port;
	o["cpu-affinity"] = ctx.opt_cpu_affinity;
	o["realtime-io"] = ctx.opt_realtime_io != 0;
	o["realtime-cpu"] = ctx.opt_realtime_cpu;
	o["debug"] = ctx.opt_debug;
	/* The options file last read without error; null when none was. */
	o["options-file"] = ctx.opt_file_path[0] != '\0' ? nlohmann::ordered_json(ctx.opt_file_path)
						     : nlohmann::ordered_json(nullptr);
	return o;
}

/*
 * Serves the metrics, or says in one line why not: the service then runs
 * on without them (capture matters more), and the scrape's target is down.
 */
static void start_metrics(const app_context &ctx)
{
	int rc = metrics_start(ctx.opt_metrics_listen, APP_VERSION, ctx.opt_instance);
	if (rc == 0)
		return;
	log_put(LOG_ERR, "main: no metrics: cannot listen on [%s]: %s", ctx.opt_metrics_listen,
		rc == -EINVAL ? "not ADDR:PORT, [IPv6-ADDR]:PORT or PORT" : strerror(-rc));
}

int main(int argc, char **argv)
{
	int rc = app_context_create(&g_ctx);

	if (rc != 0 || g_ctx == nullptr) {
		fprintf(stderr, "tarnwick: cannot create the process context: %s\n",
			strerror(rc < 0 ? -rc : ENOMEM));
		return 1;
	}
	g_ctx->stop_requests = &stop_counter;

	/* The parser has written its messages and the usage text; nothing is logged. */
	rc = opts_parse(g_ctx, argc, argv);
	if (rc != 0) {
		app_context_destroy(&g_ctx);
		return rc;
	}
	if (g_ctx->opt_version != 0) {
		printf("tarnwick %s\n", APP_VERSION);
		app_context_destroy(&g_ctx);
		return 0;
	}
	if (g_ctx->opt_instance[0] == '\0')
		snprintf(g_ctx->opt_instance, sizeof g_ctx->opt_instance, "%d", g_ctx->opt_device);

	/*
	 * One process per log and events file: locked before either is opened
	 * or rotated, and before the fork, so that a refusal reaches the
	 * caller.  The daemon opens its files from "/".
	 */
	bool daemon = g_ctx->opt_demonize != 0 && g_ctx->opt_nodemonize == 0;
	if (file_lock_service(g_ctx->opt_log_file_name, g_ctx->opt_events_file, daemon) != 0) {
		app_context_destroy(&g_ctx);
		return 1;
	}

	/* A failed daemon start goes on in the foreground, with the echo off. */
	if (daemon) {
		log_set_echo(0);
		become_daemon();
	}

	/* The writer thread must belong to the process that carries on. */
	log_open(g_ctx->opt_log_file_name, g_ctx->opt_log_rotate_interval);
	log_put(LOG_INFO, "%s", APP_BANNER);
	if (g_ctx->opt_events_file[0] != '\0') {
		char host[256] = "";
		gethostname(host, sizeof host - 1);
		events_set_origin(g_ctx->opt_instance, host);
		rc = events_open(g_ctx->opt_events_file, g_ctx->opt_log_rotate_interval);
		if (rc != 0)
			log_put(LOG_ERR, "%s: events file [%s] not opened: %s", "main",
				g_ctx->opt_events_file, strerror(-rc));
		events_service_started(APP_VERSION, static_cast<long>(getpid()), options_in_force(*g_ctx));
	}
	if (g_ctx->opt_metrics_listen[0] != '\0')
		start_metrics(*g_ctx);
	health_notify_start();
	daemon_install_signals();

	pthread_mutex_init(&g_ctx->run_lock, nullptr);
	main_loop(*g_ctx);
	pthread_mutex_destroy(&g_ctx->run_lock);
	if (*g_ctx->stop_requests != 0)
		health_notify_stopping();
	metrics_stop();

	events_close();
	app_context_destroy(&g_ctx);
	log_put(LOG_INFO, "Bye!");
	log_close();
	return 0;
}
