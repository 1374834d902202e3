/*
 * The process context record: everything that more than one part of the
 * service needs, created once by main() and owned by it for the whole run.
 *
 * The record is plain data created zero-filled (but for the defaults of
 * the options that options files never reset); the option parser fills
 * the option fields, the capture loop overwrites vanc_payload for every
 * frame that carries the SCTE-104 packet, and stop_requests points at the
 * process's stop counter, which signal handlers raise.
 */
#ifndef TARNWICK_CORE_APP_CONTEXT_H
#define TARNWICK_CORE_APP_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

#define APP_VANC_PAYLOAD_SIZE 1920
#define APP_TEXT_SIZE 4096
#define APP_NAME_SIZE 256

/* The package's version (--version, build info, service_started); the build sets it. */
#define APP_VERSION TARNWICK_VERSION

/* --min-pre-roll's default, milliseconds. */
#define APP_DEFAULT_MIN_PRE_ROLL 4000

/* The banner: first logged line and first line of the usage text. */
#define APP_BANNER "Tarnwick.bmd.git.h-v1.0-1-g82b0004"

struct app_context {
	int32_t opt_device;                          /* 1-based device number */
	int32_t opt_mode;                            /* 1-based display mode number */
	uint8_t vanc_payload[APP_VANC_PAYLOAD_SIZE]; /* last SCTE-104 payload found */
	int32_t opt_port;
	pthread_mutex_t run_lock; /* initialised and destroyed around the capture loop */
	int32_t opt_cpu_affinity;
	int32_t opt_realtime_io;
	int32_t opt_realtime_cpu;
	std::atomic<int32_t> *stop_requests; /* non-zero target means stop; read afresh */
	int32_t opt_debug;
	int32_t opt_demonize;
	int32_t opt_nodemonize;
	char opt_file_path[APP_TEXT_SIZE];     /* options file last read without error */
	char opt_log_file_name[APP_TEXT_SIZE]; /* empty: no log file */
	int32_t opt_log_rotate_interval;       /* seconds */
	char opt_events_file[APP_TEXT_SIZE];   /* events file (JSON Lines); empty: none */
	char opt_metrics_listen[APP_NAME_SIZE]; /* metrics address ("127.0.0.1:9100"); empty: none */
	char opt_instance[APP_NAME_SIZE];       /* instance name; empty: the device number */
	int32_t opt_version;                    /* --version: print the version and end */
	int32_t opt_min_pre_roll;              /* milliseconds a normal splice needs at least */
};

/*
 * Creates a zero-filled record, opt_min_pre_roll set to its default
 * (APP_DEFAULT_MIN_PRE_ROLL), and stores it in *out.  Returns -EINVAL when
 * out is null, -ENOMEM when no memory was left (*out unchanged), 0 on success.
 * The caller owns the record and releases it with app_context_destroy.
 */
int32_t app_context_create(app_context **out);

/*
 * Sets *ref to null, then frees the record it held.  Returns -EINVAL when
 * ref is null, -ENOMEM when *ref held no record (nothing freed), 0 after
 * freeing.  run_lock is not touched: its owner destroys it first.
 */
int32_t app_context_destroy(app_context **ref);

#endif
