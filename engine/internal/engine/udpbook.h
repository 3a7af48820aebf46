// The bookkeeping of the datagram router that needs no I/O: how an
// association remembers the letter case of the names its application sends
// to, which name an answer's address stands for, and how often a node is told
// to forget a flow the engine no longer knows. Free of coroutines, so that
// the receive path can be fuzzed on its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"

namespace vrx::engine {

// Names whose spelling an association remembers; the 65th starts afresh.
inline constexpr size_t maxSpelled = 64;
// Addresses an association remembers the names of.
inline constexpr size_t maxLabels = 64;
inline constexpr size_t orphanSlots = 64;
inline constexpr std::chrono::nanoseconds orphanAnswer = std::chrono::seconds(1);

// Room for any name a frame can carry (its length is one byte).
using nameBuf = std::array<char, 256>;

bool hasUpper(std::string_view name) noexcept;

// The spelling an application used for each lower-case name. Written by the
// association's sending task only; read by the answer tasks.
class spellings {
 public:
  // An empty spelling removes the name.
  void set(std::string_view lower, std::string_view spelled);
  void clear();
  // The spelling stored for name, copied into buf, or name itself. A name
  // longer than any valid one is never looked up.
  std::string_view of(std::string_view name, nameBuf& buf) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> byLower_;
};

// The association's names as sent and their lower-case forms, and the
// spellings answers are written back in.
class nameCase {
 public:
  // The name the rules and the node see: lower case. A name with capitals
  // has its spelling remembered; one without forgets any earlier spelling.
  // The view stays valid until the next call.
  std::string_view lowered(std::string_view name);
  std::string_view of(std::string_view name, nameBuf& buf) const { return spell_.of(name, buf); }

 private:
  std::map<std::string, std::string, std::less<>> lower_;  // as sent -> lower case; sending task only
  spellings spell_;
};

// The addresses names were sent to, so that an answer from one comes back
// from the name. The most recent name wins where two share an address.
class labels {
 public:
  void note(std::string_view name, const wire::IP& ip, uint16_t port);
  // The name last sent to ip and port, copied into buf; empty when none.
  std::string_view source(const wire::IP& ip, uint16_t port, nameBuf& buf) const;

 private:
  struct label {
    std::string name;
    wire::IP ip;
    uint16_t port = 0;
    uint64_t seq = 0;
  };
  mutable std::shared_mutex mu_;
  uint64_t seq_ = 0;
  size_t n_ = 0;
  std::unique_ptr<std::array<label, maxLabels>> of_;
};

// When a flow close was last sent back for datagrams of unknown flows, per
// slot of flow ids: at most one per slot per orphanAnswer.
class orphans {
 public:
  bool due(uint64_t flow, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::array<std::chrono::steady_clock::time_point, orphanSlots> at_{};
  std::array<bool, orphanSlots> used_{};
};

// The source an answer from a node is handed on with: a name in the
// spelling the application used, an address as it came. buf holds the name.
wire::RawAddr spelledSource(const wire::RawAddr& src, const nameCase& names, nameBuf& buf);

}  // namespace vrx::engine
