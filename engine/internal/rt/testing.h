// Helpers for tests that drive coroutines from a plain test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"

namespace vrx::rt::testing {

// A file's whole content; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An address from its text, for tables of test cases.
inline asio::ip::address A(const char* s) { return asio::ip::make_address(s); }

// n distinct UDP ports on addr that the system handed out and that are free
// again on return. The sockets that held them are closed here and now: a
// socket of a loop closes on that loop later, and a bind racing that close
// finds the port still in use.
inline std::vector<uint16_t> FreeUDPPorts(const asio::ip::address& addr, size_t n) {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; i++) {
    held.emplace_back(io, asio::ip::udp::endpoint(addr, 0));
    ports.push_back(held.back().local_endpoint().port());
  }
  return ports;
}

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs a on ex and blocks the calling thread for its result; fails the
// test's expectations by throwing when it does not finish within limit.
template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(TaskExecutor(std::move(ex)), std::move(a), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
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

// A TCP listener on ip:port (port 0 picks one) whose queue is full: the
// kernel drops every further SYN to it, so a dial there waits until it is
// given up on. Ok() says whether it could be made.
class FullListener {
 public:
  explicit FullListener(const char* ip, uint16_t port = 0) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(port);
    socklen_t len = sizeof addr_;
    fds_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ok_ = ::inet_pton(AF_INET, ip, &addr_.sin_addr) == 1 &&
          ::bind(fds_[0], reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 && ::listen(fds_[0], 0) == 0 &&
          ::getsockname(fds_[0], reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
    if (!ok_) return;
    for (int i = 0; i < 3; i++) {
      fds_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(fds_.back(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    }
    // The queue fills as the handshakes above complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullListener() {
    for (int fd : fds_) ::close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool Ok() const { return ok_; }
  uint16_t Port() const { return ntohs(addr_.sin_port); }

 private:
  sockaddr_in addr_{};
  std::vector<int> fds_;
  bool ok_ = false;
};

}  // namespace vrx::rt::testing
