// The hop gate: one per UDP carrier of a node connection, through which the
// connection keeps the port hops of all its carriers in order: which port a
// carrier may move to, whether a hop may begin now, and which ports a failed
// hop marks bad.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/internal/carrier/udphop.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/carrier.h"

namespace vrx::client {

using namespace std::chrono_literals;

inline constexpr rt::Duration hopSpacing = 5s;
inline constexpr rt::Duration badPortFor = 600s;
inline constexpr size_t maxBadPorts = 64;

struct badPort {
  uint16_t port = 0;
  rt::TimePoint until{};
};

// The node ports that failed hops marked bad, in insertion order. Guarded by
// the node's mutex.
class badPorts {
 public:
  // Lists port until now + badPortFor; true when it was not listed before
  // (a listed port only has its time extended).
  bool markLocked(uint16_t port, rt::TimePoint now);
  // Drops the entries whose time has passed.
  void pruneLocked(rt::TimePoint now);
  bool hasLocked(uint16_t port) const;
  void clearLocked() { list_.clear(); }
  const std::vector<badPort>& listLocked() const { return list_; }

 private:
  std::vector<badPort> list_;
};

class hopGate;

// What a gate needs of its node connection.
class hopHost {
 public:
  virtual ~hopHost() = default;
  // The node connection's mutex, which guards every gate and the bad ports.
  virtual std::mutex& hopMutex() = 0;
  // A port no other live or pending UDP carrier uses, not bad, and not the
  // gate's current port; none when there is none.
  virtual std::optional<uint16_t> pickPortLocked(const hopGate& g) = 0;
  // Another live UDP carrier of the gate's session is hopping.
  virtual bool hopInSessionLocked(const hopGate& g) const = 0;
  virtual badPorts& badLocked() = 0;
  virtual rt::Clock& hopClock() = 0;
  virtual logx::Logger& hopLog() = 0;
};

class hopGate final : public carrier::HopGate {
 public:
  using InfosFunc = std::function<std::vector<session::CarrierInfo>()>;

  // sess only identifies the session the carrier belongs to; infos gives
  // its current carrier information; self is the carrier as the session
  // knows it.
  hopGate(hopHost& n, const void* sess, InfosFunc infos, session::CarrierPtr self, uint16_t port);

  std::optional<uint16_t> NextPort() override;
  bool BeginHop(bool suspect) override;
  void EndHop(uint16_t port, carrier::HopResult result) override;

  // The carrier closed: the gate refuses everything from now on.
  void releaseLocked();

  // Read under the node's mutex by the port pick and the other gates.
  const void* sessionLocked() const { return sess_; }
  uint16_t portLocked() const { return port_; }
  uint16_t targetLocked() const { return target_; }
  bool hoppingLocked() const { return hopping_; }
  bool doneLocked() const { return done_; }

 private:
  bool othersAcked(const std::vector<session::CarrierInfo>& list, rt::TimePoint now) const;

  hopHost& n_;
  const void* sess_;
  InfosFunc infos_;
  // Identity only: the carrier holds its gate, so the gate must not hold
  // the carrier.
  const session::Carrier* self_;
  uint16_t port_;
  uint16_t target_ = 0;
  bool hopping_ = false;
  rt::TimePoint began_{};
  rt::TimePoint last_{};
  bool done_ = false;
};

}  // namespace vrx::client
