/*
 * Fuzz target: the command-line parser on arbitrary argument vectors.
 *
 * Input: the arguments, separated by NUL bytes (at most 64).  Positional
 * arguments name options files of a small fixed tree (see fuzz_tree.h)
 * that name each other, themselves, a FIFO, /dev/zero and a directory.
 * Every parse must end, leave the record's texts terminated, and give the
 * same result twice: nothing may leak from one parse into the next.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_tree.h"

static constexpr size_t MAX_ARGS = 64;

static bool ready;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ready = fuzz_tree_init();
	static const char *const files[FUZZ_TREE_FILES] = {
		"--port=1\nf1\n--log-file-name=x.log\n",
		"--debug\nf0\nf2\ng1\n",
		"--mode=3\nf3\nf3\n",
		"--device=2\nf4\nf4\n",
		"--debug\nz\np\nd\nf5\n",
		"--realtime-io\ng5\nf6\nf6\n",
		"--mode 3\nf7\n",
		"--debug\nf6\ng0\n",
	};
	for (int i = 0; ready && i < FUZZ_TREE_FILES; i++)
		fuzz_tree_write(i, files[i], strlen(files[i]));
	return 0;
}

/* One parse of args on a fresh record; the record is returned through out. */
static int32_t parse_once(std::vector<std::string> args, app_context **out)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	fuzz_must(app_context_create(out) == 0);
	int32_t rc = fuzz_tree_parse(*out, static_cast<int>(args.size()), argv.data());
	fuzz_tree_check(**out, rc);
	return rc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!ready)
		return 0;
	std::vector<std::string> args{"tarnwick"};
	std::string cur;
	for (size_t i = 0; i < size && args.size() <= MAX_ARGS; i++) {
		if (data[i] == '\0') {
			args.push_back(cur);
			cur.clear();
		} else {
			cur += static_cast<char>(data[i]);
		}
	}
	if (args.size() <= MAX_ARGS && (!cur.empty() || size == 0))
		args.push_back(cur);
	for (auto &a : args)
		fuzz_tree_confine(a);

	app_context *a = nullptr, *b = nullptr;
	int32_t rc_a = parse_once(args, &a);
	int32_t rc_b = parse_once(args, &b);
	fuzz_must(rc_a == rc_b);
	fuzz_must(a->opt_port == b->opt_port && a->opt_device == b->opt_device && a->opt_mode == b->opt_mode &&
		  a->opt_log_rotate_interval == b->opt_log_rotate_interval && a->opt_debug == b->opt_debug &&
		  a->opt_demonize == b->opt_demonize && a->opt_nodemonize == b->opt_nodemonize &&
		  a->opt_realtime_io == b->opt_realtime_io && a->opt_cpu_affinity == b->opt_cpu_affinity &&
		  a->opt_realtime_cpu == b->opt_realtime_cpu &&
		  strcmp(a->opt_log_file_name, b->opt_log_file_name) == 0 &&
		  strcmp(a->opt_file_path, b->opt_file_path) == 0);
	app_context_destroy(&a);
	app_context_destroy(&b);
	return 0;
}
