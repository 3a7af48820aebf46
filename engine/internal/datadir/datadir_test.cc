/*
 * Runs the directory code against real files under /tmp and checks names, modes, owners and
 * messages. Each SecureDir test gets its own scratch directory, fills it, and calls secure with a
 * fixed clock where aside names must be predicted. These tests need root, since they give files to
 * another user, and skip otherwise; the AsideName test works on strings alone.
 */
#include "engine/internal/datadir/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vrx::datadir {
namespace {

namespace fs = std::filesystem;

// Thirteen digits, so a mark with it takes 9 + 13 = 22 bytes.
constexpr int64_t ms = 1'700'000'000'123;
constexpr uid_t nobody = 65534;

struct scratch {
  fs::path root;
  scratch() {
    char tmpl[] = "/tmp/vrx-datadir-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~scratch() { fs::remove_all(root); }
  fs::path dir() const { return root / "data"; }
  // The entry is created as root and then given to owner; dir() must already exist.
  void file(const std::string& name, uid_t owner = 0) const {
    std::ofstream(dir() / name) << name;
    EXPECT_EQ(::chown((dir() / name).c_str(), owner, 0), 0);
  }
  // symlink_status looks at the link itself, so has is true for a link whatever its target.
  bool has(const std::string& name) const { return fs::exists(fs::symlink_status(dir() / name)); }
};

// trusted stays empty, so only uid 0 counts as trusted.
policy fixed() {
  policy p;
  p.nowMs = [] { return ms; };
  return p;
}

std::string aside(const std::string& name) { return name + ".foreign-" + std::to_string(ms); }

class SecureDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
  }
  scratch s;
};

TEST_F(SecureDir, MakesTheDirectoryRootsAlone) {
  // Missing, parents too: created, empty result.
  auto deep = s.root / "a" / "b" / "data";
  auto r = secure(deep.string(), fixed());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An existing one that someone else owns and others may enter.
  fs::create_directory(s.dir());
  ASSERT_EQ(::chown(s.dir().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(s.dir().c_str(), 0777), 0);
  ASSERT_TRUE(secure(s.dir().string(), fixed()));
  ASSERT_EQ(::stat(s.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(SecureDir, RefusesALinkOrAFileInPlaceOfTheDirectory) {
  fs::create_directory(s.root / "elsewhere");
  fs::create_directory_symlink(s.root / "elsewhere", s.dir());
  auto r = Secure(s.dir().string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrReparsePoint));
  EXPECT_EQ(r.error().Message(), "datadir: the data directory is a symbolic link: " + s.dir().string());
  // The link's target was left as it was.
  struct stat st {};
  ASSERT_EQ(::stat((s.root / "elsewhere").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0700u);

  // Removes the link, not its target, to make room for a plain file.
  fs::remove(s.dir());
  std::ofstream(s.dir()) << "x";
  r = Secure(s.dir().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "datadir: the data directory is not a directory: " + s.dir().string());
}

TEST_F(SecureDir, MovesForeignEntriesAsideAndKeepsTrustedOnes) {
  fs::create_directory(s.dir());
  s.file("engine.json", nobody);                 // a user's file
  s.file("state.json");                          // root's, one link
  s.file("device.key");                          // root's, a second link elsewhere
  // Both names now share one inode with a link count of 2, which makes device.key foreign although
  // root owns it.
  fs::create_hard_link(s.dir() / "device.key", s.root / "copy");
  fs::create_directory(s.dir() / "logs");        // root's folder: kept, not walked
  s.file("logs/user.log", nobody);
  fs::create_symlink(s.root / "copy", s.dir() / "engine.lkg.json");
  s.file("old.foreign-123", nobody);             // already marked: skipped
  s.file("odd.foreign-12a", nobody);             // not a mark: moved

  auto r = secure(s.dir().string(), fixed());
  ASSERT_TRUE(r) << r.error().Message();
  // The result is sorted; every name carries the same time because the pass reads the clock once.
  EXPECT_EQ(*r, (std::vector<std::string>{aside("device.key"), aside("engine.json"), aside("engine.lkg.json"),
                                          aside("odd.foreign-12a")}));
  for (auto n : {"engine.json", "device.key", "engine.lkg.json", "odd.foreign-12a"}) EXPECT_FALSE(s.has(n)) << n;
  for (auto n : {"state.json", "logs/user.log", "old.foreign-123"}) EXPECT_TRUE(s.has(n)) << n;
  // The link itself moved; its target is untouched.
  EXPECT_TRUE(fs::is_symlink(s.dir() / aside("engine.lkg.json")));
  // A rename keeps the inode, so the aside name and the copy still make two links.
  EXPECT_EQ(fs::hard_link_count(s.root / "copy"), 2u);

  // A second pass finds nothing new, and Foreign lists every mark.
  r = secure(s.dir().string(), fixed());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto f = Foreign(s.dir().string());
  ASSERT_TRUE(f);
  // Four moved now and one marked before; "old" sorts after "odd", so that one is last.
  EXPECT_EQ(f->size(), 5u);
  EXPECT_EQ(f->back(), "old.foreign-123");
}

TEST_F(SecureDir, ListsAtMost64AndCountsTheRest) {
  fs::create_directory(s.dir());
  // f100 to f169 have equal length, so sorted order is numeric; 70 - 64 leaves 6 to count.
  for (int i = 0; i < 70; i++) s.file("f" + std::to_string(100 + i), nobody);
  auto r = secure(s.dir().string(), fixed());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 65u);
  EXPECT_EQ(r->back(), "and 6 more");
  auto f = Foreign(s.dir().string());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, *r);
}

TEST_F(SecureDir, FailsWhenEveryAsideNameIsTaken) {
  fs::create_directory(s.dir());
  s.file("engine.json", nobody);
  // Takes all 64 candidates, ms to ms + 63; being marked, these entries are themselves passed
  // over.
  for (int k = 0; k < maxRenames; k++) s.file("engine.json.foreign-" + std::to_string(ms + k));
  auto r = secure(s.dir().string(), fixed());
  ASSERT_FALSE(r);
  // secure supplies the path, moveAside the entry's name, and EEXIST the last words.
  EXPECT_EQ(r.error().Message(), "datadir: " + s.dir().string() + ": moving engine.json aside: File exists");
  EXPECT_TRUE(s.has("engine.json"));
}

TEST(AsideName, CutsAtACharacterWithin255Bytes) {
  const std::string tail = ".foreign-" + std::to_string(ms);
  std::string cjk;
  for (int i = 0; i < 90; i++) cjk += "\xe5\x90\x8d";  // 270 bytes
  struct row {
    std::string name, want;
  };
  // The tail of 22 bytes leaves 255 - 22 = 233. 231 letters and a three-byte character would be
  // 234, so the character goes whole, while 232 letters leave room for one stray byte.
  const row rows[] = {
      {"engine.json", "engine.json" + tail},
      {std::string(250, 'a'), std::string(255 - tail.size(), 'a') + tail},
      // 77 whole characters fit in the 233 bytes left; the 78th would pass.
      {cjk, cjk.substr(0, 3 * 77) + tail},
      {std::string(231, 'a') + "\xe5\x90\x8d", std::string(231, 'a') + tail},
      // A byte that begins no character counts as one.
      {std::string(232, 'a') + "\xff\xff", std::string(232, 'a') + "\xff" + tail},
  };
  for (const auto& r : rows) {
    auto got = asideName(r.name, ms);
    EXPECT_EQ(got, r.want);
    EXPECT_LE(got.size(), 255u);
    EXPECT_TRUE(movedAside(got));
  }
  EXPECT_FALSE(movedAside("a.foreign-"));
  EXPECT_FALSE(movedAside("a.foreign-12a"));
  // Only what follows the last mark has to be digits.
  EXPECT_TRUE(movedAside("a.foreign-1.foreign-2"));
}

}  // namespace
}  // namespace vrx::datadir
