// The node connection's status snapshot and its compact status line.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::client {

using namespace std::chrono_literals;

inline constexpr rt::Duration lineEvery = 60s;

// Link kinds as the status shows them.
inline constexpr uint8_t kindTCP = 1, kindTLS = 2, kindUDP = 3;

struct CarrierStatus {
  uint8_t Kind = kindTCP;
  uint16_t NodePort = 0;
  bool Suspect = false;
  bool Draining = false;
  int PLPMTU = 0;
  rt::Duration SRTT{0};
  rt::Duration Stall{0};
  uint64_t Rate = 0;  // bytes per second
  double Loss10s = 0;
  int64_t InFlight = 0;
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Hops = 0;
  uint64_t HopsFailed = 0;
  bool PathValidated = false;
  bool Probe = false;
};

struct Status {
  std::string State;
  rt::WallTime Since{};
  int Carriers = 0;
  std::string Reason;
  bool NoEgress = false;
  std::string Private = "unknown";
  uint64_t Load = 0;
  std::string Mode;
  std::string ModeReason;
  rt::WallTime ModeSince{};
  rt::WallTime NextProbe{};
  std::string Network;
  bool Racing = false;
  bool Probing = false;
  std::vector<CarrierStatus> CarrierList;
};

// The carriers in one line: "tls:443 srtt=31ms rate=10.0Mbit/s; ...".
std::string describe(const std::vector<CarrierStatus>& list);

// The status line's pacing: a check at most every lineEvery, and a line
// only when what it says changed.
class statusLiner {
 public:
  // Whether a check is due at now; when it is, the next one is lineEvery
  // away. Called with the node's mutex held.
  bool dueLocked(rt::TimePoint now);
  // Whether the line's key differs from the last one checked; remembers it.
  bool changedLocked(const std::string& key);

  // The comparison key of a line: its parts joined with NUL.
  static std::string key(std::string_view mode, std::string_view reason, std::string_view network,
                         std::string_view carriers);

 private:
  std::optional<rt::TimePoint> lineAt_;
  std::string lastLine_;
};

}  // namespace vrx::client
