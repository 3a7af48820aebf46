// The node's half of the device handshake: message 1 in, message 2 (a
// Welcome or a refusal) or nothing out. The work is a sans-I/O exchange that
// stops wherever it needs the device registry; respond.h drives it over the
// registry's asynchronous contract, tests and fuzzers drive it directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/handshake/handshake.h"
#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

inline const Error ErrCarrierID = errs::New("handshake: a datagram carrier id must not be zero");
inline const Error ErrReplay = errs::New("handshake: replayed or stale message 1");
inline const Error ErrRevoked = errs::New("handshake: device revoked");
inline const Error ErrLocked = errs::New("handshake: enrolment is locked");
inline const Error ErrDeviceLimit = errs::New("handshake: device limit reached");
inline const Error ErrSessionUnknown = errs::New("handshake: session unknown");
inline const Error ErrOverloaded = errs::New("handshake: node overloaded");

// Timestamps are Unix nanoseconds of the device's handshake clock.
inline constexpr uint64_t replayWindow = 60'000'000'000;
inline constexpr size_t replayKeys = 256;

enum DeviceStatus : uint8_t { DeviceUnknown = 0, DeviceEnrolled = 1, DeviceRevoked = 2 };

// What every Welcome announces.
struct Params {
  uint64_t StreamWindow = DefaultStreamWindow;
  uint64_t SessionWindow = DefaultSessionWindow;
  uint64_t Grace = DefaultGrace;
  uint64_t MaxStreams = DefaultMaxStreams;
  uint64_t MaxDatagram = DefaultMaxDatagram;
  std::array<uint8_t, 8> Instance{};
  std::string Transports;
};

struct Attachment {
  SessionID Session{};
  bool Created = false;
  bool Replaced = false;
  uint64_t Carrier = 0;
};

struct Accepted {
  PublicKey Device{};
  handshake::Hello Hello;
  handshake::Welcome Welcome;
  handshake::Keys Keys;
  bool PreviousSecret = false;
};

// One device's memory of the (timestamp, ephemeral key) pairs it was
// admitted with, shared by all of that device's handshakes.
class ReplayFilter {
 public:
  ReplayFilter() = default;
  explicit ReplayFilter(uint64_t restored) : newest_(restored), floor_(restored) {}

  bool Admit(uint64_t timestamp, const PublicKey& ephemeral);
  uint64_t Newest() const;

 private:
  struct replayEntry {
    uint64_t timestamp;
    PublicKey ephemeral;
  };
  mutable std::mutex mu_;
  uint64_t newest_ = 0;
  uint64_t floor_ = 0;
  std::vector<replayEntry> keys_;
};

using ReplayFilterPtr = std::shared_ptr<ReplayFilter>;

ReplayFilterPtr NewReplayFilter();
// After a restart only timestamps above newest are admitted.
ReplayFilterPtr RestoreReplayFilter(uint64_t newest);

// The registry's answer about one device.
struct DeviceRecord {
  DeviceStatus Status = DeviceUnknown;
  ReplayFilterPtr Filter;
};

class Admission;

// The outcome of one handshake:
//   Message2 and Accepted, no Err: send it; the carrier is admitted;
//   Message2 and a RefusedError: send it, then close;
//   no Message2 and ErrSilence: send nothing;
//   no Message2 and another error: writing message 2 or deriving keys failed.
struct Answer {
  std::vector<uint8_t> Message2;
  std::optional<handshake::Accepted> Accepted;
  Error Err;
};

class Exchange;

// One per node, read-only once built.
struct Responder {
  KeyPair Key;
  // Current secret first. Called for every message 1 and once more for a
  // Welcome; absent: every message is answered with silence.
  std::function<std::vector<secret::Key>()> Secrets;
  bool HasAES = false;
  handshake::Params Params;
  std::shared_ptr<handshake::Admission> Admission;
  // Empty: the system's cryptographic source.
  handshake::Rand Rand;

  // Opens message 1 and reads its Hello. carrierID 0 is a stream carrier.
  Exchange Begin(std::span<const uint8_t> message1, uint32_t carrierID) const;
};

// One handshake between message 1 and message 2. Next() tells which answer
// of the registry it waits for; the exchange is finished when it is
// needNothing, and Finish() then gives the outcome.
class Exchange {
 public:
  enum Need { needNothing, needDevice, needEnroll, needAttach };

  Need Next() const noexcept { return need_; }
  const PublicKey& DeviceKey() const noexcept { return device_; }
  const handshake::Hello& Hello() const noexcept { return hello_.Hello; }

  void DeviceFound(Result<DeviceRecord> r);
  void Enrolled(Result<ReplayFilterPtr> r);
  void Attached(Result<Attachment> r);
  Answer Finish();

 private:
  friend struct Responder;
  explicit Exchange(const Responder& r) : r_(&r) {}

  void silence(Error err = ErrSilence);
  void refuse(RefusalCode code);
  void welcome(const Attachment& a);
  Result<std::vector<uint8_t>> write(std::span<const uint8_t> payload);

  const Responder* r_;
  Need need_ = needNothing;
  Answer answer_;
  std::optional<noise::HandshakeState> state_;
  DecodedHello hello_;
  size_t index_ = 0;
  secret::Key opened_;
  PublicKey device_{}, ephemeral_{};
  uint32_t carrierID_ = 0;
  record::Cipher cipher_;
  DeviceRecord record_;
};

}  // namespace vrx::handshake
