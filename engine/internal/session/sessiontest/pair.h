// Test-only: pairs of real stream carriers over loopback, the client's end
// on one loop and the node's on another, keyed alike without a handshake.
#pragma once

#include <memory>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/link/link.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/session/config.h"
#include "engine/internal/session/streamcarrier.h"

namespace vrx::session::sessiontest {

struct CarrierPair {
  std::shared_ptr<StreamCarrier> Client;
  std::shared_ptr<StreamCarrier> Node;
};

// One listener for the node's ends; the TLS kind serves with the node's
// OpenSSL server and a fresh certificate, and the client dials it with its
// own pinned TLS client.
class Pairs {
 public:
  // clientLoop and nodeLoop belong to loops, which must outlive the pairs.
  Pairs(rt::Loops& loops, size_t clientLoop, size_t nodeLoop);
  ~Pairs();
  // Carrier number is the node's numbering of the carrier.
  Result<CarrierPair> Make(link::Kind kind, uint64_t number);
  // Where the node's ends are accepted, and where the client dials instead
  // (an impairing relay in front of it); unset: the listener itself.
  asio::ip::tcp::endpoint Listening() const;
  void DialVia(asio::ip::tcp::endpoint via);

 private:
  struct impl;
  std::unique_ptr<impl> i_;
};

}  // namespace vrx::session::sessiontest
