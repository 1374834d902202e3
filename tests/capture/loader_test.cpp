/*
 * The SDK loader: in this process it opens the simulator that the test
 * links (the one copy, so the simulator's ledger sees the loader's
 * objects); in a probe process with no path to any library it reports the
 * loader's failures on stderr, once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/decklink.h"
#include "sim/decklink_sim.h"
#include "tests/support/support.h"

extern char **environ;

namespace {

TEST(decklink_loader, OpensTheSimulatorThroughTheFactory)
{
	ASSERT_EQ(0, decklink_sim_load(R"({"devices": [{"name": "Card A"}, {"name": "Card B"}]})"));

	for (int call = 0; call < 2; call++) {
		SCOPED_TRACE(call);
		IDeckLinkIterator *iter = CreateDeckLinkIteratorInstance();
		ASSERT_NE(nullptr, iter);
		std::vector<IDeckLink *> devices;
		std::vector<std::string> names;
		IDeckLink *dev = nullptr;
		while (iter->Next(&dev) == S_OK && dev != nullptr) {
			const char *name = nullptr;
			devices.push_back(dev);
			if (dev->GetDisplayName(&name) == S_OK && name != nullptr)
				names.push_back(name);
			free(const_cast<char *>(name));
		}
		EXPECT_EQ((std::vector<std::string>{"Card A", "Card B"}), names);
		EXPECT_GT(decklink_sim_ledger_check(nullptr, 0), 0) << "the loader reached another copy";
		for (IDeckLink *d : devices)
			d->Release();
		iter->Release();
		char report[4096];
		EXPECT_EQ(0, decklink_sim_ledger_check(report, sizeof report)) << report;
	}
}

struct probe_result {
	int status = -1;
	std::string out, err;
};

/* Runs the probe with LD_LIBRARY_PATH set to lib_dir, or unset when it is empty. */
probe_result run_probe(const std::string &lib_dir)
{
	probe_result r;
	char tmpl[] = "/tmp/tw-probe-XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		ADD_FAILURE() << "mkdtemp";
		return r;
	}
	const std::string dir = tmpl, out = dir + "/out", err = dir + "/err";

	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0)
			env.emplace_back(*e);
	if (!lib_dir.empty())
		env.push_back("LD_LIBRARY_PATH=" + lib_dir);
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	char probe[] = LOADER_PROBE;
	char *argv[] = {probe, nullptr};

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	pid_t pid;
	int rc = posix_spawn(&pid, probe, &fa, nullptr, argv, envp.data());
	posix_spawn_file_actions_destroy(&fa);
	if (rc == 0 && waitpid(pid, &r.status, 0) == pid) {
		r.out = support_read_file(out);
		r.err = support_read_file(err);
	} else {
		ADD_FAILURE() << "cannot run " << probe;
	}
	unlink(out.c_str());
	unlink(err.c_str());
	rmdir(dir.c_str());
	return r;
}

TEST(decklink_loader, ReportsAMissingLibraryOrFactoryOnceOnStderr)
{
	const struct {
		const char *name;
		std::string lib_dir;
		std::string out;
		std::string err_names; /* the loader's message names it; empty: no message */
	} cases[] = {
		{"no library", "", "null null\n", DECKLINK_API_LIBRARY},
		{"library without the factory", NO_FACTORY_DIR, "null null\n", DECKLINK_API_FACTORY},
		{"the simulator", SIM_DIR, "iterator iterator\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const probe_result r = run_probe(c.lib_dir);
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
		EXPECT_EQ(c.out, r.out);
		if (c.err_names.empty()) {
			EXPECT_EQ("", r.err);
			continue;
		}
		/* One line: the library was tried once, not again on the second call. */
		ASSERT_FALSE(r.err.empty());
		EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
		EXPECT_NE(std::string::npos, r.err.find(c.err_names)) << r.err;
	}
}

} // namespace
