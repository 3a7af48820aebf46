// Real DNS servers for tests: a free loopback port, one query over UDP,
// and a server process started by the test and killed at its end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/internal/dns/msg.h"

namespace vrx::dns::testserver {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline int freeUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One query over UDP to 127.0.0.1:port; empty on timeout.
inline Bytes exchange(int port, const Bytes& query, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Bytes b(4096);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  close(fd);
  b.resize(n > 0 ? n : 0);
  return b;
}

// A server process started by the test and killed at its end.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, int port) : port_(port) {
    // Everything the child needs is looked up before the fork: another
    // thread may hold the allocator's lock at that moment, so the child
    // calls nothing that allocates.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Unprivileged when started by root.
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    uid_t uid = pw ? pw->pw_uid : 0;
    gid_t gid = pw ? pw->pw_gid : 0;
    pid_ = fork();
    if (pid_ == 0) {
      if (pw) {
        setgroups(0, nullptr);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      }
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the server answers.
  bool ready() {
    Bytes q;
    EXPECT_TRUE(NewQuery(q, 1, "ready.test", TypeA, EDNSSize));
    for (int i = 0; i < 50; ++i) {
      if (!exchange(port_, q, 100ms).empty()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace vrx::dns::testserver
