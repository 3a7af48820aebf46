/*
 * Builds network namespaces, wires them together and runs commands or programs inside them. Most
 * steps go through Sh, which hands ip(8) commands to a shell and turns a non-zero status into an
 * error with the output. Enter instead moves the calling thread with setns, and Process forks a
 * child that execs ip. Cleanup hangs on destructors, so a Namespace should outlive the Enter and
 * Process objects made from it.
 */
#include "engine/internal/routes/netnstest/netns.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::netnstest {

namespace {

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens: a'b becomes 'a'\''b'.
std::string quoteShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Result<std::string> Sh(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return errs::New("netnstest: popen failed");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  // The status is the raw wait status, not the exit code: a command that exits with 1 is reported
  // as 256.
  if (status != 0) return errs::New(gofmt::Sprintf("netnstest: %s: status %d: %s", command, status, out));
  return out;
}

std::optional<std::string> Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0) {
    return "ip(8) is not installed";
  }
  // Only a real attempt shows whether the kernel permits this; the probe namespace is deleted
  // again when probe goes out of scope.
  auto probe = Namespace::New("probe");
  if (!probe) return "cannot create a network namespace: " + probe.error().Message();
  return std::nullopt;
}

Result<std::unique_ptr<Namespace>> Namespace::New(const std::string& stem) {
  static std::atomic<int> counter{0};
  // The pid separates concurrent test processes, and the counter separates namespaces that share a
  // stem within one process.
  std::string name = gofmt::Sprintf("vrx-%s-%d-%d", stem, ::getpid(), counter.fetch_add(1));
  if (auto r = Sh("ip netns add " + name); !r) return r.error();
  // Ownership starts right after the add, so a failure to raise the loopback still deletes the
  // namespace through the destructor.
  std::unique_ptr<Namespace> ns(new Namespace(name));
  if (auto r = ns->IP("link set lo up"); !r) return r.error();
  return ns;
}

Namespace::~Namespace() { (void)Sh("ip netns del " + name_); }

Result<std::string> Namespace::Run(const std::string& command) const {
  return Sh("ip netns exec " + name_ + " sh -c " + quoteShell(command));
}

Result<std::string> Namespace::IP(const std::string& args) const { return Sh("ip -n " + name_ + " " + args); }

Result<void> Link(const Namespace& a, const std::string& ifA, const Namespace& b, const std::string& ifB) {
  auto r = a.IP("link add " + ifA + " type veth peer name " + ifB + " netns " + b.Name());
  if (!r) return r.error();
  if (auto u = a.IP("link set " + ifA + " up"); !u) return u.error();
  if (auto u = b.IP("link set " + ifB + " up"); !u) return u.error();
  return {};
}

Enter::Enter(const Namespace& ns) {
  // Must be opened before setns, while the thread is still in its old namespace. setns moves one
  // thread only, hence thread-self, and the object must be destroyed on the thread that made it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

Enter::~Enter() {
  if (home_ < 0) return;
  if (ok_) (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

Result<std::unique_ptr<Process>> Process::Start(const Namespace& ns, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns.Name()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer into full, which must not change until the exec.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return errs::New("netnstest: fork failed");
  if (pid == 0) {
    ::execvp("ip", args.data());
    ::_exit(127);
  }
  return std::unique_ptr<Process>(new Process(pid));
}

bool WithoutNetAdmin(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(2);
    // Capabilities lie in 32-bit words: CAP_NET_ADMIN is 12, so this clears bit 12 of word 0. Only
    // the effective set changes, and only in the child.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Process::~Process() {
  ::kill(pid_, SIGTERM);
  // Allows 100 polls of 20 ms, about two seconds, before SIGKILL; the successful waitpid also
  // reaps the child.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vrx::netnstest
