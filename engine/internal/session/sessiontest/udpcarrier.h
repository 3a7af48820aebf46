// Test-only: the client's and the node's UDP carriers as session carriers,
// their lanes' tasks on a loop of the test's choice.
#pragma once

#include <memory>

#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/udpcarrier.h"

namespace vrx::session::sessiontest {

template <class Conn>
class loopedUDP : public UDPCarrierOf<Conn>, public Looped {
 public:
  loopedUDP(std::shared_ptr<Conn> c, asio::any_io_executor ex) : UDPCarrierOf<Conn>(std::move(c)), ex_(std::move(ex)) {}
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

class UDPCarrier final : public loopedUDP<carrier::UDPConn>, public ClockOffsetter {
 public:
  using loopedUDP::loopedUDP;
  std::pair<rt::Duration, bool> ClockOffset() const override { return c_->ClockOffset(); }
};

using NodeUDPCarrier = loopedUDP<carrier::NodeUDPConn>;

}  // namespace vrx::session::sessiontest
