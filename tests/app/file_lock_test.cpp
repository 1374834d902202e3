/*
 * The lock files beside the log and the events file.  A flock conflicts
 * between two open descriptions of one file, so a second take inside this
 * process stands for a second process.
 */
#include "app/file_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

class file_lock : public testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = testing::TempDir() + "file_lock_XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
		dir = tmpl;
	}

	void TearDown() override { fs::remove_all(dir); }

	std::string dir;
};

TEST(file_lock_name, SuffixAndTheDaemonsRoot)
{
	struct {
		const char *path;
		bool in_root;
		const char *want;
	} cases[] = {
		{"/var/log/t.log", false, "/var/log/t.log.lock"},
		{"/var/log/t.log", true, "/var/log/t.log.lock"},
		{"logs/t.log", false, "logs/t.log.lock"},
		{"logs/t.log", true, "/logs/t.log.lock"},
	};
	for (const auto &c : cases) {
		char buf[64];
		EXPECT_EQ(0, file_lock_name(buf, sizeof buf, c.path, c.in_root));
		EXPECT_STREQ(c.want, buf);
	}
	char small[8] = "x";
	EXPECT_EQ(-ENAMETOOLONG, file_lock_name(small, sizeof small, "t.log", false));
	EXPECT_STREQ("", small);
}

/* The first take wins and creates the directories; a second one is refused until the first lets go. */
TEST_F(file_lock, SecondTakeIsRefusedUntilTheFirstEnds)
{
	std::string path = dir + "/a/b/t.log.lock";
	int first = file_lock_take(path.c_str(), -1);
	ASSERT_GE(first, 0) << strerror(-first);
	EXPECT_TRUE(fs::is_regular_file(path));
	EXPECT_EQ(0u, fs::file_size(path));

	EXPECT_EQ(-EWOULDBLOCK, file_lock_take(path.c_str(), -1));
	/* The same file through another name, with the lock this process holds: no conflict. */
	EXPECT_EQ(first, file_lock_take((dir + "/a/../a/b/t.log.lock").c_str(), first));
	close(first);
	int again = file_lock_take(path.c_str(), -1);
	EXPECT_GE(again, 0);
	close(again);
}

/* Only a regular file is a lock file; a link is not followed. */
TEST_F(file_lock, RefusesWhatIsNotARegularFile)
{
	std::string target = dir + "/target";
	ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
	ASSERT_EQ(0, mkdir((dir + "/dir").c_str(), 0755));
	ASSERT_EQ(0, symlink(target.c_str(), (dir + "/link").c_str()));

	EXPECT_EQ(-EINVAL, file_lock_take((dir + "/fifo").c_str(), -1));
	EXPECT_EQ(-EISDIR, file_lock_take((dir + "/dir").c_str(), -1));
	EXPECT_EQ(-ELOOP, file_lock_take((dir + "/link").c_str(), -1));
	EXPECT_FALSE(fs::exists(target));
}

/*
 * The service's pair: the log and the events file each get their lock;
 * one held elsewhere is refused with its line, and nothing is created for
 * a file that is not written.
 */
TEST_F(file_lock, ServiceLocksBothAndNamesTheOneInUse)
{
	std::string log = dir + "/t.log", events = dir + "/ev/e.jsonl";
	int other = file_lock_take((events + ".lock").c_str(), -1);
	ASSERT_GE(other, 0);

	std::string err = support_capture_stderr(
		[&] { EXPECT_EQ(-EWOULDBLOCK, file_lock_service(log.c_str(), events.c_str(), false)); });
	EXPECT_EQ("tarnwick: " + events + " is in use by another process (lock file " + events +
			  ".lock); not started\n",
		  err);
	close(other);

	err = support_capture_stderr([&] { EXPECT_EQ(0, file_lock_service("", "", false)); });
	EXPECT_EQ("", err);
	EXPECT_EQ(2, std::distance(fs::directory_iterator(dir), fs::directory_iterator()))
		<< "t.log.lock and ev/ from the first call, nothing more";

	/* A lock file that cannot be made: said, and the start goes on. */
	std::string blocked = dir + "/file/t.log";
	std::ofstream(dir + "/file") << "";
	err = support_capture_stderr([&] { EXPECT_EQ(0, file_lock_service(blocked.c_str(), "", false)); });
	EXPECT_EQ("tarnwick: cannot lock " + blocked + " (lock file " + blocked +
			  ".lock): Not a directory; running without the lock\n",
		  err);
}

} // namespace
