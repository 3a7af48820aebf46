#include "engine/internal/service/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vrx::service {
namespace {

namespace fs = std::filesystem;

TEST(Purge, RemovesTheTreeButNothingBehindALink) {
  char tmpl[] = "/tmp/vrx-purge-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, data = root + "/data", outside = root + "/outside";
  fs::create_directories(data + "/logs/diag-1");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  std::ofstream(data + "/engine.json") << "{}";
  chmod((data + "/engine.json").c_str(), 0400);  // read-only files go too
  std::ofstream(data + "/logs/diag-1/dump") << "d";
  chmod((data + "/logs").c_str(), 0500);  // and a folder that is not writable
  fs::create_directory_symlink(outside, data + "/link");

  EXPECT_FALSE(purge(data));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(purge(data));  // missing: nothing to do

  // 257 levels below the data directory: too deep, and an error.
  std::string deep = data;
  for (int i = 0; i < 257; i++) deep += "/d";
  fs::create_directories(deep);
  Error err = purge(data);
  EXPECT_TRUE(errs::Is(err, errTooDeep));
  EXPECT_EQ(err.Message(), "vrx-service: the tree is nested too deeply to remove: " + data);
  std::string shallow = data;
  for (int i = 0; i < 256; i++) shallow += "/d";
  fs::remove_all(shallow);
  EXPECT_FALSE(purge(data));  // 256 levels are removed
  EXPECT_FALSE(fs::exists(data));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vrx::service
