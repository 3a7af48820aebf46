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

// Starts bin with args, its stdout and stderr on outFD and errFD, in this
// process's environment without the names in unset and with the NAME=value
// entries of set. Everything the child needs is made before the fork: other
// threads may hold the allocator's lock at that moment, so the child calls
// nothing but dup2, close, setrlimit and exec. closeFDs are closed in the
// child; nofile, when given, is its open-file limit (soft, hard).
inline pid_t Spawn(const std::string& bin, const std::vector<std::string>& args, int outFD, int errFD,
                   const std::vector<std::string>& unset = {}, const std::vector<std::string>& set = {},
                   const std::vector<int>& closeFDs = {}, std::optional<rlimit> nofile = std::nullopt) {
  std::vector<std::string> argStore{bin};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    bool drop = false;
    for (const auto& name : unset) drop = drop || (v.starts_with(name) && v.size() > name.size() && v[name.size()] == '=');
    if (!drop) envStore.emplace_back(v);
  }
  envStore.insert(envStore.end(), set.begin(), set.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(outFD, 1) < 0 || ::dup2(errFD, 2) < 0) ::_exit(126);
    for (int fd : closeFDs) ::close(fd);
    if (nofile && ::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace vrx::node::testutil
