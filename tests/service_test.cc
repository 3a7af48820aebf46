// vrx-service as a person runs it: its command line, and the console run
// with the fake engine beside it as its engine.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"
#include "engine/internal/service/registration.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vrx::rt::testing::ReadText;

// Runs the service host as a real process and checks its output, its exit status and what becomes
// of the engine under it. The base fixture gives a test its own folder, with copies of the host
// and the fake engine side by side; the file engine.pid, once there, tells that the engine started
// and which process it is. One derived fixture puts a test service manager between test and host,
// the other plays the manager itself over a socket pair. Both signal their processes before the
// base removes the folder those write in. The /proc helpers look up process groups, which is how a
// test sees that a stopped or killed host left nothing running.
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
    // mkdtemp writes the final name over the six X in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vrx-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a copy of the host with the fake engine beside it as its engine
  // (the host runs the engine from its own folder), and waits for the engine.
  pid_t startHost(const std::string& data, const std::vector<std::string>& env = {}) {
    // Without an overwrite option copy_file fails on an existing target, so this can be called
    // once per test folder.
    fs::copy_file(VRX_SERVICE_BIN, dir_ + "/vrx-service");
    fs::copy_file(VRX_FAKEENGINE_BIN, dir_ + "/vrx-engine");
    // One file takes both standard output and standard error, since its text only serves as the
    // message of a failed start.
    int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t host = vrx::rt::testing::Spawn(dir_ + "/vrx-service", {"run", "--data", data}, err, err, {}, env);
    ::close(err);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(data + "/engine.pid") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // An ASSERT needs a function returning void, so a failed start does not end the test here:
    // callers check HasFailure() before they use the engine's pid.
    EXPECT_TRUE(fs::exists(data + "/engine.pid")) << ReadText(dir_ + "/err");
    return host;
  }

  // The status is the exit code, or -1 when a signal ended the process.
  struct outcome {
    int status;
    std::string out, err;
  };
  // Output goes to files and not to pipes, so the child cannot block on a full pipe while waitpid
  // waits for it to end. The files are truncated by the next call, which is why the result carries
  // their text.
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
    // Standard output is compared whole, standard error only by its beginning, so a row may stop
    // in mid-line, as the --purge=maybe one does.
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
    // The first argument names the row in failure messages; a row without arguments has no args[0]
    // to read.
    std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(o.status, r.status) << what;
    EXPECT_EQ(o.out, r.out) << what;
    EXPECT_THAT(o.err, StartsWith(r.errStart)) << what;
    // A usage error ends with status 2 and prints the usage on standard error after its message,
    // while a request for help prints the same text on standard output and ends with 0.
    if (r.status == 2) EXPECT_THAT(o.err, HasSubstr(usageText)) << what;
  }
}

// Processes whose process group is pgid.
// A process's stat line; empty once it has gone, which may happen while it
// is being read.
std::string procStat(pid_t pid) {
  std::string out;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // read gives -1 when the process went after the open; as a size_t that would be an enormous
  // length, so only a positive count is used.
  if (n > 0) out.assign(buf, size_t(n));
  return out;
}

std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for entries that are no process, such as "self" or "meminfo", and the next line
    // drops them.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = procStat(pid);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "12 (a) b) S 5 9" close + 2 lands on the S, which gives
    // state S, parent 5 and group 9.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, group;
    // A killed process keeps its /proc entry as a zombie until its parent reaps it; counting it
    // would make a dead group look alive.
    if (sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) == 3 && group == pgid && state != 'Z') {
      out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

// The process group of pid, or -1.
pid_t groupOf(pid_t pid) {
  std::string stat = procStat(pid);
  auto close = stat.rfind(')');
  char state;
  int ppid, group;
  // A process that has gone gives -1 as well, since its stat line is then empty.
  if (close == std::string::npos || sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) != 3) return -1;
  return group;
}

// The service host killed outright takes its engine with it, and what the
// engine started (which has no death signal of its own).
TEST_F(Service, EngineAndWhatItStartedDieWithTheHost) {
  std::string data = dir_ + "/data";
  fs::create_directory(data);
  // Written before the host starts, so that the fake engine finds it; the test then waits for the
  // grandchild.pid that follows from it.
  std::ofstream(data + "/fake.script") << "grandchild\n";
  pid_t host = startHost(data);
  ASSERT_FALSE(HasFailure());
  pid_t engine = std::stoi(ReadText(data + "/engine.pid"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(data + "/grandchild.pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  pid_t grandchild = std::stoi(ReadText(data + "/grandchild.pid"));
  // The job: its keeper (the group's leader), the engine and its child.
  pid_t job = groupOf(engine);
  // A group of -1 would differ from the host's group too, so the next check would pass without
  // meaning anything.
  ASSERT_GT(job, 0);
  EXPECT_NE(job, groupOf(host));
  auto members = groupMembers(job);
  // /proc lists processes in an order of its own, so both lists are sorted before they are
  // compared.
  std::sort(members.begin(), members.end());
  std::vector<pid_t> want{job, engine, grandchild};
  std::sort(want.begin(), want.end());
  // The match is exact, so one process more or less fails. Were the engine itself the group's
  // leader, the wanted list would hold its pid twice and fail too.
  EXPECT_EQ(members, want);
  EXPECT_THAT(ReadText(data + "/starts"), StartsWith("run|--supervised|--data|" + data + "\n"));

  ASSERT_EQ(kill(host, SIGKILL), 0);
  waitpid(host, nullptr, 0);
  // The second allowed for the job to end counts from the moment the host is reaped, not from the
  // signal.
  auto killed = std::chrono::steady_clock::now();
  while (!groupMembers(job).empty() && std::chrono::steady_clock::now() - killed < 1s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(groupMembers(job).empty());
  EXPECT_THAT(ReadText(data + "/logs/supervisor.log"), HasSubstr("msg=\"supervisor starting\""));
}

// SIGTERM, as systemd stops the unit: the engine is stopped in order, and
// systemd hears of the states. A link planted in the data directory was
// moved aside before the engine started, and the log says so.
TEST_F(Service, TermStopsTheEngineInOrder) {
  std::string data = dir_ + "/data", notifyPath = dir_ + "/notify";
  fs::create_directory(data);
  fs::create_symlink("/nowhere", data + "/engine.json");
  // Bound before the host starts, so no message can miss it. Datagrams queue in the socket until
  // the test reads them after the host's exit.
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  // Copying one byte less than the array holds leaves the zero that ends the path in place.
  std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pid_t host = startHost(data, {"NOTIFY_SOCKET=" + notifyPath});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(kill(host, SIGTERM), 0);
  int st = 0;
  waitpid(host, &st, 0);
  // A host that let SIGTERM kill it would not count as exited, so this asks for a handled signal
  // and code 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string log = ReadText(data + "/logs/supervisor.log");
  EXPECT_THAT(log, HasSubstr("msg=\"engine exited\""));
  EXPECT_THAT(log, HasSubstr("class=requested"));
  EXPECT_THAT(log, HasSubstr("msg=\"supervisor stopped\""));
  EXPECT_THAT(log, HasSubstr("msg=\"data directory: foreign entries moved aside\""));
  EXPECT_THAT(log, HasSubstr("moved=engine.json.foreign-"));
  // is_symlink looks at the link itself. exists() would follow it to a missing target and say
  // false even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(data + "/engine.json"));
  std::string states;
  char buf[64];
  // The host has been reaped, so nothing more can come and an empty queue ends the loop. Each
  // datagram gets a ';' after it, so the comparison below checks number and order as well as text.
  for (ssize_t n; (n = recv(notify, buf, sizeof buf, MSG_DONTWAIT)) > 0;) states += std::string(buf, size_t(n)) + ";";
  ::close(notify);
  EXPECT_EQ(states, "READY=1;STOPPING=1;");
}

// The service host under the service manager of the tests.
class Managed : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    chmod(dir_.c_str(), 0711);  // the manager's socket is for everyone
    sock_ = dir_ + "/manager.sock";
    data_ = dir_ + "/data";
    fs::copy_file(VRX_SERVICE_BIN, dir_ + "/vrx-service");
    fs::copy_file(VRX_FAKEENGINE_BIN, dir_ + "/vrx-engine");
    int log = ::open((dir_ + "/manager.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Services inherit the manager's environment: their data directory is the test's.
    manager_ = vrx::rt::testing::Spawn(VRX_SVCMGR_BIN, {sock_}, log, log, {}, {"STATE_DIRECTORY=" + data_});
    ::close(log);
    // Set in the test's own process, whose forked children inherit it. TearDown takes it out
    // again, or the next test would find the path of a removed folder.
    setenv("VRX_SERVICE_MANAGER", sock_.c_str(), 1);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(sock_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    // The manager goes first: while it lives, its recovery could answer the host's death by
    // starting another one.
    kill(manager_, SIGKILL);
    waitpid(manager_, nullptr, 0);
    // Whatever the manager started ends with its engine.
    if (fs::exists(data_ + "/engine.pid")) {
      pid_t engine = std::stoi(ReadText(data_ + "/engine.pid"));
      pid_t host = hostOf(engine);
      // hostOf gives -1 when the engine has gone, and kill(-1) would signal every process the test
      // may signal. A parent of 1 means the engine was orphaned and its host is already dead.
      if (host > 1) kill(host, SIGKILL);
    }
    unsetenv("VRX_SERVICE_MANAGER");
    Service::TearDown();
  }
  // Unlike run(), this starts the copy in the test's folder, so that the copy is what gets
  // installed, and names the test's data directory to it.
  outcome cmd(const std::vector<std::string>& args) {
    int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = vrx::rt::testing::Spawn(dir_ + "/vrx-service", args, out, err, {}, {"STATE_DIRECTORY=" + data_});
    ::close(out);
    ::close(err);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadText(dir_ + "/out"), ReadText(dir_ + "/err")};
  }
  // The engine's pid, once it has started.
  pid_t engine() {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(data_ + "/engine.pid") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    // The leading 0 makes an empty text parse as 0 instead of throwing, and changes no pid: "0123"
    // is read as 123.
    return std::stoi("0" + ReadText(data_ + "/engine.pid"));
  }
  // The engine's parent process is taken for the host. Ask while the host lives: after its death
  // the engine, if still there, has another parent.
  static pid_t hostOf(pid_t engine) {
    std::string stat = ReadText("/proc/" + std::to_string(engine) + "/stat");
    auto close = stat.rfind(')');
    char state;
    int ppid = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) return -1;
    return ppid;
  }
  // What an unprivileged caller gets from op on the service "vrx".
  static int asNobody(const std::function<vrx::Error(vrx::service::manager&)>& op) {
    // Privileges are dropped in a child, because a process that gave up root this way cannot take
    // it back for the rest of the tests.
    pid_t pid = fork();
    if (pid == 0) {
      // The group comes first, since after setuid the process would no longer have the right to
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      auto m = vrx::service::manager::connect();
      if (!m) _exit(101);
      vrx::Error err = op(*m);
      const std::error_code* code = vrx::errs::CodeOf(err);
      // The result travels as the exit status, which holds eight bits: 0 for success, else the
      // error's code modulo 256. 100, 101 and 102 stand for failing to drop privileges, failing to
      // connect and an error without a code. _exit keeps the child from running the test program's
      // exit handlers.
      _exit(!err ? 0 : code ? code->value() % 256 : 102);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string sock_, data_;
  pid_t manager_ = -1;
};

TEST_F(Managed, InstallStartStopUninstall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto o = cmd({"install", "--start"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "service vrx installed: " + dir_ + "/vrx-service\nservice vrx running\n");
  // The fixture copies just the host and the engine into the folder, so this warning is expected.
  EXPECT_THAT(o.err, HasSubstr("vrx-service: warning: " + dir_ + "/vrxctl is missing\n"));
  // The local variable hides the method of the same name even in its own initializer, hence
  // this->.
  pid_t engine = this->engine();
  ASSERT_GT(engine, 0);
  // Looked up while the engine runs; after the stop its pid no longer leads to the group.
  pid_t job = groupOf(engine);

  // Interactive users may start the service but not stop it.
  using vrx::service::manager;
  EXPECT_EQ(asNobody([](manager& m) { return m.control("vrx", vrx::service::controlStop); }), 5);
  // An exit status cannot hold 1056, so the child reports 1056 - 4 * 256 = 32.
  EXPECT_EQ(asNobody([](manager& m) { return m.start("vrx"); }), 1056 % 256);  // allowed: it runs already
  EXPECT_EQ(asNobody([](manager& m) { return m.remove("vrx"); }), 5);

  // Installing again moves nothing and keeps it running.
  o = cmd({"install"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(cmd({"start"}).status, 0);  // running already: at once

  o = cmd({"stop"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Checked without polling: the stop command must not return before the whole job has ended.
  EXPECT_TRUE(groupMembers(job).empty());
  std::string log = ReadText(data_ + "/logs/supervisor.log");
  EXPECT_THAT(log, HasSubstr("msg=\"service stop requested\" control=stop"));
  EXPECT_THAT(log, HasSubstr("class=requested"));
  EXPECT_THAT(log, HasSubstr("msg=\"service stopped\""));

  // Stopped, it may be started by an interactive user.
  EXPECT_EQ(asNobody([](manager& m) { return m.start("vrx"); }), 0);
  // The service was started again just above, so the uninstall has to cope with one that is not
  // stopped.
  o = cmd({"uninstall", "--purge"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(data_));
  o = cmd({"uninstall"});
  // Uninstalling what is not there counts as success, so the command can be repeated.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "service vrx is not installed\n");
  o = cmd({"start"});
  // Status 1 is a command that was understood but failed; usage errors give 2.
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vrx-service: vrx-service: open vrx: "));
}

// The service's process dies: the manager's recovery starts it again
// after a second.
TEST_F(Managed, RecoveryAfterTheHostDies) {
  auto o = cmd({"install", "--start"});
  ASSERT_EQ(o.status, 0) << o.err;
  pid_t engine = this->engine();
  pid_t job = groupOf(engine);
  pid_t host = hostOf(engine);
  ASSERT_GT(host, 1);
  // Taken before the kill, so the measured time cannot come out shorter than the manager's wait.
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(host, SIGKILL), 0);
  pid_t next = engine;
  while (next == engine && std::chrono::steady_clock::now() - killed < 10s) {
    std::this_thread::sleep_for(20ms);
    // engine() would not do here: the old engine.pid is still in place, and it would return the
    // old pid at once.
    next = std::stoi("0" + ReadText(data_ + "/engine.pid"));
  }
  EXPECT_NE(next, engine);
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 1s);  // the first recovery action waits a second
  EXPECT_TRUE(groupMembers(job).empty());
  EXPECT_EQ(cmd({"stop"}).status, 0);
}

// A service that does not take a stop yet: the stop is sent again every
// 250 ms until it does.
TEST_F(Managed, StopRefusedForNowIsRetried) {
  std::string script = dir_ + "/slow-service";
  // Descriptor 3 works both ways: the script writes its states there and reads the control line
  // from it. It reports state 4 twice, accepting nothing at first and a stop one second later,
  // then ends with state 1 after one line has come in.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo '{\"state\":4,\"accepts\":0}' >&3\n"
                           "sleep 1\n"
                           "echo '{\"state\":4,\"accepts\":1}' >&3\n"
                           "read -r line <&3\n"
                           "echo '{\"state\":1}' >&3\n";
  fs::permissions(script, fs::perms::owner_all);
  // An Error is true when something went wrong, so ASSERT_FALSE asks for success here and below.
  ASSERT_FALSE(vrx::service::installService("slow", "slow", script));
  auto m = vrx::service::manager::connect(sock_);
  ASSERT_TRUE(m);
  ASSERT_FALSE(vrx::service::startAndWait(*m, "slow", 10s));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(vrx::service::stopAndWait(*m, "slow", 10s));
  auto took = std::chrono::steady_clock::now() - begin;
  // The script's second runs from its first report, a little before the clock starts here, so the
  // lower bound leaves 300 ms of slack.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
  std::string log = ReadText(dir_ + "/manager.log");
  size_t refused = 0;
  // Moving p one past the start of a match keeps find from returning the same one again.
  for (size_t p = 0; (p = log.find("control 1 refused: 1061", p)) != std::string::npos; p++) refused++;
  // With a try every 250 ms, those at 0, 250, 500 and 750 ms meet the refusing second, which makes
  // about 4; the bounds leave room for a late start or a slow machine.
  EXPECT_GE(refused, 3u);
  EXPECT_LE(refused, 6u);
}

// The service's side of the manager, driven by hand: the host started with
// a control socket reports its states and obeys the controls.
class ControlHandler : public Service {
 protected:
  void start(const std::string& data) {
    fs::copy_file(VRX_SERVICE_BIN, dir_ + "/vrx-service");
    fs::copy_file(VRX_FAKEENGINE_BIN, dir_ + "/vrx-engine");
    int sv[2];
    // Both ends are close-on-exec, so the host keeps just the copy that dup2 puts on descriptor 3,
    // as dup2 does not pass the flag on.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string bin = dir_ + "/vrx-service", state = "STATE_DIRECTORY=" + data;
    int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // No command is given: the host is to learn from VRX_SERVICE_CONTROL that it runs as a
    // service.
    char* argv[] = {bin.data(), nullptr};
    host_ = fork();
    if (host_ == 0) {
      dup2(sv[1], 3);
      dup2(err, 2);
      // putenv keeps the pointer and not a copy, so the string has to live until execv.
      putenv(state.data());
      setenv("VRX_SERVICE_CONTROL", "3", 1);
      execv(bin.c_str(), argv);
      _exit(127);
    }
    ::close(err);
    ::close(sv[1]);
    // With the host's end closed in this process, the host's death shows as end of file, which
    // next() reports instead of waiting out its limit.
    fd_ = sv[0];
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    // A test that has reaped the host itself sets host_ to -1, so that no signal goes to a pid
    // that may belong to another process by then.
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    Service::TearDown();
  }
  // The next status report, within 20 s.
  vrx::service::serviceStatus next() {
    for (;;) {
      // One read may bring several reports or part of one. Complete lines are handed out one per
      // call, and the rest stays in in_ for later calls.
      if (auto nl = in_.find('\n'); nl != std::string::npos) {
        auto s = vrx::service::parseStatusLine(in_.substr(0, nl));
        in_.erase(0, nl + 1);
        // A line that does not parse is skipped and the search goes on.
        if (s) return *s;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // Throwing ends the test as failed, which an ASSERT cannot do in a function that returns a
      // value. The 20 s start anew with each wait.
      if (poll(&p, 1, 20000) <= 0) throw std::runtime_error("no status report");
      char buf[1024];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("the control socket closed");
      in_.append(buf, size_t(n));
    }
  }
  void send(int code, uint32_t eventType = 0, vrx::service::serviceStatus st = {}) {
    std::string line = vrx::service::controlLine({.code = code, .eventType = eventType, .status = st});
    // MSG_NOSIGNAL turns a write to a dead host into a failed assertion; otherwise SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  }
  pid_t host_ = -1;
  int fd_ = -1;
  std::string in_;
};

TEST_F(ControlHandler, StatesAndControls) {
  using namespace vrx::service;
  std::string data = dir_ + "/data";
  start(data);
  auto s = next();
  EXPECT_EQ(s.state, serviceState::startPending);
  EXPECT_EQ(s.waitHint, 30000u);
  s = next();
  EXPECT_EQ(s.state, serviceState::running);
  EXPECT_EQ(s.accepts, 0x145u);

  // The stop below is to find the engine running.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !fs::exists(data + "/engine.pid") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(data + "/engine.pid")) << ReadText(dir_ + "/err");

  // Interrogation gives back the status that came with it.
  send(controlInterrogate, 0, {.state = serviceState::running, .accepts = 0x145, .checkpoint = 7});
  // The host's own count starts at 1 in the stop below, so 7 can only be the value sent with the
  // control.
  EXPECT_EQ(next().checkpoint, 7u);
  // A report for this event would be the next one read and would fail the stopPending check after
  // the stop.
  send(controlPowerEvent, 4);  // a suspend: nothing to report
  send(controlStop);
  s = next();
  EXPECT_EQ(s.state, serviceState::stopPending);
  EXPECT_EQ(s.checkpoint, 1u);
  EXPECT_EQ(s.waitHint, 3000u);
  send(controlShutdown);  // a second stop only reports again
  // Reports with checkpoint 1 may still lie ahead of the answer. The loop passes over them and
  // ends at checkpoint 2 or at another state, which the check after it then fails.
  s = next();
  while (s.state == serviceState::stopPending && s.checkpoint < 2) s = next();
  EXPECT_EQ(s.state, serviceState::stopPending);
  EXPECT_EQ(s.checkpoint, 2u);
  while (s.state == serviceState::stopPending) s = next();
  EXPECT_EQ(s.state, serviceState::stopped);
  EXPECT_EQ(s.exitCode, 0u);
  EXPECT_EQ(s.specific, 0u);
  int st = 0;
  waitpid(host_, &st, 0);
  host_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string log = ReadText(data + "/logs/supervisor.log");
  EXPECT_THAT(log, HasSubstr("msg=\"service stop requested\" control=stop"));
  // Only the first request is logged as a stop; the shutdown that came during it leaves no trace.
  EXPECT_EQ(log.find("control=shutdown"), std::string::npos);
  EXPECT_THAT(log, HasSubstr("class=requested"));
}

TEST_F(ControlHandler, RunThatCannotOpenStopsWithCodeOne) {
  using namespace vrx::service;
  // A plain file stands where the data directory should be, so the host cannot open it.
  std::ofstream(dir_ + "/file") << "not a folder";
  start(dir_ + "/file");
  EXPECT_EQ(next().state, serviceState::startPending);
  auto s = next();
  EXPECT_EQ(s.state, serviceState::stopped);
  // This exit code says that the service's own code is in the other field, which is 1 here.
  EXPECT_EQ(s.exitCode, serviceSpecificError);
  EXPECT_EQ(s.specific, 1u);
}

}  // namespace
