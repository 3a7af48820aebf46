// Shared fixtures of the node's tests: a scratch directory and a valid
// configuration made once per test binary.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/node/config.h"
#include "engine/internal/rt/testing.h"

namespace vrx::node::testutil {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vrx-node-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, std::string_view text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// A valid document; generating a certificate is slow enough to do once.
inline const Config& validConfig() {
  static const Config c = [] {
    auto r = Init("node.example", defaultPorts, "test node");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : Config{};
  }();
  return c;
}

using rt::testing::Spawn;

}  // namespace vrx::node::testutil
