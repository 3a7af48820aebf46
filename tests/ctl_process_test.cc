// The service host, the engine and vrxctl together, installed in a
// temporary folder, as a person runs them. The test runs in a mount
// namespace of its own with empty /run/vrx and /var/lib/vrx, so that the
// engine it starts publishes its socket where no other engine is.
//
// --hostile-seconds=N sends hostile frames for N seconds (default 2).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cmd/vrxctl/ctl.h"
#include "engine/internal/rt/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using vrx::rt::testing::ReadText;

// Written once by main before the tests run, and read as the length of the hostile sending loop. A
// value of 0 sends nothing, and that test then fails on its check that sent is above 0.
int hostileSeconds = 2;

// The status is in waitExit's form; -1 stands until a program has been run.
struct outcome {
  int status = -1;
  std::string out, err;
};

// Starts bin with args, its output in the files out and err, as uid when
// one is given.
pid_t start(const std::string& bin, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, std::optional<uid_t> uid = std::nullopt) {
  // Owns the strings that argv points into. It is filled before the first pointer is taken, since
  // a later growth could move the strings and leave argv dangling.
  std::vector<std::string> store{bin};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent opens the files before the fork, so a child that gives up root can still write to
  // them. O_TRUNC drops what an earlier run left, and also does so before the child exists. The
  // copies dup2 makes do not inherit O_CLOEXEC, so the program keeps just descriptors 0, 1 and 2
  // of these.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, which neither flushes the parent's copied stdio buffers nor
    // runs its exit handlers. The codes tell the failed step: 126 for the redirection, 125 for the
    // change of user, 127 for the exec.
    if (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    // The order matters: after setuid to an ordinary user the process may no longer change its
    // groups.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(o);
  ::close(e);
  ::close(in);
  // Does not wait for the program; the caller has to reap the pid with waitExit.
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGINT gives 130, SIGKILL 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Signal 0 only tests that the pid exists, which is also true of a zombie, so the state in /proc
// decides: a zombie counts as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "42 (name) S ...". The name may itself hold spaces and parentheses, so the
  // last ')' marks its end, and the state letter stands two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// An integer field of a compact JSON answer.
int64_t field(const std::string& json, const std::string& key) {
  // Matches the first such key at any depth, with no space after the colon. A missing key gives
  // -1, which is neither a pid nor a level the tests expect.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  // The 3 covers the two quotes and the colon: for "pid":42 the number starts 6 characters after
  // the match.
  return std::atoll(json.c_str() + at + key.size() + 3);
}

// Gives each test fresh mounts and a folder with its own copies of the programs. A test calls
// startHost, waits in infoOnceUp for the engine to answer, then talks to it through ctl. The
// engine is not a child of the test, which knows it just by the pid in its info.
class Together : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but TearDown still runs, so it has to cope with no host and an
    // empty dir_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and the service host";
    // This thread's own mounts; the programs it starts inherit them.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << strerror(errno);
    // Must come before the tmpfs mounts: where the root mount is shared, they would otherwise
    // spread to the rest of the system.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const char* d : {"/run/vrx", "/var/lib/vrx"}) {
      // The mount points are made on the real file system and stay there after the test. In a
      // second test the new tmpfs covers the one inherited from the first.
      fs::create_directories(d);
      ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d << ": " << strerror(errno);
    }
    // A writable array, since mkdtemp fills in the X's in place. It makes the folder with mode
    // 0700; the chmod below opens it so that vrxctl can also be run as another user.
    char tmpl[] = "/tmp/vrx-together-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    for (auto [from, name] : {std::pair{VRX_SERVICE_BIN, "vrx-service"}, std::pair{VRX_ENGINE_BIN, "vrx-engine"},
                              std::pair{VRXCTL_BIN, "vrxctl"}})
      fs::copy_file(from, dir_ + "/" + name);
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    // Also guards against a pid of -1, with which kill would signal every process it may.
    if (host_ > 0) {
      ::kill(host_, SIGTERM);
      // Reaped before the folder is removed, so that the host is not still using it.
      waitExit(host_);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void startHost() {
    host_ = start(dir_ + "/vrx-service", {"run", "--data", data_}, dir_ + "/host.out", dir_ + "/host.err");
  }

  // Blocks until vrxctl ends. Each call overwrites the same two files, so calls must not overlap;
  // a watch that runs alongside is started with files of its own.
  outcome ctl(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
    std::string out = dir_ + "/ctl.out", err = dir_ + "/ctl.err";
    pid_t pid = start(dir_ + "/vrxctl", args, out, err, uid);
    int status = waitExit(pid);
    return {status, ReadText(out), ReadText(err)};
  }

  // Polls until the engine answers info with a pid other than not.
  std::string infoOnceUp(int64_t notPID = 0, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    outcome o;
    while (std::chrono::steady_clock::now() < deadline) {
      o = ctl({"--json", "info"});
      // After a crash the new pid proves that a new engine is answering. The default of 0 matches
      // no real process, so the first answer with a pid will do.
      if (o.status == 0 && field(o.out, "pid") != notPID) return o.out;
      std::this_thread::sleep_for(100ms);
    }
    // This failure does not end the test, so callers check for the empty string themselves.
    ADD_FAILURE() << "no engine answered: " << o.err << "\nhost: " << ReadText(dir_ + "/host.err");
    return "";
  }

  std::string dir_, data_;
  pid_t host_ = -1;
};

// One run in stages, each building on the state the last one left. The variable pid follows the
// current engine through its restarts.
TEST_F(Together, ServiceEngineAndTool) {
  startHost();
  std::string info = infoOnceUp();
  ASSERT_FALSE(info.empty());
  int64_t pid = field(info, "pid");
  EXPECT_EQ(field(info, "safeLevel"), 0);
  auto status = ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("state "));
  auto text = ctl({"info"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("pid         " + std::to_string(pid) + "\n"));
  EXPECT_THAT(text.out, HasSubstr("supervised  yes\n"));

  // Three crashes in a row: the fourth engine runs the last good
  // configuration and says why.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(::kill(pid_t(pid), SIGSEGV), 0);
    // Waits for the replacement before the next kill, so that each signal hits a new engine.
    info = infoOnceUp(pid);
    ASSERT_FALSE(info.empty());
    pid = field(info, "pid");
  }
  EXPECT_EQ(field(info, "safeLevel"), 1) << info;
  status = ctl({"status"});
  EXPECT_EQ(status.status, 0);
  // The reason names each of the three crashes, by its signal and how long
  // that engine ran.
  EXPECT_THAT(status.out, ContainsRegex("safe mode   level 1: 3 exits in a row without a stable run: "
                                        "(crash \\(exit 0xC000000B\\) after [0-9.]+m?s(; |\n)){3}"))
      << status.out;

  auto retry = ctl({"retry"});
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(retry.out, "retry requested\n");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Starts from the last reading, still at level 1. A call that fails while the engine restarts
  // leaves info as it was, and the loop goes on.
  while (field(info, "safeLevel") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    auto o = ctl({"--json", "info"});
    if (o.status == 0) info = o.out;
  }
  EXPECT_EQ(field(info, "safeLevel"), 0) << info;
  // Read again, as the retry may have brought up another process, and the check after the host's
  // death needs the current one.
  pid = field(info, "pid");

  // Someone without privileges reads the status but cannot weaken the
  // settings.
  auto weaken = ctl({"settings", "set", "inbound.allowLan=true"}, 65534);
  EXPECT_EQ(weaken.status, 3) << weaken.err;
  EXPECT_THAT(weaken.err, HasSubstr("vrxctl: ELEVATION_REQUIRED: "));
  EXPECT_THAT(weaken.err, HasSubstr("\nvrxctl: this change needs an administrator: run vrxctl again from an "
                                    "elevated prompt\n"));
  // The same user gets an answer here, so the refusal above concerns the change and not access to
  // the socket.
  EXPECT_EQ(ctl({"status"}, 65534).status, 0);

  // watch: ended by Ctrl+C with 0.
  pid_t w = start(dir_ + "/vrxctl", {"watch", "status"}, dir_ + "/watch.out", dir_ + "/watch.err");
  deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for the first output, so that SIGINT does not arrive before the watch is ready for it;
  // an unhandled one would give 130.
  while (ReadText(dir_ + "/watch.out").find("== status ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_THAT(ReadText(dir_ + "/watch.out"), HasSubstr("== status "));
  ::kill(w, SIGINT);
  EXPECT_EQ(waitExit(w), 0) << ReadText(dir_ + "/watch.err");

  // The host killed outright: the engine goes with it, a watch ends with
  // 1, the data lock is free, and a new run starts over the stale socket.
  w = start(dir_ + "/vrxctl", {"watch"}, dir_ + "/watch.out", dir_ + "/watch.err");
  deadline = std::chrono::steady_clock::now() + 30s;
  // The watch must be connected before the host dies, or it would fail to connect instead of
  // losing its connection. The earlier watch's output cannot satisfy this, as start has already
  // truncated the file.
  while (ReadText(dir_ + "/watch.out").find("== ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ::kill(host_, SIGKILL);
  waitExit(host_);
  // The pid is reaped and may be reused, so TearDown must not signal it.
  host_ = -1;
  EXPECT_EQ(waitExit(w), 1);
  EXPECT_EQ(ReadText(dir_ + "/watch.err"), "vrxctl: the engine closed the connection\n");
  // waitpid works for children only, so the engine's end is polled for.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (alive(pid_t(pid)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid_t(pid)));
  // Opened without O_CREAT: the file has to be there already from the engine's run.
  int lock = ::open((data_ + "/engine.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // LOCK_NB makes a lock still held fail at once instead of blocking. The close below gives it up
  // again before the next host starts.
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
  auto dead = ctl({"status"});
  EXPECT_EQ(dead.status, 1);
  EXPECT_THAT(dead.err, HasSubstr("vrxctl: no engine is running: "));
  startHost();
  info = infoOnceUp();
  EXPECT_NE(field(info, "pid"), pid);
}

// Hostile byte streams on the engine's socket while another client reads
// the status every 100 ms: every answer comes, and the engine is the same
// process at the end.
TEST_F(Together, HostileFramesLeaveTheEngineServing) {
  startHost();
  std::string info = infoOnceUp();
  ASSERT_FALSE(info.empty());
  int64_t pid = field(info, "pid");
  auto at = info.find("\"pipe\":\"");
  ASSERT_NE(at, std::string::npos);
  // The 8 is the length of the searched text, "pipe":" with its quotes. The path ends at the next
  // quote, so it must contain no escaped characters.
  std::string pipe = info.substr(at + 8, info.find('"', at + 8) - at - 8);

  std::vector<std::string> corpus;
  for (const char* d : {"fuzz/corpus/controlsession", "fuzz/corpus/apiframes", "fuzz/corpus/apidecode"}) {
    std::error_code ec;
    // With an error code a missing folder yields no files instead of an exception. The frames
    // added below keep the corpus from being empty, which the modulo in the sending loop needs.
    for (const auto& f : fs::directory_iterator(fs::path(VRX_SOURCE_DIR) / d, ec)) corpus.push_back(ReadText(f.path()));
  }
  // Puts a four-byte length, highest byte first, before the body: 500 becomes 00 00 01 F4. The
  // length is a separate argument so that it can be made to lie.
  auto frame = [](std::string body, uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
  };
  for (std::string body : std::vector<std::string>{R"({"id":1,"method":"status.get"})", R"({"id":1,"method":"nodes.create","params":{"link":1}})",
                           R"({"id":"x","method":[]})", std::string(40, '[') + std::string(40, ']'),
                           R"({"id":1,"ID":2,"method":"engine.info"})", R"({"id":1,"method":"events.subscribe",
                           "params":{"topics":["status","stats","x"]}})"}) {
    corpus.push_back(frame(body, uint32_t(body.size())));
  }
  // Announces 4294967295 bytes and carries 2.
  corpus.push_back(frame("{}", 0xFFFFFFFF));
  // Announces 500 bytes and carries 7, so the rest of the frame is missing when the client hangs
  // up.
  corpus.push_back(frame("{\"id\":1", 500));

  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, failures{0};
  // A plain string without a lock: the poller alone writes it, and it is read after the join.
  std::string lastFailure;
  std::thread poller([&] {
    while (!done) {
      int out[2], err[2];
      if (::pipe(out) != 0 || ::pipe(err) != 0) break;
      vrx::ctl::App app = vrx::ctl::DefaultApp();
      app.io = vrx::ctl::Streams{::open("/dev/null", O_RDONLY), out[1], err[1], false};
      // Runs the tool's code inside this process. Its output is read after it returns, so it must
      // fit in the pipes' buffers. The write ends are closed first, or the reading loop would
      // never see the end.
      int st = vrx::ctl::run(app, {"--pipe", pipe, "status"});
      ::close(app.io.In);
      ::close(out[1]);
      ::close(err[1]);
      char buf[512];
      ssize_t n = ::read(err[0], buf, sizeof buf);
      while (::read(out[0], buf, sizeof buf) > 0) {
      }
      ::close(out[0]);
      ::close(err[0]);
      polls++;
      if (st != 0) {
        failures++;
        lastFailure = std::string(buf, size_t(std::max<ssize_t>(n, 0)));
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // A fixed seed repeats the same choices in each run; how many of them are used depends on the
  // time.
  std::mt19937 rng(60);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(hostileSeconds);
  int sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string bytes = corpus[rng() % corpus.size()];
    // Mutations as a fuzzer makes them: flipped bytes, cuts, repeats.
    for (int m = int(rng() % 4); m > 0 && !bytes.empty(); m--) {
      // Up to three changes to a copy of the entry: one bit flipped, a cut to a shorter length, or
      // up to 4096 leading bytes appended. A cut can leave nothing, hence the check for empty in
      // the loop, without which the modulo would divide by zero.
      switch (rng() % 3) {
        case 0: bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8)); break;
        case 1: bytes.resize(rng() % bytes.size()); break;
        default: bytes += bytes.substr(0, std::min<size_t>(bytes.size(), 4096)); break;
      }
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(a.sun_path, pipe.c_str(), sizeof a.sun_path - 1);
    // Streams that connect are the ones counted. MSG_NOSIGNAL keeps an engine that hangs up from
    // killing the test with SIGPIPE, MSG_DONTWAIT keeps a long stream from blocking, and the 20 ms
    // receive timeout bounds the wait for an answer.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // Read a little of what comes back, then hang up.
      timeval tv{0, 20000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      (void)!::recv(s, buf, sizeof buf, 0);
      sent++;
    }
    ::close(s);
  }
  done = true;
  // Must be reached once the thread has started: destroying a joinable thread ends the process, so
  // no ASSERT may return from the test in between.
  poller.join();
  std::printf("%d hostile streams sent, %d status polls\n", sent, polls.load());
  // This and the next check keep the test from passing when nothing was sent or polled.
  EXPECT_GT(sent, 0);
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(failures.load(), 0) << lastFailure;
  // An engine that crashed and was restarted could still answer; the unchanged pid rules that out.
  EXPECT_EQ(field(ctl({"--json", "info"}).out, "pid"), pid);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has taken its own flags out of argv by now. The 18 is the length of
  // "--hostile-seconds=", and text that is not a number gives 0.
  for (int i = 1; i < argc; i++)
    if (std::string_view(argv[i]).starts_with("--hostile-seconds=")) hostileSeconds = std::atoi(argv[i] + 18);
  return RUN_ALL_TESTS();
}
