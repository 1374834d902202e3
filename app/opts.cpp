#include "app/opts.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/metrics.h"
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

/* The files being read, outermost first: a file on this chain is not read again. */
struct opts_file_id {
	dev_t dev;
	ino_t ino;
};
opts_file_id opts_file_chain[opts_max_file_depth];

/*
 * Files that name each other several times, each without a cycle, can
 * still ask for exponentially many reads; one parse reads at most
 * OPTS_MAX_FILES_PER_PARSE.  Counted from the outermost opts_parse (or a
 * direct opts_from_file), which is the only one that finds no parse active.
 */
int opts_parses_active;
int opts_files_read;
bool opts_budget_reported;

/* Every options file opened in this parse: the events file must be none of them. */
struct opts_read_file {
	dev_t dev;
	ino_t ino;
	std::string path;
};
std::vector<opts_read_file> opts_read_files;

void opts_start_budget(void)
{
	if (opts_parses_active == 0) {
		opts_files_read = 0;
		opts_budget_reported = false;
		opts_read_files.clear();
	}
}

/* Marks one parse (or direct file read) as running for as long as it lives. */
struct opts_parse_scope {
	opts_parse_scope()
	{
		opts_start_budget();
		opts_parses_active++;
	}
	~opts_parse_scope() { opts_parses_active--; }
	opts_parse_scope(const opts_parse_scope &) = delete;
	opts_parse_scope &operator=(const opts_parse_scope &) = delete;
};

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
	{"metrics-listen", required_argument, nullptr, 245},
	{"instance", required_argument, nullptr, 244},
	{"version", no_argument, nullptr, 243},
	{"min-pre-roll", required_argument, nullptr, 242},
	{nullptr, 0, nullptr, 0},
};

/*
 * strtol's reading: text after the digits is ignored and text without
 * leading digits gives 0, silently.  A value outside the 32-bit range
 * would wrap to a different number, so it is refused (false).
 */
bool opts_number(const char *text, int32_t *out)
{
	errno = 0;
	long v = strtol(text, nullptr, 10);
	if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

bool opts_blank(char c)
{
	return c != '\0' && strchr("\n\t\r ", c) != nullptr;
}

/*
 * Reads one physical line of f, however long, into line (size bytes):
 * blanks at both ends dropped, at most size - 1 characters kept.  Returns
 * false at the end of the file (nothing read).  *too_long is set when the
 * line, without its blanks at both ends, does not fit.
 */
bool opts_read_line(FILE *f, char *line, size_t size, bool *too_long)
{
	size_t kept = 0;  /* characters stored */
	size_t solid = 0; /* stored characters up to the last non-blank one */
	int c = getc(f);

	*too_long = false;
	if (c == EOF)
		return false;
	for (; c != EOF && c != '\n'; c = getc(f)) {
		bool blank = opts_blank(static_cast<char>(c));
		if (kept == 0 && blank)
			continue;
		if (kept < size - 1) {
			line[kept++] = static_cast<char>(c);
			if (!blank)
				solid = kept;
		} else if (!blank) {
			*too_long = true;
		}
	}
	line[solid] = '\0';
	return true;
}

/*
 * Steps over a UTF-8 byte-order mark at the start of f, which editors
 * put there and which would otherwise begin the first argument.  f is a
 * regular file, so it can go back to the start when there is none.
 */
void opts_skip_bom(FILE *f)
{
	static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
	unsigned char head[3];

	if (fread(head, 1, sizeof head, f) != sizeof head || memcmp(head, bom, sizeof bom) != 0)
		rewind(f);
}

/*
 * Fills vec[1..] with the arguments of f; returns their count, or -1 when
 * the file could not be read to its end or no memory was left (the
 * message is written here).  Arguments beyond the vector's room are
 * reported once and dropped.  A line too long for the line buffer is an
 * error of that line: it is reported and skipped whole, and *line_error
 * is set.  A comment is a comment at any length.
 */
int opts_read_arguments(FILE *f, const char *path, char **vec, bool *line_error)
{
	char line[4096];
	int count = 0;
	int number = 0;
	bool too_long;

	*line_error = false;
	opts_skip_bom(f);
	for (;;) {
		/* Emptied first, so a read that yields nothing adds nothing. */
		line[0] = '\0';
		if (!opts_read_line(f, line, sizeof(line), &too_long))
			break;
		number++;
		if (line[0] == '\0' || line[0] == '#')
			continue;
		if (too_long) {
			fprintf(stderr, "opts_from_file: [%s] line %d is longer than %d characters, skipped\n",
				path, number, static_cast<int>(sizeof(line) - 1));
			*line_error = true;
			continue;
		}
		if (count == opts_file_vector_size - 1) {
			fprintf(stderr, "opts_from_file: [%s] has more than %d arguments; the rest are ignored\n",
				path, opts_file_vector_size - 1);
			return count;
		}
		vec[count + 1] = strdup(line);
		if (!vec[count + 1]) {
			fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
			return -1;
		}
		count++;
	}
	if (ferror(f)) {
		fprintf(stderr, "opts_from_file: failed to read [%s]\n", path);
		return -1;
	}
	return count;
}

/*
 * Opens path for reading when it is a regular file: a FIFO or a device
 * would block the open or never end, a directory cannot be read.  The open
 * itself does not block (O_NONBLOCK); the file type is checked on the open
 * descriptor.  Null with the message written when refused; *id receives the
 * file's identity.
 */
FILE *opts_open_regular(const char *path, opts_file_id *id)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;

	if (fd < 0) {
		fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
		return nullptr;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		fprintf(stderr, "opts_from_file: failed to read [%s]\n", path);
		close(fd);
		return nullptr;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	FILE *f = fdopen(fd, "r");
	if (!f) {
		fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
		close(fd);
		return nullptr;
	}
	id->dev = st.st_dev;
	id->ino = st.st_ino;
	return f;
}

/*
 * path as an absolute name with "." and ".." and repeated slashes taken
 * out, read from base when relative, and its directory resolved (links
 * followed) when it exists: two names of one file not yet made compare
 * equal.
 */
std::string opts_full_name(const std::string &path, const std::string &base)
{
	std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
	std::vector<std::string> parts;
	for (size_t at = 0; at <= full.size();) {
		size_t end = full.find('/', at);
		if (end == std::string::npos)
			end = full.size();
		std::string part = full.substr(at, end - at);
		if (part == "..") {
			if (!parts.empty())
				parts.pop_back();
		} else if (!part.empty() && part != ".") {
			parts.push_back(part);
		}
		at = end + 1;
	}
	std::string dir;
	for (size_t i = 0; i + 1 < parts.size(); i++)
		dir += "/" + parts[i];
	const std::string last = parts.empty() ? "" : parts.back();
	char resolved[PATH_MAX];
	if (realpath(dir.empty() ? "/" : dir.c_str(), resolved) != nullptr)
		dir = strcmp(resolved, "/") == 0 ? "" : resolved;
	return dir + "/" + last;
}

/* Whether two names, each read from its own base, name the same file. */
bool opts_same_file(const std::string &a, const std::string &a_base, const std::string &b,
		    const std::string &b_base)
{
	const std::string fa = opts_full_name(a, a_base), fb = opts_full_name(b, b_base);
	struct stat sa, sb;
	if (stat(fa.c_str(), &sa) == 0 && stat(fb.c_str(), &sb) == 0)
		return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
	return fa == fb;
}

/*
 * Whether the file the service writes at name (read from run_base), given
 * as the command-line element, is one of the options files read in this
 * parse; if so, reports it as an option error naming both.  Writing there
 * would move the service's own options aside at the first rotation and
 * replace them.
 */
bool opts_clashes_with_options_file(const std::string &name, const std::string &element,
				    const std::string &run_base, const std::string &here)
{
	struct stat st;
	const std::string full = opts_full_name(name, run_base);
	const bool exists = stat(full.c_str(), &st) == 0;
	for (const opts_read_file &f : opts_read_files) {
		if ((exists && st.st_dev == f.dev && st.st_ino == f.ino) ||
		    full == opts_full_name(f.path, here)) {
			fprintf(stderr,
				"ERROR: Incorrect argument! [%s] names the same file as the options file [%s]\n",
				element.c_str(), f.path.c_str());
			opts_print_usage();
			return true;
		}
	}
	return false;
}

/*
 * The files the service writes must not be its own other files: the
 * events file not the log file, and neither of them an options file read
 * in this parse (the service would write JSON into its log, or move its
 * own options aside and replace them).  A refusal is an option error
 * naming both files.  Relative names of the files the service writes are
 * read from "/" when it will run as a daemon, as it will then open them.
 */
bool opts_output_files_allowed(const app_context *ctx)
{
	char cwd[PATH_MAX];
	const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
	const std::string run_base = ctx->opt_demonize != 0 && ctx->opt_nodemonize == 0 ? "/" : here;
	if (ctx->opt_log_file_name[0] != '\0' &&
	    opts_clashes_with_options_file(ctx->opt_log_file_name,
					   std::string("--log-file-name=") + ctx->opt_log_file_name, run_base, here))
		return false;
	if (ctx->opt_events_file[0] == '\0')
		return true;
	const std::string events = ctx->opt_events_file;
	const std::string element = "--events-file=" + events;
	if (ctx->opt_log_file_name[0] != '\0' &&
	    opts_same_file(events, run_base, ctx->opt_log_file_name, run_base)) {
		fprintf(stderr, "ERROR: Incorrect argument! [%s] names the same file as [--log-file-name=%s]\n",
			element.c_str(), ctx->opt_log_file_name);
		opts_print_usage();
		return false;
	}
	return !opts_clashes_with_options_file(events, element, run_base, here);
}

bool opts_on_chain(const opts_file_id &id)
{
	for (int i = 0; i < opts_file_depth; i++)
		if (opts_file_chain[i].dev == id.dev && opts_file_chain[i].ino == id.ino)
			return true;
	return false;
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
	opts_parse_scope scope;

	/* optind 0 makes the GNU scanner start over completely on this vector. */
	optind = 0;
	opterr = 0;
	optopt = 0;

	strlcpy(ctx->opt_log_file_name, opts_default_log_file_name, sizeof(ctx->opt_log_file_name));
	ctx->opt_log_rotate_interval = opts_default_log_rotate_interval;
	ctx->opt_port = opts_default_port;

	/* An option error: the element named, the usage text, the parse ends. */
	auto incorrect = [](const char *element) {
		fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", element);
		opts_print_usage();
		return -1;
	};

	int c;
	for (;;) {
		/*
		 * The element the scanner looks at next: it skips positional
		 * arguments first.  A bad option inside a group of short options
		 * leaves the scanner on that element, so optind - 1 would name
		 * the one before it.
		 */
		int at = optind > 0 ? optind : 1;
		while (at < argc && (argv[at][0] != '-' || argv[at][1] == '\0'))
			at++;
		c = getopt_long(argc, argv, "h", opts_table, nullptr);
		if (c == -1)
			break;
		/* A value that does not fit its field is refused; optind - 1 holds it. */
		bool ok = true;
		switch (c) {
		case 'P':
			ok = opts_number(optarg, &ctx->opt_port);
			break;
		case 151:
			ok = opts_number(optarg, &ctx->opt_device);
			break;
		case 152:
			ok = opts_number(optarg, &ctx->opt_mode);
			break;
		case '6':
			/* A shortened name would be a file nobody named. */
			ok = strlen(optarg) < sizeof(ctx->opt_log_file_name);
			if (ok)
				strlcpy(ctx->opt_log_file_name, optarg, sizeof(ctx->opt_log_file_name));
			break;
		case '7':
			ok = opts_number(optarg, &ctx->opt_log_rotate_interval);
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
			ok = opts_number(optarg, &ctx->opt_cpu_affinity);
			break;
		case 248:
			ctx->opt_debug++;
			break;
		case 247:
			ok = opts_number(optarg, &ctx->opt_realtime_cpu);
			break;
		case 246:
			/* Not among the defaults an options file resets: it stays until set again. */
			ok = strlen(optarg) < sizeof(ctx->opt_events_file);
			if (ok)
				strlcpy(ctx->opt_events_file, optarg, sizeof(ctx->opt_events_file));
			break;
		case 245: {
			/*
			 * A refused address is kept all the same: where an options
			 * file's error lets the service start, the start then says
			 * in the log that no metrics are served, and why.
			 */
			metrics_listen where;
			ok = strlen(optarg) < sizeof(ctx->opt_metrics_listen);
			if (ok)
				strlcpy(ctx->opt_metrics_listen, optarg, sizeof(ctx->opt_metrics_listen));
			ok = ok && (optarg[0] == '\0' || metrics_parse_listen(optarg, &where) == 0);
			break;
		}
		case 244:
			ok = strlen(optarg) < sizeof(ctx->opt_instance);
			if (ok)
				strlcpy(ctx->opt_instance, optarg, sizeof(ctx->opt_instance));
			break;
		case 243:
			ctx->opt_version = 1;
			break;
		case 242:
			/* Not reset by an options file either. */
			ok = opts_number(optarg, &ctx->opt_min_pre_roll);
			break;
		case 'h':
			opts_print_usage();
			return -1;
		default:
			return incorrect(at < argc ? argv[at] : argv[optind - 1]);
		}
		if (!ok)
			return incorrect(argv[optind - 1]);
	}

	/*
	 * The scanner has moved every positional argument behind the options.
	 * Each options file parses a vector of its own, which resets optind, so
	 * this vector's positional arguments are walked with a local index.
	 */
	for (int i = optind; i < argc; i++)
		opts_from_file(ctx, argv[i]);
	/* The files this run writes are checked once every options file is read. */
	if (opts_parses_active == 1 && !opts_output_files_allowed(ctx))
		return -1;
	return 0;
}

void opts_from_file(app_context *ctx, const char *path)
{
	if (!ctx || !path)
		return;
	opts_parse_scope scope;
	if (opts_file_depth >= opts_max_file_depth) {
		fprintf(stderr, "opts_from_file: [%s] nested too deeply (limit %d), not read\n", path,
			opts_max_file_depth);
		return;
	}
	if (opts_files_read >= OPTS_MAX_FILES_PER_PARSE) {
		if (!opts_budget_reported)
			fprintf(stderr, "opts_from_file: [%s] not read: more than %d options files in one parse\n",
				path, OPTS_MAX_FILES_PER_PARSE);
		opts_budget_reported = true;
		return;
	}
	opts_file_id id;
	FILE *f = opts_open_regular(path, &id);
	if (!f)
		return;
	if (opts_on_chain(id)) {
		fprintf(stderr, "opts_from_file: [%s] is already being read, not read again\n", path);
		fclose(f);
		return;
	}
	opts_files_read++;
	opts_read_files.push_back(opts_read_file{id.dev, id.ino, path});
	char **vec = static_cast<char **>(calloc(opts_file_vector_size + 1, sizeof(char *)));
	if (!vec) {
		fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
		fclose(f);
		return;
	}

	int32_t rc = -1;
	int count = -1;
	bool line_error = false;
	vec[0] = strdup(path);
	if (vec[0])
		count = opts_read_arguments(f, path, vec, &line_error);
	else
		fprintf(stderr, "opts_from_file: [%s] out of memory, not read\n", path);
	/* The file stays open while its own options files are read, as on the chain. */
	if (count > 0) {
		opts_file_chain[opts_file_depth] = id;
		opts_file_depth++;
		rc = opts_parse(ctx, count + 1, vec);
		opts_file_depth--;
	} else if (count == 0) {
		rc = 0;
	}

	/*
	 * The elements stand together from element 0 up to the first null
	 * (calloc); the scanner permutes them only among themselves.
	 */
	for (int i = 0; i < opts_file_vector_size && vec[i]; i++)
		free(vec[i]);
	free(vec);
	fclose(f);

	/* A file with a skipped line was not applied as written: not recorded. */
	if (rc == 0 && !line_error)
		strlcpy(ctx->opt_file_path, path, sizeof(ctx->opt_file_path));
}
