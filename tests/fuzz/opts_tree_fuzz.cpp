/*
 * Fuzz target: the options-file reader over real nested files.
 *
 * Input: the contents of up to eight files f0 .. f7, separated by NUL
 * bytes; the parse starts at f0.  Lines name the other files, themselves,
 * the same files by other names (hard links g0 .. g7), a FIFO, /dev/zero
 * and a directory (see fuzz_tree.h), so the fuzzer builds self-references,
 * cycles and wide trees.  Every parse must end quickly (the fuzzer's
 * -timeout catches one that does not) and leave a sound record.
 */
#include <cstdint>
#include <string>

#include "fuzz_tree.h"

static bool ready;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ready = fuzz_tree_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!ready)
		return 0;
	int file = 0;
	std::string text;
	for (size_t i = 0; i <= size && file < FUZZ_TREE_FILES; i++) {
		if (i == size || data[i] == '\0') {
			fuzz_tree_confine(text);
			fuzz_tree_write(file++, text.data(), text.size());
			text.clear();
		} else {
			text += static_cast<char>(data[i]);
		}
	}
	for (; file < FUZZ_TREE_FILES; file++)
		fuzz_tree_write(file, "", 0);

	app_context *ctx = nullptr;
	fuzz_must(app_context_create(&ctx) == 0);
	std::string arg0 = "tarnwick", arg1 = "f0";
	char *argv[] = {arg0.data(), arg1.data(), nullptr};
	int32_t rc = fuzz_tree_parse(ctx, 2, argv);
	fuzz_tree_check(*ctx, rc);
	app_context_destroy(&ctx);
	return 0;
}
