#include "app/opts.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/utils_str.h"

namespace {

constexpr const char *opts_default_log_file_name = "Tarnwick.bmd.git.h.log";
constexpr int32_t opts_default_log_rotate_interval = 86400;
constexpr int32_t opts_default_port = 14000;

/* An options file's vector: its path as element 0, then at most 4095 arguments. */
constexpr int opts_file_vector_size = 4096;

/*
 * Options files that name themselves, directly or through others, would
 * nest until no file could be opened any more; a file met this deep is
 * refused instead.  The command line itself is depth 0.
 */
constexpr int opts_max_file_depth = 16;

/* How many options files are being read, one inside the other. */
int opts_file_depth;

const struct option opts_table[] = {
	{"port", required_argument, nullptr, 'P'},
	{"device", required_argument, nullptr, 151},
	{"mode", required_argument, nullptr, 152},
	{"log-file-name", required_argument, nullptr, '6'},
	{"log-rotate-interval", required_argument, nullptr, '7'},
	{"demonize", no_argument, nullptr, 'd'},
	{"nodemonize", no_argument, nullptr, 'n'},
	{"help", no_argument, nullptr, 'h'},
	{"realtime-io", no_argument, nullptr, 250},
	{"cpu-affinity", required_argument, nullptr, 249},
	{"debug", no_argument, nullptr, 248},
	{"realtime-cpu", required_argument, nullptr, 247},
	{"events-file", required_argument, nullptr, 246},
	{nullptr, 0, nullptr, 0},
};

/* strtol's reading, kept to its low 32 bits: no message for junk or range. */
int32_t opts_number(const char *text)
{
	long v = strtol(text, nullptr, 10);
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

bool opts_blank(char c)
{
	return c != '\0' && strchr("\n\t\r ", c) != nullptr;
}

/* The argument a line holds, or null for a blank line or a comment; trims line in place. */
const char *opts_line_argument(char *line)
{
	size_t n = strlen(line);
	while (n > 0 && opts_blank(line[n - 1]))
		line[--n] = '\0';
	char *p = line;
	while (opts_blank(*p))
		p++;
	if (*p == '\0' || *p == '#')
		return nullptr;
	return p;
}

/*
 * Fills vec[1..] with the arguments of f; returns their count, or -1 when
 * the file could not be read to its end or no memory was left (the
 * message is written here).  Arguments beyond the vector's room are
 * reported once and dropped.
 */
int opts_read_arguments(FILE *f, const char *path, char **vec)
{
	char line[4096];
	int count = 0;
	for (;;) {
		/* Emptied first, so a read that yields nothing adds nothing. */
		line[0] = '\0';
		if (!fgets(line, sizeof(line), f))
			break;
		const char *arg = opts_line_argument(line);
		if (!arg)
			continue;
		if (count == opts_file_vector_size - 1) {
			fprintf(stderr, "opts_from_file: [%s] has more than %d arguments; the rest are ignored\n",
				path, opts_file_vector_size - 1);
			return count;
		}
		vec[count + 1] = strdup(arg);
		if (!vec[count + 1]) {
			fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
			return -1;
		}
		count++;
	}
	if (ferror(f)) {
		/* A directory opens, but reads fail: it must not pass for an empty file. */
		fprintf(stderr, "opts_from_file: failed to read [%s]\n", path);
		return -1;
	}
	return count;
}

} // namespace

int opts_print_usage(void)
{
	fputs(APP_BANNER "\n"
	      "Usage:\n"
	      "    Tarnwick.bmd.git.h [args]\n"
	      "Where args:\n"
	      "    --port=<N>                             xmlrpc control port\n"
	      "    --demonize                         Become daemon on executing\n"
	      "\n"
	      "                                       Log file operation\n"
	      "    --log-file-name=<STR>\n"
	      "    --log-rotate-interval=<INT>\n"
	      "\n"
	      "    -h, --help                         Show this help and usage\n",
	      stderr);
	return 0;
}

int32_t opts_parse(app_context *ctx, int argc, char **argv)
{
	if (!ctx)
		return -1;

	/* optind 0 makes the GNU scanner start over completely on this vector. */
	optind = 0;
	opterr = 0;
	optopt = 0;

	strlcpy(ctx->opt_log_file_name, opts_default_log_file_name, sizeof(ctx->opt_log_file_name));
	ctx->opt_log_rotate_interval = opts_default_log_rotate_interval;
	ctx->opt_port = opts_default_port;

	int c;
	while ((c = getopt_long(argc, argv, "h", opts_table, nullptr)) != -1) {
		switch (c) {
		case 'P':
			ctx->opt_port = opts_number(optarg);
			break;
		case 151:
			ctx->opt_device = opts_number(optarg);
			break;
		case 152:
			ctx->opt_mode = opts_number(optarg);
			break;
		case '6':
			strlcpy(ctx->opt_log_file_name, optarg, sizeof(ctx->opt_log_file_name));
			break;
		case '7':
			ctx->opt_log_rotate_interval = opts_number(optarg);
			break;
		case 'd':
			ctx->opt_demonize = 1;
			break;
		case 'n':
			ctx->opt_nodemonize = 1;
			break;
		case 250:
			ctx->opt_realtime_io = 1;
			break;
		case 249:
			ctx->opt_cpu_affinity = opts_number(optarg);
			break;
		case 248:
			ctx->opt_debug++;
			break;
		case 247:
			ctx->opt_realtime_cpu = opts_number(optarg);
			break;
		case 246:
			/* Not among the defaults an options file resets: it stays until set again. */
			strlcpy(ctx->opt_events_file, optarg, sizeof(ctx->opt_events_file));
			break;
		case 'h':
			opts_print_usage();
			return -1;
		default:
			/* The scanner has stepped past the element that holds the bad option. */
			fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", argv[optind - 1]);
			opts_print_usage();
			return -1;
		}
	}

	/*
	 * The scanner has moved every positional argument behind the options.
	 * Each options file parses a vector of its own, which resets optind, so
	 * this vector's positional arguments are walked with a local index.
	 */
	for (int i = optind; i < argc; i++)
		opts_from_file(ctx, argv[i]);
	return 0;
}

void opts_from_file(app_context *ctx, const char *path)
{
	if (!ctx || !path)
		return;
	if (opts_file_depth >= opts_max_file_depth) {
		fprintf(stderr, "opts_from_file: [%s] nested too deeply (limit %d), not read\n", path,
			opts_max_file_depth);
		return;
	}
	FILE *f = fopen(path, "rt");
	if (!f) {
		fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
		return;
	}
	char **vec = static_cast<char **>(calloc(opts_file_vector_size + 1, sizeof(char *)));
	if (!vec) {
		fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
		fclose(f);
		return;
	}

	int32_t rc = -1;
	int count = -1;
	vec[0] = strdup(path);
	if (vec[0])
		count = opts_read_arguments(f, path, vec);
	else
		fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
	if (count > 0) {
		opts_file_depth++;
		rc = opts_parse(ctx, count + 1, vec);
		opts_file_depth--;
	} else if (count == 0) {
		rc = 0;
	}

	/* The scanner permuted the elements, but each is still one strdup. */
	for (int i = 0; i < opts_file_vector_size; i++)
		free(vec[i]);
	free(vec);
	fclose(f);

	if (rc == 0)
		strlcpy(ctx->opt_file_path, path, sizeof(ctx->opt_file_path));
}
