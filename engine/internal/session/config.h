// What a session is made with: its side, windows, limits, budget and the
// program's callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/frame.h"

namespace vrx::session {

class Stream;

enum Role : uint8_t {
  RoleClient = 1,
  RoleNode = 2,
};

// Initial receive windows as one side announces them.
struct Windows {
  uint64_t Stream = 0;
  uint64_t Session = 0;
};

struct NodeStatus {
  uint64_t Load = 0;
  uint64_t Streams = 0;
  uint64_t Flags = 0;
  uint64_t RateDatagram = 0;
  uint64_t RateStream = 0;
};

// Every handler is optional, called crash-contained and without any session
// lock held.
struct Handlers {
  std::function<void(std::shared_ptr<Stream>)> StreamOpened;
  // The address and the payload are valid only during the call.
  std::function<void(uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> payload)> Datagram;
  std::function<void(uint64_t flow)> FlowClosed;
  std::function<void(uint64_t load, uint64_t streams, uint64_t flags, uint64_t rateDatagram, uint64_t rateStream)>
      NodeStatus;
  std::function<void(wire::ErrorCode)> Goaway;
  // Always a CloseError.
  std::function<void(Error)> Closed;
};

struct Config {
  session::Role Role = RoleClient;
  Windows Local;
  Windows Peer;
  uint64_t MaxStreams = 0;
  uint64_t MaxDatagram = 0;
  rt::Duration Grace{0};
  std::shared_ptr<bufpool::Budget> Budget;
  session::Handlers Handlers;
  std::function<NodeStatus()> Status;
  std::shared_ptr<logx::Logger> Logger;
  // Where the session's timers run; tests give a fake clock. Null: the
  // system's.
  rt::Clock* Clock = nullptr;
  // The loop the keeper runs on; lanes run on their carrier's loop when it
  // tells one (Looped), else here too. Required by New.
  boost::asio::any_io_executor Executor;
};

// Counters of the datagram service beyond those of Stats; they only grow,
// except BulkNow, the number of flows in the bulk class now.
struct DatagramStats {
  uint64_t BulkDisplaced = 0;
  uint64_t BulkExpired = 0;
  uint64_t Untracked = 0;
  uint64_t TurnedBulk = 0;
  uint64_t TurnedInteractive = 0;
  uint64_t BulkNow = 0;
  uint64_t Stragglers = 0;
  uint64_t Unordered = 0;
  uint64_t Late = 0;
  uint64_t Jumps = 0;
  uint64_t GivenUp = 0;
  uint64_t HeldDropped = 0;
  uint64_t Unreserved = 0;
  uint64_t Overflow = 0;
};

// Counters of session events; they only grow.
struct Stats {
  uint64_t Suspects = 0;
  uint64_t Deaths = 0;
  uint64_t Drains = 0;
  uint64_t Throttled = 0;
  uint64_t Rescues = 0;
  uint64_t DatagramsDisplaced = 0;
  uint64_t DatagramsNoBudget = 0;
  uint64_t DatagramsExpired = 0;
  uint64_t DatagramsFlowClosed = 0;
  uint64_t DatagramsLost = 0;
  uint64_t DatagramsInvalid = 0;
  uint64_t FlowClosesDropped = 0;
  uint64_t FragsSent = 0;
  uint64_t FragsJoined = 0;
  uint64_t FragsIncomplete = 0;
  uint64_t FragsExpired = 0;
  uint64_t FragsEvicted = 0;
  uint64_t FragsNoBudget = 0;
  uint64_t FragsTooLarge = 0;
  DatagramStats Datagrams;
};

}  // namespace vrx::session
