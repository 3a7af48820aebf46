// The service manager as the service host sees it: a client for the
// commands of a root console (register, configure, start, stop, query,
// delete), and the link a service process gets from the manager at its
// start (status reports out, controls in). On these machines the manager
// is a small daemon on a local socket that keeps the semantics the host
// relies on: states with wait hints and checkpoints, recovery actions,
// preshutdown, the usual error numbers, and a per-service access list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/winacl/acl.h"

namespace vrx::service {

// The manager's error numbers; they compare equal to std::error_code values
// of ManagerCategory().
enum class managerErrno : int {
  accessDenied = 5,
  invalidControl = 1052,
  alreadyRunning = 1056,
  doesNotExist = 1060,
  cannotAcceptNow = 1061,
  notActive = 1062,
  markedForDelete = 1072,
  exists = 1073,
};
const std::error_category& ManagerCategory() noexcept;
std::error_code make_error_code(managerErrno e) noexcept;

enum class serviceState : int {
  stopped = 1,
  startPending = 2,
  stopPending = 3,
  running = 4,
  continuePending = 5,
  pausePending = 6,
  paused = 7,
};

// Controls, and what a running service accepts.
inline constexpr int controlStop = 1;
inline constexpr int controlInterrogate = 4;
inline constexpr int controlShutdown = 5;
inline constexpr int controlPowerEvent = 13;
inline constexpr int controlPreshutdown = 15;
inline constexpr uint32_t acceptStop = 0x1, acceptShutdown = 0x4, acceptPowerEvent = 0x40,
                          acceptPreshutdown = 0x100;

// Rights on a service object.
inline constexpr winacl::AccessMask serviceQueryConfig = 0x1, serviceChangeConfig = 0x2,
                                    serviceQueryStatus = 0x4, serviceEnumerateDependents = 0x8,
                                    serviceStart = 0x10, serviceStop = 0x20, servicePauseContinue = 0x40,
                                    serviceInterrogate = 0x80, serviceUserControl = 0x100, serviceDelete = 0x10000;

struct serviceStatus {
  serviceState state = serviceState::stopped;
  uint32_t accepts = 0;
  uint32_t exitCode = 0;      // the system's exit code; 1066 when specific holds the service's own
  uint32_t specific = 0;      // the service-specific exit code
  uint32_t checkpoint = 0;
  uint32_t waitHint = 0;      // milliseconds
};
inline constexpr uint32_t serviceSpecificError = 1066;

struct serviceConfig {
  std::string binary;   // quoted path
  std::string display;
  int startType = 2;    // automatic
  std::string account = "LocalSystem";
};

struct recovery {
  std::vector<std::chrono::milliseconds> restarts;  // after the first, second and later failures
  std::chrono::seconds reset{0};                    // failure-free time after which counting starts again
};

// Where the manager listens: $VRX_SERVICE_MANAGER, else this.
inline constexpr const char* defaultManagerSocket = "/run/vrx/service-manager.sock";
std::string managerSocket();

// One connection to the manager. Every call is one request and its answer.
class manager {
 public:
  static Result<manager> connect(const std::string& path = managerSocket());
  manager(manager&&) noexcept;
  manager& operator=(manager&&) noexcept;
  ~manager();

  Error create(const std::string& name, const serviceConfig& c);
  Error configure(const std::string& name, const serviceConfig& c);
  Error setRecovery(const std::string& name, const recovery& r);
  // Recovery also after a stop with a non-zero exit code, not only after the
  // process died.
  Error setFailureFlag(const std::string& name, bool on);
  Error setPreshutdown(const std::string& name, std::chrono::milliseconds timeout);
  Error setSecurity(const std::string& name, const winacl::Acl& dacl);
  Error start(const std::string& name);
  Error control(const std::string& name, int code, uint32_t eventType = 0);
  Result<serviceStatus> query(const std::string& name);
  Error remove(const std::string& name);

 private:
  explicit manager(int fd) : fd_(fd) {}
  Result<std::string> call(const std::string& request);
  // A request whose answer carries nothing but its error.
  Error send(const std::string& request);
  int fd_ = -1;
  std::string buffered_;
};

// The service process's end: given by the manager as an inherited socket
// named by $VRX_SERVICE_CONTROL.
inline constexpr const char* serviceControlEnv = "VRX_SERVICE_CONTROL";
// The inherited descriptor when this process runs as a service; none when
// it was started otherwise; an error when the variable names no socket.
Result<std::optional<int>> serviceControlFd();

struct controlRequest {
  int code = 0;
  uint32_t eventType = 0;
  serviceStatus status;  // for interrogate: the status the manager holds
};

// Status reports and controls as lines on the service's control socket.
std::string statusLine(const serviceStatus& s);
Result<serviceStatus> parseStatusLine(std::string_view line);
std::string controlLine(const controlRequest& c);
Result<controlRequest> parseControl(std::string_view line);

}  // namespace vrx::service

template <>
struct std::is_error_code_enum<vrx::service::managerErrno> : std::true_type {};
