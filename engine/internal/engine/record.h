// The engine's status record as the control methods read it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/internal/client/status.h"

namespace vrx::engine {

struct CaptureStatus {
  bool Enabled = false, Active = false;
  std::string Problem;
  int64_t MTU = 0;
  uint64_t Connections = 0, Associations = 0;
};

// The status record without the geo files, which their store reports.
struct Status {
  std::string State, Reason;
  int SafeLevel = 0;
  std::string SafeReason;
  std::string ConfigSource, ConfigProblem;
  bool DeviceKeyOK = false;
  std::string DeviceKeyProblem;
  std::string InboundListen, InboundBound, InboundProblem;
  CaptureStatus Capture;
  bool Online = true;
  std::string Selection, Current;
};

// A node's status by its id, as the node list shows it.
struct NodeStatus {
  std::string ID;
  client::Status Status;
};

}  // namespace vrx::engine
