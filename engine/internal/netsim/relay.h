// An impaired network path for tests: a UDP relay on loopback that stands
// between UDP clients and one server address and loses, delays, reorders,
// duplicates or swallows oversized datagrams on the way, in either direction,
// with settings that may change while traffic flows.
//
// Use:
//
//   auto relay = netsim::Relay::Start(loop, serverAddr, /*seed=*/1).value();
//   dial relay->Addr() instead of serverAddr;
//   relay->Set({.Loss = 0.1, .Delay = 20ms});        // both directions
//   relay->SetUp({.MaxDatagram = 1300});              // client to server only
//   ... relay->Snapshot().Up.TooBig ...
//   relay->Close();                                   // or let it go
//
// Each client address gets its own upstream socket, so the server sees one
// distinct source per client socket, as behind a NAT; replies to that source
// go back to that client. A server with several ports gets a relay port for
// each (AddPort), so that a client moving between them moves through the
// relay too; the impairments and the bottleneck are the relay's, shared by
// all its ports. All random choices come from one generator seeded
// at Start, drawn on the relay's loop in the order datagrams arrive, so a run
// with the same traffic and seed makes the same choices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::netsim {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What happens to the datagrams of one direction. The zero value passes
// everything at once.
struct Impairment {
  // Chance that a datagram is dropped, from 0 to 1.
  double Loss = 0;
  // Added to every datagram's trip.
  rt::Duration Delay{};
  // A further delay drawn uniformly from [0, Jitter] per datagram.
  rt::Duration Jitter{};
  // Chance that a datagram is held back by ReorderBy on top of its delay, so
  // that later ones overtake it.
  double Reorder = 0;
  rt::Duration ReorderBy = 20ms;
  // Chance that a datagram is delivered twice.
  double Duplicate = 0;
  // A path-MTU black hole: datagrams (UDP payloads) larger than this vanish
  // without a word. 0: no limit.
  size_t MaxDatagram = 0;
  // A bottleneck: datagrams leave one after another at this many bytes per
  // second (0: no limit), queueing behind each other for at most QueueFor of
  // sending time; beyond that the queue is full and they are dropped.
  uint64_t Rate = 0;
  rt::Duration QueueFor = 50ms;
};

struct DirectionCounts {
  uint64_t Received = 0;   // datagrams that reached the relay
  uint64_t Forwarded = 0;  // copies sent on, duplicates included
  uint64_t Lost = 0;       // dropped by Loss
  uint64_t TooBig = 0;     // dropped by MaxDatagram
  uint64_t Duplicated = 0;
  uint64_t Reordered = 0;
  uint64_t Overflow = 0;   // dropped by a full bottleneck queue
};

struct Counts {
  DirectionCounts Up;    // client to server
  DirectionCounts Down;  // server to client
};

class Relay {
 public:
  // Listens on loopback in the server address's family and relays to
  // server; everything runs on ex's loop.
  static Result<std::unique_ptr<Relay>> Start(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                                              uint64_t seed);
  // Closes and waits for the relay's tasks: not on the relay's loop.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Where clients send instead of the server.
  asio::ip::udp::endpoint Addr() const { return addr_; }
  asio::ip::udp::endpoint Server() const { return server_; }

  // Any thread, any time; datagrams already on their way keep their fate.
  void Set(const Impairment& both);
  void SetUp(const Impairment& up);
  void SetDown(const Impairment& down);

  // Opens another relay port, in front of server; returns where clients
  // send. Any thread.
  Result<asio::ip::udp::endpoint> AddPort(asio::ip::udp::endpoint server);

  Counts Snapshot() const;
  // The upstream address the server sees for a client, once that client has
  // sent something; the unspecified endpoint before.
  asio::ip::udp::endpoint UpstreamOf(const asio::ip::udp::endpoint& client) const;

  // Stops relaying and closes every socket; datagrams still delayed are
  // dropped. Any thread; idempotent.
  void Close();
  // Waits for the relay's tasks after Close.
  asio::awaitable<void> Wait();

  struct state;

 private:
  Relay(std::shared_ptr<state> s, asio::ip::udp::endpoint addr, asio::ip::udp::endpoint server);

  std::shared_ptr<state> s_;
  asio::ip::udp::endpoint addr_;
  asio::ip::udp::endpoint server_;
};

}  // namespace vrx::netsim
