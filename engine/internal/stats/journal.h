// The flow journal's records: what the engine learned about each flow, as
// people read it. The collector keeps every open flow and the last ended ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/flow/flow.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/wire/ip.h"

namespace vrx::stats {

using Time = rt::WallTime;

// A verdict's action.
enum Action : std::uint8_t {
  ActionNone = 0,
  ActionNode = 1,
  ActionDirect = 2,
  ActionBlock = 3,
};

// A flow's state in the journal.
enum State : std::uint8_t {
  StateOpen = 0,
  StateClosed = 1,
  StateBlocked = 2,
  StateRefused = 3,
  StateFailed = 4,
};

// "" (none), "node", "direct", "block"; "unknown" for any other value.
std::string_view String(Action a) noexcept;
// "open", "closed", "blocked", "refused", "failed"; "unknown" otherwise.
std::string_view String(State s) noexcept;

struct Decision {
  stats::Action Action = ActionNone;
  std::string Node;  // the node of a "node" verdict
  std::string Rule;  // the deciding rule's id

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Dest {
  std::string Host;  // the destination's name, or empty
  wire::IP IP;       // or none
  std::uint16_t Port = 0;

  friend bool operator==(const Dest&, const Dest&) = default;
};

// One journal line.
struct Entry {
  std::uint64_t ID = 0;
  bool Association = false;
  flow::Inbound Inbound{};
  std::string Path, Name;  // of the process
  stats::Dest Dest;
  stats::Decision Decision;
  stats::State State = StateOpen;
  std::string Error;  // why it was refused or failed
  std::uint64_t Up = 0, Down = 0, RateUp = 0, RateDown = 0;
  Time Started, Ended;
};

struct Journal {
  int64_t Open = 0;   // open flows, whatever the query kept
  int64_t Ended = 0;  // ended flows kept
  std::vector<Entry> Entries;
};

// Chooses journal lines by the flow's application path and name.
using KeepFunc = std::function<bool(std::string_view path, std::string_view name)>;

}  // namespace vrx::stats
