// vrx-service as a person runs it: its command line, and the console run
// with the fake engine beside it as its engine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vrx::rt::testing::ReadText;

const char* usageText =
    "usage, in an elevated console:\n"
    "  vrx-service install [--start] [--import <dir>]\n"
    "  vrx-service uninstall [--purge]\n"
    "  vrx-service start\n"
    "  vrx-service stop\n"
    "  vrx-service run [--data <dir>]\n"
    "Started by the service manager, it takes no command.\n";

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrx-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a copy of the host with the fake engine beside it as its engine
  // (the host runs the engine from its own folder), and waits for the engine.
  pid_t startHost(const std::string& data) {
    fs::copy_file(VRX_SERVICE_BIN, dir_ + "/vrx-service");
    fs::copy_file(VRX_FAKEENGINE_BIN, dir_ + "/vrx-engine");
    int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t host = vrx::rt::testing::Spawn(dir_ + "/vrx-service", {"run", "--data", data}, err, err);
    ::close(err);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(data + "/engine.pid") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(fs::exists(data + "/engine.pid")) << ReadText(dir_ + "/err");
    return host;
  }

  struct outcome {
    int status;
    std::string out, err;
  };
  outcome run(const std::vector<std::string>& args) {
    int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = vrx::rt::testing::Spawn(VRX_SERVICE_BIN, args, out, err);
    ::close(out);
    ::close(err);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadText(dir_ + "/out"), ReadText(dir_ + "/err")};
  }
  std::string dir_;
};

TEST_F(Service, CommandLine) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  };
  const row rows[] = {
      {{}, 2, "", "vrx-service: usage: a command is required\n"},
      {{"help"}, 0, usageText, ""},
      {{"install", "--help"}, 0, usageText, ""},
      {{"run", "-h"}, 0, usageText, ""},
      {{"start", "now"}, 2, "", "vrx-service: usage: start takes no argument \"now\"\n"},
      {{"install", "--import="}, 2, "", "vrx-service: usage: install: invalid value \"\" for flag -import: an empty directory\n"},
      {{"install", "--import"}, 2, "", "vrx-service: usage: install: flag needs an argument: -import\n"},
      {{"uninstall", "--purge=maybe"}, 2, "", "vrx-service: usage: uninstall: invalid boolean value \"maybe\" for -purge"},
      {{"stop", "--data", "x"}, 2, "", "vrx-service: usage: stop: flag provided but not defined: -data\n"},
      {{"serve"}, 2, "", "vrx-service: usage: unknown command \"serve\"\n"},
  };
  for (const auto& r : rows) {
    auto o = run(r.args);
    std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(o.status, r.status) << what;
    EXPECT_EQ(o.out, r.out) << what;
    EXPECT_THAT(o.err, StartsWith(r.errStart)) << what;
    if (r.status == 2) EXPECT_THAT(o.err, HasSubstr(usageText)) << what;
  }
}

// Processes whose process group is pgid.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, group;
    if (sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z') {
      out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

// The service host killed outright takes its engine with it.
TEST_F(Service, EngineDiesWithTheHost) {
  std::string data = dir_ + "/data";
  pid_t host = startHost(data);
  ASSERT_FALSE(HasFailure());
  pid_t engine = std::stoi(ReadText(data + "/engine.pid"));
  EXPECT_EQ(groupMembers(engine), std::vector<pid_t>{engine});
  EXPECT_THAT(ReadText(data + "/starts"), StartsWith("run|--supervised|--data|" + data + "\n"));

  ASSERT_EQ(kill(host, SIGKILL), 0);
  waitpid(host, nullptr, 0);
  auto killed = std::chrono::steady_clock::now();
  while (!groupMembers(engine).empty() && std::chrono::steady_clock::now() - killed < 1s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(groupMembers(engine).empty());
  EXPECT_THAT(ReadText(data + "/logs/supervisor.log"), HasSubstr("msg=\"supervisor starting\""));
}

// SIGTERM, as systemd stops the unit: the engine is stopped in order.
TEST_F(Service, TermStopsTheEngineInOrder) {
  std::string data = dir_ + "/data";
  pid_t host = startHost(data);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(kill(host, SIGTERM), 0);
  int st = 0;
  waitpid(host, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string log = ReadText(data + "/logs/supervisor.log");
  EXPECT_THAT(log, HasSubstr("msg=\"engine exited\""));
  EXPECT_THAT(log, HasSubstr("class=requested"));
  EXPECT_THAT(log, HasSubstr("msg=\"supervisor stopped\""));
}

}  // namespace
