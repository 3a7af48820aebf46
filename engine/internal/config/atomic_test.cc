/*
 * Runs WriteFileAtomic against a real file system and inspects what is left behind: content, mode
 * bits, owner and directory listing. The fixture gives each test a fresh directory and removes it
 * afterwards. Comparing the listing with the exact expected names reveals a leftover temporary
 * file without the tests having to know how such a file is named.
 */
#include "engine/internal/config/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrx::config {
namespace {

namespace fs = std::filesystem;

class AtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array. The result points into that array, and the string copy outlives it.
    char tmpl[] = "/tmp/vrx-atomic-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  std::string dir_;
};

TEST_F(AtomicTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  std::string p = dir_ + "/node.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("old content"), 0600));
  // Opened before the second write, so the descriptor stays bound to the first file. Truncating
  // and rewriting in place would show this reader the new text instead of the 11 old bytes.
  int oldFD = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(oldFD, 0);

  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("new"), 0640));
  EXPECT_EQ(read(p), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A reader that opened the old file keeps reading the old content.
  char buf[32] = {};
  ASSERT_EQ(::read(oldFD, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf), "old content");
  ::close(oldFD);
  EXPECT_EQ(names(), std::vector<std::string>{"node.json"});
}

TEST_F(AtomicTest, MissingDirectoryFailsAndCreatesNothing) {
  auto r = WriteFileAtomic(dir_ + "/absent/node.json", std::string_view("x"), 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrWrite));
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  std::string p = dir_ + "/devices.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("[]\n"), 0600));
  // A file size limit makes the write fail as a full disk would.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; once ignored, the oversized write returns an
  // error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privilege. The 3 bytes already
  // written fit under 4, the 4096 to come do not.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WriteFileAtomic(p, std::string(4096, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrWrite));
  EXPECT_EQ(read(p), "[]\n");
  EXPECT_EQ(names(), std::vector<std::string>{"devices.json"});
}

TEST_F(AtomicTest, KeepOwnerCarriesOwnerAndPermissionBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another account";
  std::string p = dir_ + "/node.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("a"), 0600));
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // The mode is set after the owner, because chown may clear the set-user-id bit that this test
  // needs in place.
  ASSERT_EQ(::chmod(p.c_str(), 04640), 0);

  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("b"), 0600, {KeepOwner}));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "set-user-id is not carried over";

  // A new file is the writer's, with the mode given.
  std::string q = dir_ + "/fresh.json";
  ASSERT_TRUE(WriteFileAtomic(q, std::string_view("c"), 0600, {KeepOwner}));
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vrx::config
