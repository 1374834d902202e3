/*
 * Program entry: start-up, the capture loop, and shutdown in a fixed order.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "core/app_context.h"
#include "app/daemon.h"
#include "app/file_lock.h"
#include "app/opts.h"
#include "capture/main_loop.h"
#include "events/events.h"
#include "log/log.h"

/* The one owning pointer to the process's record; null once it is released. */
static app_context *g_ctx = nullptr;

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
		rc = events_open(g_ctx->opt_events_file, g_ctx->opt_log_rotate_interval);
		if (rc != 0)
			log_put(LOG_ERR, "%s: events file [%s] not opened: %s", "main",
				g_ctx->opt_events_file, strerror(-rc));
	}
	daemon_install_signals();

	pthread_mutex_init(&g_ctx->run_lock, nullptr);
	main_loop(*g_ctx);
	pthread_mutex_destroy(&g_ctx->run_lock);

	events_close();
	app_context_destroy(&g_ctx);
	log_put(LOG_INFO, "Bye!");
	log_close();
	return 0;
}
