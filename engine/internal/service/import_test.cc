/*
 * Runs importData and print against real directories under /tmp, with secureData left at its
 * default, so the securing of the target is tested along with the copying. The fixture gives each
 * test a fresh root with src_ in it and a path for dst_, which a test creates only when the target
 * should exist beforehand. One table covers accepted and refused sources; separate tests cover a
 * planted link, a write that fails midway and the wording of the summary.
 */
#include "engine/internal/service/import.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vrx::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The members are public because the table's lambdas reach them through an Import&, which the
// derived test class could not do if they were protected.
class Import : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vrx-import-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    src_ = root_ + "/src";
    dst_ = root_ + "/data";
    fs::create_directory(src_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& path, size_t size, char fill = 'x') { std::ofstream(path) << std::string(size, fill); }
  // Sorted, because directory_iterator gives no fixed order, and empty while dst_ does not exist.
  std::vector<std::string> targetNames() {
    std::vector<std::string> out;
    if (!fs::exists(dst_)) return out;
    for (auto& e : fs::directory_iterator(dst_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_, src_, dst_;
};

TEST_F(Import, Cases) {
  using names = std::vector<std::string>;
  // err holds the full expected message, with SRC standing for the source directory, whose name is
  // random; empty means success. setup runs after src_ has been made anew and dst_ removed.
  struct row {
    const char* name;
    std::function<void(Import&)> setup;
    names copied, kept;
    std::string held, err;
  };
  const row rows[] = {
      {"only state.json", [](Import& t) { t.put(t.src_ + "/state.json", 10); }, {"state.json"}, {}, "", ""},
      {"all three, the target has state.json",
       [](Import& t) {
         for (auto n : importNames) t.put(t.src_ + "/" + std::string(n), 10);
         fs::create_directory(t.dst_);
         t.put(t.dst_ + "/state.json", 3, 'o');
       },
       {"engine.json", "device.key"}, {"state.json"}, "", ""},
      {"the target holds a device key",
       [](Import& t) {
         t.put(t.src_ + "/engine.json", 10);
         fs::create_directory(t.dst_);
         t.put(t.dst_ + "/device.key", 3, 'o');
       },
       {}, {}, "device.key", ""},
      {"exactly the largest size", [](Import& t) { t.put(t.src_ + "/engine.json", maxImportSize); }, {"engine.json"}, {}, "", ""},
      {"a byte more",
       [](Import& t) {
         // engine.json is acceptable and comes first in importNames, yet must not be copied: all
         // sources are read before the first write, so the state.json of 4194305 bytes stops the
         // import with nothing written.
         t.put(t.src_ + "/engine.json", 10);
         t.put(t.src_ + "/state.json", maxImportSize + 1);
       },
       {}, {}, "", "vrx-service: refused to import: SRC/state.json is larger than 4194304 bytes"},
      {"a second name",
       [](Import& t) {
         t.put(t.src_ + "/device.key", 10);
         fs::create_hard_link(t.src_ + "/device.key", t.root_ + "/other");
       },
       {}, {}, "", "vrx-service: refused to import: SRC/device.key has 2 names"},
      {"a link",
       [](Import& t) {
         t.put(t.root_ + "/real", 10);
         fs::create_symlink(t.root_ + "/real", t.src_ + "/engine.json");
       },
       {}, {}, "", "vrx-service: refused to import: SRC/engine.json is not a regular file"},
      {"a directory", [](Import& t) { fs::create_directory(t.src_ + "/state.json"); }, {}, {}, "",
       "vrx-service: refused to import: SRC/state.json is not a regular file"},
      {"a pipe", [](Import& t) { mkfifo((t.src_ + "/engine.json").c_str(), 0600); }, {}, {}, "",
       "vrx-service: refused to import: SRC/engine.json is not a regular file"},
  };
  for (const auto& r : rows) {
    fs::remove_all(src_);
    fs::remove_all(dst_);
    fs::remove_all(root_ + "/other");
    fs::remove_all(root_ + "/real");
    fs::create_directory(src_);
    std::vector<std::string> before;
    r.setup(*this);
    before = targetNames();
    auto [res, err] = importData(src_, dst_);
    std::string want = r.err;
    if (auto p = want.find("SRC"); p != std::string::npos) want.replace(p, 3, src_);
    EXPECT_EQ(err ? err.Message() : "", want) << r.name;
    if (!want.empty()) EXPECT_TRUE(errs::Is(err, errRefused)) << r.name;
    EXPECT_EQ(res.copied, r.copied) << r.name;
    EXPECT_EQ(res.kept, r.kept) << r.name;
    EXPECT_EQ(res.held, r.held) << r.name;
    struct stat st {};
    // Holds for refused rows too: the target is secured before the sources are read, so dst_
    // exists with mode 0700 even when nothing is copied.
    ASSERT_EQ(lstat(dst_.c_str(), &st), 0) << r.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << r.name;
    // Exactly the copied files were added, and nothing was left behind.
    std::vector<std::string> want2 = before;
    for (auto& c : r.copied) want2.push_back(c);
    std::sort(want2.begin(), want2.end());
    EXPECT_EQ(targetNames(), want2) << r.name;
    for (auto& c : r.copied) EXPECT_EQ(fs::file_size(dst_ + "/" + c), fs::file_size(src_ + "/" + c)) << r.name;
    if (!r.kept.empty()) EXPECT_EQ(fs::file_size(dst_ + "/state.json"), 3u) << r.name;  // not replaced
  }
}

// Securing the target comes first: a link planted under a name the import
// looks for is moved aside and reported, never taken for the file.
TEST_F(Import, PlantedLinkInTheTargetIsMovedAside) {
  put(src_ + "/engine.json", 10);
  fs::create_directory(dst_);
  // The link points nowhere, but lstat would still find it, so left in place it would count as a
  // held device key and stop the import.
  fs::create_symlink("/nowhere", dst_ + "/device.key");
  auto [res, err] = importData(src_, dst_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(res.moved.size(), 1u);
  EXPECT_THAT(res.moved[0], ::testing::StartsWith("device.key.foreign-"));
  EXPECT_EQ(res.held, "");
  EXPECT_EQ(res.copied, std::vector<std::string>{"engine.json"});
  EXPECT_EQ(targetNames(), (std::vector<std::string>{res.moved[0], "engine.json"}));
  EXPECT_TRUE(fs::is_symlink(dst_ + "/" + res.moved[0]));  // kept for inspection
}

TEST_F(Import, LateFailureTakesBackWhatWasWritten) {
  put(src_ + "/engine.json", 100);
  put(src_ + "/device.key", 100);
  // With 200000 bytes against a limit of 100000, the first write can take only half and the next
  // fails with EFBIG. state.json is last in importNames, so the two small files are in place by
  // then.
  put(src_ + "/state.json", 200000);
  // Files may not grow past 100 kB: writing state.json fails.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so the old value can be restored afterwards. With SIGXFSZ
  // ignored, write returns an error instead of the signal ending the process.
  rlimit small{100000, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto [res, err] = importData(src_, dst_);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_THAT(err.Message(), HasSubstr("vrx-service: write " + dst_ + "/state.json.import-"));
  EXPECT_TRUE(errs::Is(err, std::errc::file_too_large));
  // copied records what was written, not what remains: undo deletes the files but leaves the list.
  EXPECT_EQ(res.copied, (std::vector<std::string>{"engine.json", "device.key"}));
  EXPECT_TRUE(targetNames().empty());  // the two written files and the temporary are gone
}

TEST_F(Import, Summary) {
  struct row {
    importResult r;
    const char* want;
  };
  // The first row fills copied as well, to show that held alone decides the output.
  const row rows[] = {
      {{.held = "engine.json", .copied = {"x"}}, "nothing imported: T already holds engine.json\n"},
      {{}, "nothing imported: S holds none of engine.json, device.key, state.json\n"},
      {{.copied = {"engine.json", "state.json"}, .kept = {"device.key"}},
       "imported from S into T: engine.json, state.json\nkept as they were in T: device.key\n"},
      {{.kept = {"state.json"}}, "kept as they were in T: state.json\n"},
  };
  for (const auto& r : rows) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    print(r.r, "S", "T", f);
    // The stream must be closed before buf and len are read, since open_memstream brings them up
    // to date only on a flush or close.
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), r.want);
    free(buf);
  }
}

}  // namespace
}  // namespace vrx::service
