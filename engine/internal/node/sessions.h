// What the registry needs of a device session and of the handshake's
// admission contract. The session itself is built by the server; the
// registry only creates, replaces, cuts and counts them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/responder.h"
#include "engine/internal/node/devices.h"

namespace vrx::node {

// The refusals of the handshake's admission contract.
using handshake::ErrDeviceLimit;
using handshake::ErrLocked;
using handshake::ErrOverloaded;
using handshake::ErrReplay;
using handshake::ErrRevoked;
using handshake::ErrSessionUnknown;

using handshake::Attachment;
using handshake::DeviceStatus;
using handshake::DeviceEnrolled;
using handshake::DeviceRevoked;
using handshake::DeviceUnknown;

// Close codes the registry ends sessions with.
inline constexpr uint64_t CodeShutdown = 13;
inline constexpr uint64_t CodeReplaced = 14;
inline constexpr uint64_t CodeRevoked = 15;

// A running device session, as the registry drives it.
class liveSession {
 public:
  virtual ~liveSession() = default;
  // Ends the session, sending CLOSE with code and reason on its carriers.
  virtual void Shutdown(uint64_t code, std::string reason) = 0;
  // Carriers attached now.
  virtual int64_t Carriers() = 0;
  // The session has ended (its error is set).
  virtual bool Ended() = 0;
  // Drains one carrier so the device reconnects it (and learns a new
  // access secret on the way).
  virtual void DrainOne() = 0;
  // Completes when the session has finished.
  virtual boost::asio::awaitable<void> Wait() = 0;
  // Asks the device to stop opening streams, with the reason's code.
  virtual void Goaway(uint64_t code) {}
};

class dialSlots;
class flowTable;

inline constexpr size_t maxDialsPerSession = 256;

struct nodeSession {
  handshake::SessionID id{};
  DeviceKey device{};
  uint64_t created = 0;  // the handshake timestamp that made it
  std::shared_ptr<liveSession> sess;
  uint64_t carriers = 1;  // the creating carrier is number 0
  // Set by the server when it builds the session.
  std::shared_ptr<dialSlots> dials;
  std::shared_ptr<flowTable> flows;
};

}  // namespace vrx::node
