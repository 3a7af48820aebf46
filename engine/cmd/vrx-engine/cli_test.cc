// vrx-engine as a person and a supervisor run it: the usage and exit
// statuses, the offline commands, a running engine's lock, stop and control
// socket, the two supervision pipes; and in process, against a fake engine,
// how the run ends and how long the shutdown may take.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/cmd/vrx-engine/program.h"
#include "engine/internal/engine/lock.h"
#include "engine/internal/link/link.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/rt/loops.h"

// POSIX leaves this declaration to the program; proc copies the variables for the engine it
// starts.
extern char** environ;

namespace vrx::enginecmd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One temporary folder, removed with all its content at the end. data() and sock() only name paths
// in it; whoever uses them must create them.
struct scratch {
  fs::path root;
  scratch() {
    char tmpl[] = "/tmp/vrx-enginecli-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    root = ::mkdtemp(tmpl);
  }
  ~scratch() { fs::remove_all(root); }
  std::string data() const { return (root / "data").string(); }
  std::string sock() const { return (root / "run" / "ctl.sock").string(); }
};

// A running vrx-engine with pipes on its three standard streams.
struct proc {
  // Above 0 while the process may still need to be killed and reaped; finish sets it back to -1 so
  // that the destructor leaves it alone.
  pid_t pid = -1;
  // This side's pipe ends: in is written, out and err are read. A negative value is not closed.
  int in = -1, out = -1, err = -1;
  Clock::time_point started = Clock::now();

  proc(const scratch& s, const std::vector<std::string>& args) {
    int p[3][2];
    // Close-on-exec keeps the six original descriptors out of the child, while the copies made by
    // dup2 survive. Otherwise the engine would hold a write end of its own standard input and
    // would not see it end.
    for (auto& q : p) EXPECT_EQ(::pipe2(q, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0][0], 0);
    posix_spawn_file_actions_adddup2(&fa, p[1][1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[2][1], 2);
    std::vector<std::string> store{VRX_ENGINE_BIN};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into store, so it must be complete by now: adding a string later could
    // move the others.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The key path lies in the scratch folder, so runs within one test share it. An inherited
    // setting, recognized by its first 16 characters, is dropped below so that the name does not
    // occur twice.
    std::vector<std::string> envStore{"VRX_MACHINE_KEY=" + (s.root / "machine.key").string()};
    for (char** e = environ; *e; e++)
      if (std::string_view(*e).substr(0, 16) != "VRX_MACHINE_KEY=") envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, VRX_ENGINE_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0][0]);
    ::close(p[1][1]);
    ::close(p[2][1]);
    in = p[0][1];
    // The child's ends are closed above. If this process kept a write end of out or err, reading
    // to the end would not finish even after the engine had exited.
    out = p[1][0];
    err = p[2][0];
  }
  // A test that leaves early still has its engine killed, and the wait keeps it from remaining as
  // a zombie.
  ~proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }
  // The engine sees the end of its input. Setting in to -1 keeps finish and the destructor from
  // closing a descriptor number that may be in use again.
  void closeIn() {
    ::close(in);
    in = -1;
  }
  // The text must go out in a single write, which holds for the short texts sent here.
  void send(std::string_view text) { ASSERT_EQ(::write(in, text.data(), text.size()), ssize_t(text.size())); }
  // One line of standard output, or empty after limit.
  std::string line(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string l;
    char c;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      // Waiting in steps of 100 ms lets the loop notice the limit even when the engine prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      // Reading single bytes takes nothing past the line feed, so the next call finds its line
      // whole.
      if (::read(out, &c, 1) != 1) break;
      // A complete line keeps its line feed, which tells it from a partial one returned at the
      // limit or at the end of the stream.
      if (c == '\n') return l + "\n";
      l.push_back(c);
    }
    return l;
  }
  // The exit status and all of standard error; -1 when it did not end.
  std::pair<int, std::string> finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Closing the input first matters to a supervised engine, which stops when its command pipe
    // ends.
    if (in >= 0) closeIn();
    std::string text;
    char buf[4096];
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(err, buf, sizeof buf);
      // The read gives 0 once no process holds the write end, normally when the engine has exited.
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    int status = 0;
    while (Clock::now() < until && ::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid, &status, WNOHANG) == 0 && !WIFEXITED(status)) return {-1, text};
    pid = -1;
    // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
  }
};

// One complete run: input sent, stdin closed, end awaited. Standard output is read only
// afterwards, so it has to fit in the pipe's buffer; a program that filled the pipe would block
// until the limit. The text is appended to out, which callers therefore clear between runs.
std::pair<int, std::string> runOnce(const scratch& s, const std::vector<std::string>& args, std::string input = "",
                                    std::string* out = nullptr) {
  proc p(s, args);
  if (!input.empty()) p.send(input);
  p.closeIn();
  auto r = p.finish();
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.out, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  }
  return r;
}

// Waits until the control socket accepts connections: its file appears at
// bind, a moment before the program listens on it.
bool waitFor(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (localsock::Answers(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A file that cannot be opened gives an empty text and no failure, so a check that a phrase is
// absent needs another that one is present.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a valid link from a seed alone. The same seed gives the same node key, which lets a test
// add one node twice; different seeds stand for different nodes.
std::string sampleLink(uint8_t seed, std::string host = "node.example.org") {
  link::Link l;
  l.Host = std::move(host);
  // Seed 1 gives the bytes 1 to 32; the cast wraps larger sums into a byte.
  for (size_t i = 0; i < 32; ++i) l.NodeKey[i] = static_cast<uint8_t>(seed + i);
  std::array<uint8_t, 32> k{};
  // The secret differs from the key bytes but still follows from the seed: 1 gives 32 bytes of
  // 0x5b.
  k.fill(static_cast<uint8_t>(seed ^ 0x5a));
  l.Secret = secret::KeyFromArray(k);
  l.Transports = {{link::TLS, 443, 0}};
  l.Pin.fill(static_cast<uint8_t>(seed + 0x40));
  auto text = l.Encode();
  // The streamed part is evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Tests of the real program, each with its own scratch folder and therefore its own data
// directory, machine key and socket.
class EngineCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the engine's data directory and control socket need root";
  }
  scratch s;
};

TEST_F(EngineCLI, UsageAndRefusals) {
  // The link leads to an existing folder, so the refusal expected below is due to the link itself.
  fs::create_directory_symlink("/tmp", s.root / "linked");
  const std::string usage = usageText;
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error, or its last line when it starts with "..."
  };
  const row rows[] = {
      {{}, 1, usage},
      {{"start"}, 1, usage},
      {{"run", "extra", "--data", s.data()}, 1, "vrx-engine: run takes no argument \"extra\"\n"},
      {{"run", "--safe=maybe"}, 1,
       "...vrx-engine: invalid boolean value \"maybe\" for -safe: want --safe (last-known-good) or --safe=defaults "
       "(built-in defaults)\n"},
      {{"run", "--supervised", "--data", (s.root / "linked").string(), "--pipe", s.sock()}, 1,
       "vrx-engine: data directory not secured: datadir: the data directory is a symbolic link: " +
           (s.root / "linked").string() + "\n"},
      {{"add-node", "--data", s.data(), sampleLink(1)}, 1,
       "vrx-engine: add-node reads the link from stdin, so that it stays out of the shell history\n"},
      {{"nodes", "--data", s.data()}, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto [status, err] = runOnce(s, r.args);
    EXPECT_EQ(status, r.status);
    if (r.err.starts_with("...")) {
      EXPECT_TRUE(err.ends_with(r.err.substr(3))) << err;
      // For a bad option the usage text comes before the error line, so the end and the option
      // list are checked separately.
      EXPECT_NE(err.find("options of run:\n  --data <dir>\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, r.err);
    }
  }
  // is_empty throws when the path is missing, so this also proves that the folder was made.
  EXPECT_TRUE(fs::is_empty(s.root / "data")) << "nodes makes the directory and nothing in it";
}

TEST_F(EngineCLI, AddNodeAndNodes) {
  std::string out;
  // A piped link without a line end; a new directory gets the defaults and n1.
  auto [status, err] = runOnce(s, {"add-node", "--data", s.data()}, sampleLink(1), &out);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(out, "added node n1 (node.example.org)\n");
  out.clear();
  // Blanks around the link and a Windows line end are trimmed.
  std::tie(status, err) =
      runOnce(s, {"add-node", "--data", s.data(), "--id=n7"}, " " + sampleLink(2, "10.0.0.7") + "\r\n", &out);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(out, "added node n7 (10.0.0.7)\n");
  out.clear();
  std::tie(status, err) = runOnce(s, {"add-node", "--data", s.data()}, sampleLink(3, "10.0.0.8"), &out);
  ASSERT_EQ(status, 0) << err;
  // The new id follows the highest number in use, not the count of nodes: after n1 and n7 comes
  // n8.
  EXPECT_EQ(out, "added node n8 (10.0.0.8)\n");

  // The same node again: refused, and engine.json stays as it was.
  std::string before = readAll(fs::path(s.data()) / "engine.json");
  out.clear();
  std::tie(status, err) = runOnce(s, {"add-node", "--data", s.data()}, sampleLink(1), &out);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(err.starts_with("vrx-engine: ")) << err;
  // The comparison covers the whole text, so even a rewrite with the same nodes in another layout
  // would fail.
  EXPECT_EQ(readAll(fs::path(s.data()) / "engine.json"), before);

  out.clear();
  std::tie(status, err) = runOnce(s, {"nodes", "--data", s.data()}, "", &out);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(out,
            "n1\tnode.example.org\ttls:443\tenabled=true\t\n"
            "n7\t10.0.0.7\ttls:443\tenabled=true\t\n"
            "n8\t10.0.0.8\ttls:443\tenabled=true\t\n");
}

// A connection to the control socket; frames are 4 bytes of length, then
// JSON. Reads give up after 10 s.
struct controlConn {
  int fd = -1;
  // A failed connect leaves fd at -1 and does not fail the test here. send then has no effect and
  // next gives an empty text, which fails the caller's own check.
  explicit controlConn(const std::string& sock) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~controlConn() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view body) {
    // The length goes out in network order: a body of 32 bytes is preceded by 00 00 00 20.
    uint32_t n = htonl(uint32_t(body.size()));
    std::string frame(reinterpret_cast<char*>(&n), 4);
    frame += body;
    (void)!::write(fd, frame.data(), frame.size());
  }
  // The next frame's JSON; empty on an error or the end.
  std::string next() {
    // want is the total size of in, header included, so the second call continues where the first
    // stopped.
    auto fill = [this](size_t want) {
      char buf[4096];
      while (in.size() < want) {
        // Asking for no more than is missing leaves a following frame in the socket; anything read
        // beyond this one would be lost when next clears in.
        ssize_t got = ::read(fd, buf, std::min(sizeof buf, want - in.size()));
        if (got <= 0) return false;
        in.append(buf, size_t(got));
      }
      return true;
    };
    in.clear();
    if (fd < 0 || !fill(4)) return "";
    if (!fill(4 + ntohl(*reinterpret_cast<const uint32_t*>(in.data())))) return "";
    return in.substr(4);
  }
  std::string in;
};

// Each call opens its own connection and closes it after one answer. An empty result means that
// connecting or reading failed.
std::string call(const std::string& sock, std::string_view body) {
  controlConn c(sock);
  c.send(body);
  return c.next();
}

TEST_F(EngineCLI, StandaloneServesUntilSIGTERM) {
  proc e(s, {"run", "--data", s.data(), "--pipe", s.sock()});
  ASSERT_TRUE(waitFor(s.sock()));
  auto info = call(s.sock(), R"({"id":7,"method":"engine.info"})");
  // The search needs the two members side by side and in this order, without blanks.
  EXPECT_NE(info.find("\"version\":\"0.0.2\",\"protocol\":1"), std::string::npos) << info;
  EXPECT_NE(info.find("\"pipe\":\"" + s.sock() + "\""), std::string::npos) << info;
  EXPECT_NE(call(s.sock(), R"({"id":8,"method":"engine.retry"})").find("NOT_SUPERVISED"), std::string::npos);
  // The program serves the engine's whole method table.
  const std::pair<std::string_view, std::string_view> answers[] = {
      {R"({"id":9,"method":"status.get"})", R"("state":")"},
      {R"({"id":10,"method":"settings.get"})", R"("log.level":")"},
  };
  for (const auto& [req, want] : answers) EXPECT_NE(call(s.sock(), req).find(want), std::string::npos) << req;
  // A subscriber gets the status at once.
  controlConn sub(s.sock());
  sub.send(R"({"id":11,"method":"events.subscribe","params":{"topics":["status"]}})");
  std::string event;
  // The answer to the subscription may come before the event, so up to three frames are looked at.
  for (int i = 0; i < 3 && !event.starts_with(R"({"event":"status")"); i++) event = sub.next();
  EXPECT_TRUE(event.starts_with(R"({"event":"status","data":{"state":")")) << event;

  // add-node refuses at once while an engine holds the directory: waiting
  // for the lock, as run does, would take the lock's whole wait on top of
  // the program's start, which alone takes seconds on a loaded machine.
  auto t0 = Clock::now();
  auto [status, err] = runOnce(s, {"add-node", "--data", s.data()}, sampleLink(1));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "vrx-engine: an engine is running on " + s.data() +
                     "; stop it first, or it would overwrite the added node\n");
  EXPECT_LT(Clock::now() - t0, engine::lockWait);

  ::kill(e.pid, SIGTERM);
  auto [code, text] = e.finish();
  // Status 0 shows that the program handled the signal; had SIGTERM ended it directly, finish
  // would give 128 + 15 = 143.
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("stopping"), std::string::npos) << text;
  // A clean stop takes the socket's file away.
  EXPECT_FALSE(fs::exists(s.sock()));
  // The console copy went to the log file as well.
  EXPECT_NE(readAll(fs::path(s.data()) / "logs" / "engine.log").find("stopping"), std::string::npos);
}

TEST_F(EngineCLI, SupervisedPipes) {
  fs::create_directory(s.data());
  std::ofstream(fs::path(s.data()) / "engine.json") << "{}";
  // Any owner other than root makes the file foreign to an engine that runs as root.
  ASSERT_EQ(::chown((fs::path(s.data()) / "engine.json").c_str(), 65534, 65534), 0);

  proc e(s, {"run", "--supervised", "--data", s.data(), "--pipe", s.sock()});
  ASSERT_TRUE(waitFor(s.sock()));
  // The user's engine.json was moved aside before anything read it.
  EXPECT_FALSE(fs::exists(fs::path(s.data()) / "engine.json"));

  // A second engine on the directory waits for the lock, then gives up.
  auto second = std::async(std::launch::async, [&] {
    auto t0 = Clock::now();
    // Its own socket path leaves the data directory as the one thing the two engines compete for.
    // The run has a thread of its own because the heartbeats are read and timed meanwhile.
    auto r = runOnce(s, {"run", "--data", s.data(), "--pipe", (s.root / "other.sock").string()});
    return std::make_tuple(r.first, r.second, Clock::now() - t0);
  });

  // Heartbeats begin once the watchdog's first round is clean, then come
  // about once a second, numbered from 1.
  EXPECT_EQ(e.line(), "hb 1\n");
  // The clock starts after the first heartbeat, so pace spans two intervals, about 2 s; the bounds
  // leave room for a loaded machine.
  auto t1 = Clock::now();
  EXPECT_EQ(e.line(), "hb 2\n");
  EXPECT_EQ(e.line(), "hb 3\n");
  auto pace = Clock::now() - t1;
  EXPECT_GT(pace, 1500ms);
  EXPECT_LT(pace, 4000ms);

  auto [status, err, took] = second.get();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "vrx-engine: engine: another engine is using the data directory: " + s.data() + "\n");
  // The time includes the program's start, so only a lower bound can show that it waited for the
  // lock.
  EXPECT_GE(took, 4500ms);

  // Commands must match exactly: the leading blank and the capitals make the first two lines
  // unknown, and the 100 letters are too long. Only the last line stops the engine, its carriage
  // return being ignored.
  e.send(" stop\nSTOP\n" + std::string(100, 'x') + "\nstop\r\n");
  auto [code, text] = e.finish();
  EXPECT_EQ(code, 0) << text;
  auto log = readAll(fs::path(s.data()) / "logs" / "engine.log");
  for (auto want : {"data directory: foreign entries moved aside", "command=\" stop\"", "command=STOP",
                    "overlong line on the command pipe ignored", "stop requested on the command pipe", "stopping"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

TEST_F(EngineCLI, SupervisedEndOfCommandPipeStops) {
  proc e(s, {"run", "--supervised", "--data", s.data(), "--pipe", s.sock()});
  ASSERT_TRUE(waitFor(s.sock()));
  e.send("stop");  // no line feed: not a command; the end stops it anyway
  // finish closes the pipe, and that end is what stops the engine here.
  auto [code, text] = e.finish();
  EXPECT_EQ(code, 0) << text;
  auto log = readAll(fs::path(s.data()) / "logs" / "engine.log");
  EXPECT_NE(log.find("command pipe closed; stopping"), std::string::npos) << log;
  // Shows that the unfinished "stop" was not taken as a command.
  EXPECT_EQ(log.find("stop requested"), std::string::npos) << log;
}

// In process: supervise and the shutdown against a fake engine on a fake
// clock.
class Lifecycle : public ::testing::Test {
 protected:
  // Replaces the process's outside effects: time moves only through Advance, error lines are
  // collected, and exit records its status while the test goes on. All members exist before this
  // body runs, so loops can be used although it is declared last.
  Lifecycle() {
    p.ex = loops.At(0).get_executor();
    p.clock = &clock;
    p.errLine = [this](std::string_view l) {
      std::lock_guard lock(mu);
      errLines.emplace_back(l);
    };
    p.exit = [this](int status) { exited = status; };
    installHandlers(log);
  }
  ~Lifecycle() override {
    // The fake engine ends once its ten seconds have passed.
    clock.Advance(20s);
    // Tasks in the group may still use the members, so they must end first. The clock moves before
    // this wait because a task asleep on it would otherwise not wake.
    g.WaitBlocking();
    // The handlers refer to this test's log and are not members, so they are cleared before the
    // fixture goes.
    safe::SetPanicHandler({});
    safe::SetFatalHandler({});
  }
  // Runs supervise on a loop and blocks the calling thread until it gives the exit status. The two
  // idle tasks end only with their context, so they have no part in the outcome.
  int Supervise(RunFunc engine, rt::Context stop) {
    TaskFunc idle = [](rt::Context ctx) -> asio::awaitable<void> { co_await ctx.Done(); };
    return asio::co_spawn(p.ex, supervise(stop, g, engine, idle, idle, *log), asio::use_future).get();
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : log->Records()) out.push_back(r.msg);
    return out;
  }

  rt::FakeClock clock;
  process p;
  safe::Group g{"test"};
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  // Guards errLines, which the loop's threads may write while the test reads it.
  std::mutex mu;
  std::vector<std::string> errLines;
  // -1 means that exit was not called. It is atomic because the call can come from another thread.
  std::atomic<int> exited{-1};
  // Last, so that its threads are gone before anything they may touch.
  rt::Loops loops{2, 1};
};

asio::awaitable<Result<void>> endsWith(Error err) {
  if (err) co_return err;
  co_return Result<void>{};
}
asio::awaitable<Result<void>> crashes() {
  throw std::runtime_error("engine broke");
  // Not reached, but a co_return makes this function a coroutine. Without it the exception would
  // leave the plain call, before there was any task to await.
  co_return Result<void>{};
}

TEST_F(Lifecycle, TheEnginesEndDecidesTheStatus) {
  struct row {
    const char* name;
    RunFunc engine;
    int status;
    std::vector<std::string> messages;
  };
  const row rows[] = {
      {"clean end", [](rt::Context) { return endsWith({}); }, 0, {}},
      {"error", [](rt::Context) { return endsWith(errs::New("broken")); }, 1, {"engine stopped"}},
      {"crash", [](rt::Context) { return crashes(); }, 2, {"goroutine panicked", "engine stopped by a panic; exiting"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets an empty log, and the handlers are installed again because they still refer to
    // the previous one.
    log = std::make_shared<logx::CaptureLogger>();
    installHandlers(log);
    auto [stop, cancel] = rt::WithCancel(rt::Background());
    EXPECT_EQ(Supervise(r.engine, stop), r.status);
    cancel();
    // The idle tasks end after the cancel; waiting for them makes the list of messages final
    // before it is compared.
    g.WaitBlocking();
    EXPECT_EQ(Messages(), r.messages);
    if (r.status == 2) {
      EXPECT_EQ(log->Find("goroutine panicked")[0].Get("goroutine"), "engine");
    }
  }
}

// An engine that needs ten more seconds of the fake clock after it is told to stop, longer than
// the shutdown allows.
asio::awaitable<Result<void>> slowToStop(rt::Context ctx, rt::Clock* clock) {
  co_await ctx.Done();
  co_await clock->Sleep(10s);
  co_return Result<void>{};
}

TEST_F(Lifecycle, AStopThatHangsIsCutShort) {
  auto [stop, cancel] = rt::WithCancel(rt::Background());
  rt::Clock* c = &clock;
  // The lambda only calls a coroutine that keeps its own copies of the arguments. If it were a
  // coroutine itself, its capture would have to outlive the run.
  RunFunc engine = [c](rt::Context ctx) { return slowToStop(ctx, c); };
  auto status = std::async(std::launch::async, [&] { return Supervise(engine, stop); });
  cancel();
  // "stopping" at once, without waiting for the engine.
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  // A requested stop counts as success even though the engine is still running in the group.
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"stopping"});

  // Both the forced exit and the shutdown get this absolute time, so it does not matter how late
  // their threads start.
  rt::TimePoint deadline = clock.Now() + shutdownDeadline;
  auto disarm = exitAt(p, deadline, 0);
  auto down = std::async(std::launch::async, [&] { shutdown(p, deadline, g, nullptr, *log); });
  // The shutdown gives up one second before the deadline: at 3999 ms it still waits, and one
  // millisecond later it returns. That second is left for flushing the log.
  clock.Advance(3999ms);
  EXPECT_EQ(down.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(down.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log->Count("shutdown did not finish in time; exiting"), 1u);
  // The log flushed in time: the forced exit is disarmed and never speaks.
  disarm();
  // Moves the clock from 4 s to 6 s, past the deadline at 5 s, where an armed exit would have
  // fired.
  clock.Advance(2s);
  EXPECT_EQ(exited, -1);

  // A flush still running at +5 s: the forced exit ends the process then.
  deadline = clock.Now() + shutdownDeadline;
  disarm = exitAt(p, deadline, 0);
  clock.Advance(4999ms);
  // Real time, so that an exit fired too early on another thread has a chance to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exited, -1);
  clock.Advance(1ms);
  // The exit runs on another thread, so it is polled for up to 500 * 10 ms = 5 s of real time.
  for (int i = 0; i < 500 && exited == -1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exited, 0);
  std::lock_guard lock(mu);
  // Exactly one line: the exit disarmed earlier added none.
  EXPECT_EQ(errLines, std::vector<std::string>{"vrx-engine: the shutdown deadline passed; exiting"});
  disarm();
}

TEST(RunFlags, Levels) {
  struct row {
    std::vector<std::string> args;
    int level;
    std::string reason;
  };
  // Covers one or two dashes, a reason given by the caller in place of the built-in one, and a
  // repeated option, where the last value wins: --safe followed by --safe=false gives level 0.
  const row rows[] = {
      {{}, 0, ""},
      {{"--safe"}, 1, "started on the last-known-good configuration (--safe)"},
      {{"-safe=defaults"}, 2, "started on built-in defaults with the tunnel off (--safe=defaults)"},
      {{"--safe=defaults", "--safe-reason", "engine crashed 3 times"}, 2, "engine crashed 3 times"},
      {{"--safe", "--safe=false"}, 0, ""},
  };
  for (const auto& r : rows) {
    std::ostringstream err;
    auto f = parseRunFlags(r.args, err);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->level, r.level);
    EXPECT_EQ(safeReason(*f), r.reason);
    // Without --supervised the socket is not published.
    EXPECT_FALSE(f->publishes());
  }
  std::ostringstream err;
  auto f = parseRunFlags({"--supervised"}, err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "/var/lib/vrx");
  EXPECT_TRUE(f->publishes());
  f = parseRunFlags({"--supervised", "--pipe=/run/x"}, err);
  ASSERT_TRUE(f);
  // A pipe named by the caller turns publishing off even under supervision.
  EXPECT_FALSE(f->publishes());

  EXPECT_EQ(parseLevel("DEBUG"), logx::Level::Debug);
  // An offset is added to the named level: warn is 4, so warn+2 is 6, and error is 8, so Error-1
  // is 7. Letter case does not matter.
  EXPECT_EQ(parseLevel("warn+2"), logx::Level(6));
  EXPECT_EQ(parseLevel("Error-1"), logx::Level(7));
  EXPECT_EQ(parseLevel("verbose"), std::nullopt);
  // A sign without a number makes the whole text invalid; it does not fall back to info.
  EXPECT_EQ(parseLevel("info+"), std::nullopt);
}

}  // namespace
}  // namespace vrx::enginecmd
