// The vrx-node program as a person runs it: commands, their output and exit
// statuses, a running node reached through its control socket, its stop on
// SIGTERM, and its files after it is killed in the middle of edits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/node/config.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/node/testutil.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;
using testutil::readFile;
using testutil::TempDir;

struct ran {
  int status = -1;
  std::string out, err;
};

// Starts the program; the caller waits for it.
pid_t start(const std::vector<std::string>& args, int* outFD, int* errFD) {
  int o[2], e[2];
  if (::pipe(o) != 0 || ::pipe(e) != 0) return -1;
  pid_t pid = testutil::Spawn(VRX_NODE_BIN, args, o[1], e[1], {"NOTIFY_SOCKET"}, {}, {o[0], e[0], o[1], e[1]});
  ::close(o[1]);
  ::close(e[1]);
  *outFD = o[0];
  *errFD = e[0];
  return pid;
}

ran finish(pid_t pid, int outFD, int errFD) {
  ran r;
  pollfd fds[2] = {{outFD, POLLIN, 0}, {errFD, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // A program that hangs is ended, and its status shows it.
    if (::poll(fds, 2, 30000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, size_t(n));
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

ran run(const std::vector<std::string>& args) {
  int o, e;
  pid_t pid = start(args, &o, &e);
  return finish(pid, o, e);
}

std::string usageFirstLine() { return "usage:\n"; }

TEST(NodeCLI, UsageAndStatuses) {
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.err.starts_with(usageFirstLine()));
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"init", "-h"}}) {
    auto h = run(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with(usageFirstLine()));
  }
  auto noHost = run({"init"});
  EXPECT_EQ(noHost.status, 2);
  EXPECT_TRUE(noHost.err.starts_with("vrx-node: init: --host is required\nusage:\n")) << noHost.err;
  auto extra = run({"init", "--host", "x.example", "more"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_TRUE(extra.err.starts_with("vrx-node: init takes 0 argument(s), got 1\n")) << extra.err;
  auto unknown = run({"frobnicate"});
  EXPECT_TRUE(unknown.err.starts_with("vrx-node: unknown command \"frobnicate\"\n"));
  auto revoke = run({"devices", "revoke"});
  EXPECT_EQ(revoke.status, 2);
  EXPECT_TRUE(revoke.err.starts_with("vrx-node: devices revoke takes 1 argument(s), got 0\n")) << revoke.err;
  auto priv = run({"settings", "private", "maybe"});
  EXPECT_EQ(priv.status, 2);
  EXPECT_TRUE(priv.err.starts_with("vrx-node: settings private takes on or off\n"));
  auto ports = run({"settings", "ports"});
  EXPECT_TRUE(ports.err.starts_with(
      "vrx-node: settings ports takes one list of ports, such as tls:443,tls:8443,udp:20000-20999\n"));

  // A command's help is its own: its lines of the usage and its options.
  struct helpCase {
    std::vector<std::string> args;
    std::string has, hasNot;
  };
  for (const auto& c : {helpCase{{"run", "--help"}, "  vrx-node run [--config", "vrx-node init"},
                        helpCase{{"devices", "--help"}, "  vrx-node devices revoke <id>", "vrx-node settings"},
                        helpCase{{"devices", "list", "-h"}, "  --json", "--force"},
                        helpCase{{"settings", "ports", "x", "--help"}, "  vrx-node settings ports <ports>", "vrx-node run"}}) {
    auto h = run(c.args);
    EXPECT_EQ(h.status, 0) << c.args[0];
    EXPECT_TRUE(h.out.starts_with("usage:\n")) << h.out;
    EXPECT_NE(h.out.find(c.has), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find(c.hasNot), std::string::npos) << h.out;
  }
}

// A node never set up is told so, not a failure to lock its directory.
TEST(NodeCLI, MissingConfigurationSaysSo) {
  TempDir dir;
  const std::string cfg = dir.file("nowhere/node.json");
  for (auto args : std::vector<std::vector<std::string>>{{"run", "--config", cfg, "--control", dir.file("c.sock")},
                                                          {"link", "--config", cfg},
                                                          {"devices", "list", "--config", cfg, "--control", dir.file("c.sock")}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "vrx-node: node: no configuration at " + cfg +
                         ": create it with vrx-node init --host <public address>, or name the file with --config\n")
        << args[0];
  }
}

class NodeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = dir_.file("etc/node.json");
    sock_ = dir_.file("run/control.sock");
    // A port of its own: the running node listens on it, again after each
    // kill. It lies below the ephemeral range, so that no other test's
    // outgoing connection takes it between two runs of the node.
    uint16_t port = 0;
    for (int i = 0; i < 1000 && port == 0; i++) {
      uint16_t p = static_cast<uint16_t>(21000 + (::getpid() * 7919 + i * 104729) % 11000);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = p;
      ::close(fd);
    }
    ASSERT_NE(port, 0);
    ports_ = "tls:" + std::to_string(port) + ",udp:20000-20009";
    auto init = run({"init", "--host", "node.example", "--config", cfg_, "--ports", ports_});
    ASSERT_EQ(init.status, 0) << init.err;
    link_ = init.out;
  }
  std::vector<std::string> with(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", cfg_, "--control", sock_});
    return args;
  }
  TempDir dir_;
  std::string cfg_, sock_, link_, ports_;
};

TEST_F(NodeDir, StoppedNodeWorksOnItsFiles) {
  EXPECT_TRUE(link_.starts_with("vrx://node.example?v=1&k=")) << link_;
  auto again = run({"init", "--host", "node.example", "--config", cfg_});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vrx-node: node: the configuration file exists: " + cfg_ +
                           "; --force replaces it, and every enrolled device then needs the new link\n");
  auto link = run({"link", "--config", cfg_});
  EXPECT_EQ(link.out, link_);

  auto list = run(with({"devices", "list"}));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "enrolment open, 0/64 devices, 1 accepted secrets (the node is stopped; read from its files)\n");
  auto json = run(with({"devices", "list", "--json"}));
  EXPECT_EQ(json.out, "{\n  \"devices\": [],\n  \"locked\": false,\n  \"secrets\": 1\n}\n");

  auto lock = run(with({"devices", "lock"}));
  EXPECT_EQ(lock.out, "enrolment locked: new devices are refused\nthe node is stopped; it starts with this setting\n");
  auto rot = run(with({"rotate-secret"}));
  EXPECT_EQ(rot.status, 0);
  EXPECT_NE(rot.out, link_);
  EXPECT_NE(rot.err.find("the node is stopped; the files are changed"), std::string::npos);
  auto set = run(with({"settings", "private", "on", "--json"}));
  EXPECT_EQ(set.out, "{\"allowPrivate\":true,\"ports\":\"" + ports_ + "\"}\n");
  EXPECT_EQ(set.err, "the node is stopped; it starts with this setting\n");
  auto bad = run(with({"settings", "ports", "tcp:1,tls:1"}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vrx-node: node: invalid configuration: ports: tcp port 1 is named twice\n");
}

TEST_F(NodeDir, HostileFilesGiveClearErrors) {
  std::string before = readFile(cfg_);
  testutil::writeFile(devicesPath(cfg_), "{\"not\": \"a list\"}");
  auto list = run(with({"devices", "list"}));
  EXPECT_EQ(list.status, 1);
  EXPECT_TRUE(list.err.starts_with("vrx-node: node: invalid configuration: devices: ")) << list.err;
  auto rot = run(with({"rotate-secret"}));
  EXPECT_EQ(rot.status, 1);
  EXPECT_EQ(readFile(cfg_), before);

  testutil::writeFile(cfg_, "{\"host\": [1]}");
  auto link = run({"link", "--config", cfg_});
  EXPECT_EQ(link.status, 1);
  EXPECT_TRUE(link.err.starts_with("vrx-node: node: invalid configuration: json: cannot unmarshal")) << link.err;
  auto serve = run(with({"run"}));
  EXPECT_EQ(serve.status, 1);
  EXPECT_TRUE(serve.err.find("node: invalid configuration") != std::string::npos) << serve.err;

  // A FIFO where a file belongs, with no writer: every reader of it would
  // wait forever; each command refuses it at once instead.
  ::unlink(cfg_.c_str());
  ASSERT_EQ(::mkfifo(cfg_.c_str(), 0600), 0);
  for (auto args : {with({"run"}), std::vector<std::string>{"link", "--config", cfg_}, with({"devices", "list"})}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("config: not a regular file: " + cfg_ + " is a named pipe"), std::string::npos) << r.err;
  }
}

// Device ids are base64url, so one may begin with a dash: revoke takes such
// an id as its argument, while its options and other commands' unknown
// options still read as options.
TEST_F(NodeDir, RevokeTakesIDsThatBeginWithADash) {
  std::string key = "-AHU" + std::string(39, 'A');
  testutil::writeFile(devicesPath(cfg_), "[{\"key\":\"" + key +
                                             "\",\"name\":\"laptop\",\"first\":\"2026-01-02T03:04:05Z\","
                                             "\"last\":\"2026-01-02T03:04:05Z\",\"newest\":1,\"revoked\":false}]");
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {with({"devices", "revoke", "-nope"}), 1, "vrx-node: node: no device matches: \"-nope\"\n"},
      {with({"devices", "revoke", "--nope"}), 1, "vrx-node: node: no device matches: \"--nope\"\n"},
      {with({"devices", "revoke", "--", "-help"}), 1, "vrx-node: node: no device matches: \"-help\"\n"},
      {with({"devices", "revoke", "-AHU=x"}), 2, "vrx-node: devices revoke: flag provided but not defined: -AHU\n"},
      {with({"devices", "revoke", "-AHU", "-BBBB"}), 2, "vrx-node: devices revoke takes 1 argument(s), got 2\n"},
      {with({"devices", "list", "-AHU"}), 2, "vrx-node: devices list: flag provided but not defined: -AHU\n"},
      {{"devices", "revoke", "-help"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[2];
  }
  EXPECT_NE(run(with({"devices", "list"})).out.find("enrolled"), std::string::npos);

  // The id before the options, and the options still read.
  auto revoke = run({"devices", "revoke", "-AHU", "--config", cfg_, "--control", sock_});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_TRUE(revoke.err.starts_with("device " + key.substr(0, 8) + " revoked")) << revoke.err;
  auto list = run(with({"devices", "list"}));
  EXPECT_NE(list.out.find(key.substr(0, 8) + "  revoked"), std::string::npos) << list.out;
}

// Waits until the running node's control socket answers.
// Waits up to 30 s (a loaded machine starts a sanitizer build slowly) for
// the started node's control socket; on failure the node is ended and what
// it said is the message.
::testing::AssertionResult nodeUp(const std::string& path, pid_t node, int outFD, int errFD) {
  for (int i = 0; i < 1200; i++) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(25ms);
  }
  ::kill(node, SIGKILL);
  return ::testing::AssertionFailure() << "no control socket; the node said:\n" << finish(node, outFD, errFD).err;
}

TEST_F(NodeDir, RunningNodeAnswersAndStopsOnSIGTERM) {
  ASSERT_EQ(::chmod(cfg_.c_str(), 0640), 0);
  int o, e;
  pid_t node = start(with({"run"}), &o, &e);
  ASSERT_TRUE(nodeUp(sock_, node, o, e));

  // A second node on the same directory says at once that it waits.
  {
    int o2, e2;
    pid_t second = start(with({"run"}), &o2, &e2);
    std::string said;
    char buf[4096];
    pollfd p{e2, POLLIN, 0};
    for (auto until = std::chrono::steady_clock::now() + 30s;
         said.find("waiting for it to stop") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(e2, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, size_t(n));
    }
    ::kill(second, SIGKILL);
    finish(second, o2, e2);
    EXPECT_NE(said.find("another vrx-node holds the configuration directory; waiting for it to stop"),
              std::string::npos)
        << said;
  }

  auto list = run(with({"devices", "list"}));
  EXPECT_EQ(list.out, "enrolment open, 0/64 devices, 1 accepted secrets\n");
  auto set = run(with({"settings", "ports", "tls:8443"}));
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "the running node still serves " + ports_ + "; these ports take effect at its next start\n");
  auto rot = run(with({"rotate-secret"}));
  EXPECT_EQ(rot.status, 0);
  EXPECT_EQ(rot.err, "access secret rotated; enrolled devices receive it when they next connect\n");
  // The rotation is written before it is answered: link reads it while the
  // node runs.
  auto link = run({"link", "--config", cfg_});
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.out, rot.out);
  EXPECT_NE(link.out, link_);
  auto init = run({"init", "--host", "node.example", "--config", cfg_, "--force"});
  EXPECT_EQ(init.status, 1);
  EXPECT_TRUE(init.err.ends_with("; stop the node before init --force\n")) << init.err;

  auto t0 = std::chrono::steady_clock::now();
  ::kill(node, SIGTERM);
  auto r = finish(node, o, e);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // What the operator reads: the limits taken, the file's mode, every
  // listener with the UDP ports among them, and the stop.
  for (std::string said : {"msg=\"open files\"", "msg=\"node.json is open to its group or others",
                           "mode=-rw-r-----", "transport=udp", "ports=udp:20000-20009", "msg=stopping signal=SIGTERM",
                           "msg=stopped listeners=2 sessions=0"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  struct stat st {};
  EXPECT_NE(::stat(sock_.c_str(), &st), 0) << "the socket file goes with the node";
  EXPECT_EQ(LoadConfig(cfg_)->Ports, "tls:8443");
  EXPECT_EQ(LoadConfig(cfg_)->Secrets.size(), 2u);
}

TEST_F(NodeDir, KilledNodeLeavesWholeFiles) {
  for (int round = 0; round < 3; round++) {
    int o, e;
    pid_t node = start(with({"run"}), &o, &e);
    ASSERT_TRUE(nodeUp(sock_, node, o, e));
    std::atomic<bool> stop{false};
    std::thread editor([&] {
      for (int i = 0; !stop; i++) {
        run(with({"settings", "private", i % 2 ? "on" : "off"}));
        run(with({"rotate-secret"}));
      }
    });
    std::this_thread::sleep_for(200ms + round * 100ms);
    ::kill(node, SIGKILL);
    stop = true;
    editor.join();
    finish(node, o, e);
    auto cfg = loadConfigFile(cfg_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_TRUE(loadDeviceMap(cfg_));
    // The next start finds the directory free and the stale socket gone.
    ::unlink(sock_.c_str());
  }
  auto list = run(with({"devices", "list"}));
  EXPECT_EQ(list.status, 0) << list.err;
}

}  // namespace
}  // namespace vrx::node
