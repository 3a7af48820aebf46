// The statically linked vrx-node as its container image runs it: in an
// empty root that holds the program, /etc/resolv.conf and the folder of the
// control socket, and nothing else,
// init, link and run work, and a device made from the link reaches a web
// server through the node, by address and by a name the node looks up.
// Under a flood of strangers and bulk downloads, the node holds to the
// memory limit of a control group file given to it in that root.
//
// Each test runs in a network namespace of its own, where a DNS server
// answers on 127.0.0.1:53; the node runs under "unshare -Urm" and chroot.
#include <elf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/node/testutil.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/session/session.h"
#include "tests/nodeproc.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace nodeproc;

constexpr const char* unshareBin = "/usr/bin/unshare";

// Whether the ELF file at path asks for a program interpreter (the dynamic
// loader); nullopt when it cannot be read as ELF.
std::optional<bool> needsLoader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph{};
    in.seekg(std::streamoff(eh.e_phoff + uint64_t(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return std::nullopt;
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

// A peak resident size from /proc/<pid>/status (VmHWM), in bytes.
uint64_t peakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// An empty root for the node in a network namespace with a DNS server that
// knows web.test, and a web server on 127.0.0.1 there.
class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(unshareBin, X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    // The program must start with nothing from the machine but the kernel.
    auto loader = needsLoader(VRX_NODE_BIN);
    ASSERT_TRUE(loader.has_value()) << VRX_NODE_BIN << " is not an ELF program";
    ASSERT_FALSE(*loader) << VRX_NODE_BIN << " is linked dynamically; build it with the static preset";

    auto ns = netnstest::Namespace::New("img");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // Before any thread starts: the loops' threads and every process this
    // test starts live in the namespace.
    in_ = std::make_unique<netnstest::Enter>(*ns_);
    ASSERT_TRUE(in_->ok());
    auto dns = netnstest::Process::Start(
        *ns_, {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
               "--bind-interfaces", "--listen-address=127.0.0.1", "--user=root", "--pid-file=",
               "--host-record=web.test,127.0.0.1"});
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);

    root_ = dir_.file("root");
    fs::create_directories(root_ + "/etc");
    fs::copy_file(VRX_NODE_BIN, root_ + "/vrx-node");
    fs::permissions(root_ + "/vrx-node", fs::perms(0755));
    testutil::writeFile(root_ + "/etc/resolv.conf", "nameserver 127.0.0.1\n");
    // The container gives the node a small file system of its own here for
    // its control socket; the root file system is read-only.
    fs::create_directories(root_ + "/run/vrx-node");
    fs::permissions(root_ + "/run/vrx-node", fs::perms(0700));

    loops_ = std::make_unique<rt::Loops>(3);
    web_ = std::make_unique<tcp::acceptor>(loops_->At(2), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(loops_->At(2), serveWeb(web_.get()), asio::detached);
  }

  void TearDown() override {
    node_.kill();
    if (web_) {
      boost::system::error_code ec;
      web_->close(ec);
    }
    if (loops_) loops_->Stop();
    dns_.reset();
    in_.reset();
  }

  // vrx-node with args inside the empty root, as the container runs it.
  ran inRoot(const std::vector<std::string>& args, bool wait = true) {
    std::vector<std::string> all{"-Urm", "chroot", root_, "/vrx-node"};
    all.insert(all.end(), args.begin(), args.end());
    return programAt(unshareBin, dir_.path(), all, wait);
  }

  // init for a node serving TCP on port; its link.
  std::optional<link::Link> init(uint16_t port) {
    auto r = inRoot({"init", "--host", "127.0.0.1", "--ports", "tcp:" + std::to_string(port), "--allow-private",
                     "--config", "/etc/vrx-node/node.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto l = link::Parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_TRUE(l) << r.out;
    if (r.status != 0 || !l) return std::nullopt;
    linkText_ = r.out.substr(0, r.out.find('\n'));
    return *l;
  }

  // Starts run; false when its control socket did not appear.
  bool run() {
    auto r = inRoot({"run", "--config", "/etc/vrx-node/node.json"}, false);
    node_.pid = r.status;
    nodeErr_ = r.err;
    return waitFor(root_ + "/run/vrx-node/control.sock");
  }

  std::string nodeLog() const { return testutil::readFile(nodeErr_); }
  uint16_t webPort() const { return web_->local_endpoint().port(); }

  testutil::TempDir dir_;
  std::string root_, linkText_, nodeErr_;
  std::unique_ptr<netnstest::Namespace> ns_;
  std::unique_ptr<netnstest::Enter> in_;
  std::unique_ptr<netnstest::Process> dns_;
  std::unique_ptr<rt::Loops> loops_;
  std::unique_ptr<tcp::acceptor> web_;
  running node_;
};

// A download's outcome: "" when it came whole.
std::string outcome(std::future<Result<size_t>>& f, std::chrono::seconds limit = 120s) {
  auto r = within(f, limit);
  return r ? "" : r.error().Message();
}

TEST_F(EmptyRoot, InitLinkAndRunServeADevice) {
  const uint16_t port = freePort(loops_->At(2));
  auto l = init(port);
  ASSERT_TRUE(l);
  auto again = inRoot({"link", "--config", "/etc/vrx-node/node.json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n')), linkText_);

  ASSERT_TRUE(run()) << nodeLog();
  nodeproc::device d;
  Error err = d.connect(*loops_, *l, link::TCP, port);
  ASSERT_FALSE(err) << err.Message() << "\n" << nodeLog();
  // By address, and by a name that only the namespace's DNS server knows:
  // the node's lookup in a root without name service files or libraries.
  for (const char* host : {"127.0.0.1", "web.test"}) {
    auto f = asio::co_spawn(loops_->At(1), fetch(d.sess, webPort(), 300000, host), asio::use_future);
    EXPECT_EQ(outcome(f), "") << host << "\n" << nodeLog();
  }
  // A name nobody knows fails as a lookup would, and the node goes on.
  auto unknown = asio::co_spawn(loops_->At(1), fetch(d.sess, webPort(), 10, "nowhere.test"), asio::use_future);
  EXPECT_NE(outcome(unknown), "");

  auto list = inRoot({"devices", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("1/64 devices"), std::string::npos) << list.out;

  EXPECT_EQ(node_.stop(), 0) << nodeLog();
  // Nothing in the root told the node of a memory limit.
  EXPECT_NE(nodeLog().find("source=memory"), std::string::npos) << nodeLog();
}

// The memory limit reaches the node as a container's does: /proc/self/cgroup
// names its group and the group's memory.max holds the limit. The flood
// holds up to the node's admission limits in unauthenticated connections,
// and the devices download in bulk, several streams each.
TEST_F(EmptyRoot, HoldsToTheControlGroupLimitUnderLoad) {
  constexpr uint64_t limit = uint64_t(256) << 20;
  fs::create_directories(root_ + "/proc/self");
  fs::create_directories(root_ + "/sys/fs/cgroup");
  testutil::writeFile(root_ + "/proc/self/cgroup", "0::/\n");
  testutil::writeFile(root_ + "/sys/fs/cgroup/memory.max", std::to_string(limit) + "\n");

  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "the flood needs 4,096 open files here";
  rlimit raised = own;
  raised.rlim_cur = std::min<rlim_t>(own.rlim_max, 16384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restoreLimit{own};

  const uint16_t port = freePort(loops_->At(2));
  auto l = init(port);
  ASSERT_TRUE(l);
  ASSERT_TRUE(run()) << nodeLog();
  EXPECT_NE(nodeLog().find("msg=\"memory budget\" budgetMiB=128 source=cgroup limitMiB=256 file=/sys/fs/cgroup/memory.max"),
            std::string::npos)
      << nodeLog();

  std::vector<int> strangers = flood("127.0.0.2", port, 1500);
  struct closer {
    std::vector<int>& fds;
    ~closer() {
      for (int fd : fds) ::close(fd);
    }
  } closeFlood{strangers};

  constexpr size_t devices = 24, streams = 4, size = 8 << 20;
  std::vector<nodeproc::device> ds(devices);
  for (auto& d : ds) {
    Error err = d.connect(*loops_, *l, link::TCP, port);
    ASSERT_FALSE(err) << err.Message() << "\n" << nodeLog();
  }
  std::vector<std::future<Result<size_t>>> got;
  for (auto& d : ds)
    for (size_t i = 0; i < streams; i++)
      got.push_back(asio::co_spawn(loops_->At(1), fetch(d.sess, webPort(), size, "web.test"), asio::use_future));
  size_t ok = 0;
  std::string failure;
  for (auto& f : got) {
    std::string why = outcome(f);
    if (why.empty()) {
      ok++;
    } else if (failure.empty()) {
      failure = why;
    }
  }
  const uint64_t peak = peakRSS(node_.pid);
  std::printf("node peak RSS %.1f MiB, control group limit %.1f MiB (%zu of %zu downloads of %zu MiB complete)\n",
              double(peak) / (1 << 20), double(limit) / (1 << 20), ok, got.size(), size >> 20);
  EXPECT_EQ(ok, got.size()) << failure << "\n" << nodeLog();
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, limit);
  EXPECT_EQ(node_.stop(), 0) << nodeLog();
}

}  // namespace
}  // namespace vrx::node
