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
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/node/devices.h"

namespace vrx::node {

// Refusals the handshake responder tells apart.
inline const Error ErrRevoked = errs::New("handshake: device revoked");
inline const Error ErrLocked = errs::New("handshake: enrolment is locked");
inline const Error ErrDeviceLimit = errs::New("handshake: device limit reached");
inline const Error ErrReplay = errs::New("handshake: replayed or stale message 1");
inline const Error ErrOverloaded = errs::New("handshake: node overloaded");
inline const Error ErrSessionUnknown = errs::New("handshake: session unknown");

enum DeviceStatus : uint8_t { DeviceUnknown = 0, DeviceEnrolled = 1, DeviceRevoked = 2 };

struct Attachment {
  handshake::SessionID Session{};
  bool Created = false;
  bool Replaced = false;
  uint64_t Carrier = 0;
};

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
};

inline constexpr size_t maxDialsPerSession = 256;

struct nodeSession {
  handshake::SessionID id{};
  DeviceKey device{};
  uint64_t created = 0;  // the handshake timestamp that made it
  std::shared_ptr<liveSession> sess;
  uint64_t carriers = 1;  // the creating carrier is number 0
};

}  // namespace vrx::node
