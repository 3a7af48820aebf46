// Service-manager notifications over the socket named by NOTIFY_SOCKET
// (systemd), for the programs that run as services:
// READY=1, STOPPING=1 and, when the watchdog is meant for this process,
// WATCHDOG=1.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "engine/internal/logx/logger.h"

namespace vrx::startup {

class notifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_PID.
  explicit notifier(logx::Logger& log);
  void send(std::string_view state);
  void beat() {
    if (beats_) send("WATCHDOG=1");
  }
  bool on() const { return addr_.has_value(); }

 private:
  std::optional<std::string> addr_;
  bool beats_ = false;
  logx::Logger& log_;
  std::atomic<bool> failed_{false};
};

}  // namespace vrx::startup
