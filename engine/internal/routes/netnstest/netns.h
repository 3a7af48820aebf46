// Network namespaces for tests: each test builds the networks it needs with
// ip(8) inside namespaces of its own, under names no other test uses, and
// removes them when it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::netnstest {

// Why namespaces cannot be made here (not root, no ip(8), no kernel
// support); nothing when they can.
std::optional<std::string> Unavailable();

// Runs a shell command of the test's own set-up; its output, or an error
// that carries the command and its output.
Result<std::string> Sh(const std::string& command);

class Namespace {
 public:
  // A new empty namespace with its loopback up; the stem labels it.
  static Result<std::unique_ptr<Namespace>> New(const std::string& stem);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& Name() const { return name_; }
  // Runs a shell command inside the namespace.
  Result<std::string> Run(const std::string& command) const;
  // "ip -n <name> " + args.
  Result<std::string> IP(const std::string& args) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Connects a and b with a veth pair named ifA (in a) and ifB (in b).
Result<void> Link(const Namespace& a, const std::string& ifA, const Namespace& b, const std::string& ifB);

// Moves the calling thread into ns until destroyed; threads it starts
// meanwhile stay there.
class Enter {
 public:
  explicit Enter(const Namespace& ns);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Runs fn in a child process whose effective capabilities lack
// CAP_NET_ADMIN, as an unprivileged engine would run; true when fn returned
// true there. The caller must have no other threads running.
bool WithoutNetAdmin(const std::function<bool()>& fn);

// A program started inside a namespace, ended (SIGTERM, then SIGKILL) when
// destroyed.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Namespace& ns, std::vector<std::string> argv);
  ~Process();
  pid_t Pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace vrx::netnstest
