// The engine in a process of its own, killed at random instants while
// changes run: the data directory stays usable and whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal/config/document.h"
#include "engine/internal/config/level.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/rt/testing.h"

namespace vrx::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host with its standard input and output on pipes.
class hostProc {
 public:
  hostProc(const std::string& dir, const std::string& machineKey) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string bin = VRX_ENGINEHOST_BIN, env = "VRX_MACHINE_KEY=" + machineKey;
    std::vector<char*> argv{bin.data(), const_cast<char*>(dir.c_str()), nullptr};
    std::vector<char*> envp{env.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ~hostProc() {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_) ::fclose(out_);
  }
  std::string line() {
    char buf[4096];
    if (!::fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  void send(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

TEST(EngineHost, KilledAtRandomLeavesTheDirectoryWhole) {
  char tmpl[] = "/tmp/vrx-enginehost-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string machineKey = dir + ".machine.key";

  {
    hostProc h(dir, machineKey);
    ASSERT_EQ(h.line(), "{\"ready\":true}\n");
    h.send("state\n");
    EXPECT_NE(h.line().find("\"deviceKeyOK\":true"), std::string::npos);
    h.send("connect\nstop\n");
    EXPECT_EQ(h.line(), "{\"ok\":true}\n");
    EXPECT_EQ(h.line(), "{\"ok\":true}\n");
    EXPECT_EQ(h.wait(), 0);
  }
  std::string key = rt::testing::ReadText(dir + "/device.key");
  ASSERT_FALSE(key.empty());

  config::Engine doc = config::Defaults();
  std::string changes;
  for (int i = 0; i < 40; i++) {
    doc.Settings.FailClosedWait = std::chrono::seconds(1 + i);
    auto text = config::encode(doc);
    ASSERT_TRUE(text);
    std::string oneLine;
    for (char c : *text)
      if (c != '\n') oneLine.push_back(c);
    changes += "change " + oneLine + "\n" + (i % 2 ? "connect\n" : "disconnect\n");
  }

  // A round costs about a second under the sanitizers: CI runs 5,
  // VRX_ENGINE_KILL_ROUNDS=50 the full count.
  const char* roundsEnv = std::getenv("VRX_ENGINE_KILL_ROUNDS");
  int rounds = roundsEnv ? std::atoi(roundsEnv) : 5;
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    hostProc h(dir, machineKey);
    ASSERT_EQ(h.line(), "{\"ready\":true}\n");
    h.send(changes);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    h.kill();
    // The lock is free at once, engine.json is one whole document, the key
    // is the same device.
    auto lock = LockData(dir, 0ms);
    ASSERT_TRUE(lock) << lock.error().Message();
    lock->Release();
    auto loaded = config::LoadLevel(dir, 0);
    EXPECT_EQ(loaded.Problem, "");
    EXPECT_EQ(loaded.Source, "engine.json");
    EXPECT_EQ(rt::testing::ReadText(dir + "/device.key"), key);
    if (fs::exists(dir + "/state.json")) {
      auto [s, dropped] = decodeState(rt::testing::ReadText(dir + "/state.json"));
      EXPECT_EQ(dropped, 0u);
    }
  }
  fs::remove_all(dir);
  fs::remove(machineKey);
}

}  // namespace
}  // namespace vrx::engine
