/*
 * Runs pruning and crash file creation against real folders under /tmp. The dataDir fixture sets
 * sizes and modification times by hand, as these decide what Prune deletes; the tests then pick
 * limits and look at which paths are left. An Error is true when it holds a failure, so
 * EXPECT_FALSE around Prune means that nothing went wrong.
 */
#include "engine/internal/logx/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vrx::logx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throwaway data directory with both folders in place. The destructor removes it even when a
// failed ASSERT leaves the test early.
struct dataDir {
  dataDir() {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/vrx-crash-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path + "/crash");
    fs::create_directories(path + "/logs");
  }
  ~dataDir() { fs::remove_all(path); }
  // A file of size bytes (sparse) modified at the given second.
  std::string file(const std::string& rel, int64_t size, time_t mod) const {
    std::string p = path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "";
    fs::resize_file(p, static_cast<uintmax_t>(size));
    // Comes last, because creating and resizing the file set its time to the present.
    touch(rel, mod);
    return p;
  }
  void touch(const std::string& rel, time_t mod) const {
    // The first time is for access, the second for modification. A link gets the time itself, not
    // its target.
    timespec ts[2] = {{mod, 0}, {mod, 0}};
    ::utimensat(AT_FDCWD, (path + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  // Looks at the link itself, so one whose target is gone still counts as present.
  bool has(const std::string& rel) const { return fs::exists(fs::symlink_status(path + "/" + rel)); }
  std::string path;
};

TEST(Prune, KeepsTheNewestTwentyFiles) {
  dataDir d;
  for (int i = 0; i < 25; i++) d.file("crash/engine-" + std::to_string(100 + i) + ".log", 10, 1000 + i);
  EXPECT_FALSE(Prune(d.path, PruneKeep, PruneMaxBytes));
  // File i has time 1000 + i, so the 20 newest are 5 to 24 and files 0 to 4 go.
  for (int i = 0; i < 25; i++) EXPECT_EQ(d.has("crash/engine-" + std::to_string(100 + i) + ".log"), i >= 5) << i;
}

TEST(Prune, ANewestFileOverTheSizeBoundGoesWithEverythingOlder) {
  dataDir d;
  d.file("crash/old.log", 10, 1000);
  // 300 MiB is over the bound of 256 MiB by itself. Its size stays in the running total after
  // deletion, so the small older file goes too.
  d.file("crash/huge.log", 300 << 20, 2000);
  EXPECT_FALSE(Prune(d.path, PruneKeep, PruneMaxBytes));
  EXPECT_FALSE(d.has("crash/huge.log"));
  EXPECT_FALSE(d.has("crash/old.log"));
}

TEST(Prune, CountsDumpFoldersWholeAndNeverGoesThroughLinks) {
  dataDir d;
  std::string outside = d.file("outside/keep.txt", 100, 500);
  // Newest first: a dump of 60 bytes, a crash file of 30, then older ones
  // that the size bound of 100 leaves out.
  d.file("logs/diag-3/a.json", 40, 3000);
  d.file("logs/diag-3/sub/b.json", 20, 3000);
  fs::create_symlink(outside, d.path + "/logs/diag-3/link");
  // Adding entries changed the folder's own time, which is the one Prune sorts by, so it is set
  // after them.
  d.touch("logs/diag-3", 3000);
  d.file("crash/engine-2.log", 30, 2000);
  d.file("crash/engine-1.log", 30, 1000);
  d.file("logs/diag-0/c.json", 5, 500);
  d.touch("logs/diag-0", 500);
  d.file("logs/engine.log", 1000, 10);  // the log files are not prunable
  fs::create_symlink(d.path + "/outside", d.path + "/crash/linked");
  // Being newest, the link would come first if it were counted; its own length of 29 bytes would
  // then lift the total at engine-2.log from 90 to 119, past the bound.
  d.touch("crash/linked", 4000);
  // The open crash file of a running engine is never deleted.
  std::string open = d.file("crash/engine-0.log", 10, 100);
  int fd = ::open(open.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto id = FileIDOf(fd);
  ASSERT_TRUE(id);
  const FileID inUse[] = {*id};

  // The running total goes 60, 90, 120: engine-1.log breaks the bound of 100 and takes the older
  // diag-0 with it.
  EXPECT_FALSE(Prune(d.path, PruneKeep, 100, inUse));
  EXPECT_TRUE(d.has("logs/diag-3/sub/b.json"));
  EXPECT_TRUE(d.has("crash/engine-2.log"));
  EXPECT_FALSE(d.has("crash/engine-1.log"));
  EXPECT_FALSE(d.has("logs/diag-0"));
  EXPECT_TRUE(d.has("logs/engine.log"));
  EXPECT_TRUE(d.has("crash/linked"));
  EXPECT_TRUE(d.has("crash/engine-0.log"));

  // Deleting a dump deletes a link in it, not what it points to.
  EXPECT_FALSE(Prune(d.path, 0, PruneMaxBytes, inUse));
  // A keep of 0 condemns each candidate from the first on, while the open file is matched by
  // identity and stays.
  EXPECT_FALSE(d.has("logs/diag-3"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(d.has("crash/engine-0.log"));
  ::close(fd);
}

TEST(Prune, MissingFoldersAreNothingToPrune) {
  char tmpl[] = "/tmp/vrx-crash-XXXXXX";
  std::string empty = ::mkdtemp(tmpl);
  EXPECT_FALSE(Prune(empty, PruneKeep, PruneMaxBytes));
  fs::remove_all(empty);
}

TEST(CrashFile, NamedForTheStartAndShared) {
  auto start = rt::WallTime(std::chrono::milliseconds(1738367999042));
  EXPECT_EQ(CrashFileName(start), "engine-20250131-235959.042.log");
  char tmpl[] = "/tmp/vrx-crash-XXXXXX";
  // The data folder does not exist yet, so CrashFile has to make two levels, it and "crash"
  // inside.
  std::string dir = std::string(::mkdtemp(tmpl)) + "/data";
  auto a = CrashFile(dir, start);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = CrashFile(dir, start);
  ASSERT_TRUE(b);
  ASSERT_EQ(::write(*a, "one\n", 4), 4);
  // Without appending, this descriptor would still stand at offset 0 and overwrite "one".
  ASSERT_EQ(::write(*b, "two\n", 4), 4);
  ::close(*a);
  ::close(*b);
  std::string path = dir + "/crash/engine-20250131-235959.042.log";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\ntwo\n") << "two starts in one millisecond append to one file";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/crash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file where a parent folder should be makes makeDirs fail with ENOTDIR.
  std::ofstream(dir + "/blocked") << "x";
  auto bad = CrashFile(dir + "/blocked", start);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("logx: crash file: ")) << bad.error().Message();
  fs::remove_all(fs::path(dir).parent_path());
}

}  // namespace
}  // namespace vrx::logx
