// An impaired path for stream connections in tests: a TCP relay on loopback
// that accepts clients and connects each to one server address, and on each
// connection adds delay, limits the rate, stalls or cuts, per connection and
// while traffic flows.
//
// Use:
//
//   auto relay = netsim::TCPRelay::Start(loop, serverAddr).value();
//   relay->SetNext({.Delay = 20ms, .Rate = 4 << 20});  // for later connections
//   dial relay->Addr() instead of serverAddr;
//   relay->Stall(0, true);   // the first connection stops moving bytes
//   relay->Cut(1);           // the second one is reset both ways
//
// Connections are numbered from 0 in the order the relay accepted them.
// Bytes leave in the order they came; each direction of a connection keeps
// its own delay line and rate, as two links in series would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netsim {

namespace asio = boost::asio;

// What happens to each direction of one connection. The zero value passes
// bytes at once.
struct TCPImpairment {
  // Added to every byte's trip.
  rt::Duration Delay{};
  // Bytes per second; 0: no limit.
  uint64_t Rate = 0;
};

class TCPRelay {
 public:
  // Listens on loopback in the server address's family; everything runs on
  // ex's loop.
  static Result<std::unique_ptr<TCPRelay>> Start(asio::any_io_executor ex, asio::ip::tcp::endpoint server);
  // Closes and waits for the relay's tasks: not on the relay's loop.
  ~TCPRelay();
  TCPRelay(const TCPRelay&) = delete;
  TCPRelay& operator=(const TCPRelay&) = delete;

  asio::ip::tcp::endpoint Addr() const;

  // Any thread, any time. SetNext applies to connections accepted later;
  // Set changes a live one (bytes already queued keep their due time).
  void SetNext(const TCPImpairment& imp);
  void Set(size_t conn, const TCPImpairment& imp);
  // A stalled connection stops delivering in both directions and keeps
  // what it holds, as a path that silently stops would.
  void Stall(size_t conn, bool stalled);
  // Resets the connection on both sides; what it held is lost.
  void Cut(size_t conn);
  size_t Accepted() const;
  // Bytes delivered on a connection, both directions.
  uint64_t Delivered(size_t conn) const;

  // Stops accepting and cuts every connection. Any thread; idempotent.
  void Close();

  struct state;

 private:
  TCPRelay(std::shared_ptr<state> s, asio::ip::tcp::endpoint addr);
  std::shared_ptr<state> s_;
  asio::ip::tcp::endpoint addr_;
};

}  // namespace vrx::netsim
