// Test-only: the client's and the node's UDP carriers as session carriers,
// with their path probes and path resets, their lanes' tasks on a loop of
// the test's choice.
#pragma once

#include <memory>

#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/looped.h"

namespace vrx::session::sessiontest {

template <class Conn>
class udpCarrierOf : public Carrier,
                     public ConnectTimer,
                     public Looped,
                     public congestion::PathProber,
                     public congestion::PathResetter {
 public:
  udpCarrierOf(std::shared_ptr<Conn> c, asio::any_io_executor ex) : c_(std::move(c)), ex_(std::move(ex)) {}

  Result<void> Close() override { return c_->Close(); }
  bool Datagram() const override { return true; }
  int MaxRecord() const override { return c_->MaxRecord(); }
  uint64_t Number() const override { return c_->Number(); }
  asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t> buf) override {
    auto r = co_await c_->ReadRecord(buf);
    if (!r) co_return r.error();
    co_return Record{r->Number, r->Plaintext};
  }
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override {
    return c_->WriteRecord(num, std::span<const uint8_t>(buf.first(n)));
  }
  rt::Duration ConnectTime() const override { return c_->ConnectTime(); }
  asio::any_io_executor Executor() const override { return ex_; }

  void Attached(std::function<void()> wake) override { c_->Attached(std::move(wake)); }
  void ProbeDone(uint64_t token, bool acked, rt::TimePoint now) override { c_->ProbeDone(token, acked, now); }
  void ProbeSent(uint64_t token, uint64_t num, rt::TimePoint now) override { c_->ProbeSent(token, num, now); }
  void Resolved(uint64_t num, int size, bool acked, rt::TimePoint now) override {
    c_->Resolved(num, size, acked, now);
  }
  void Suspect() override { c_->Suspect(); }
  congestion::ProbeWant WantProbe(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar) override {
    return c_->WantProbe(now, srtt, rttvar);
  }
  std::pair<uint64_t, rt::Duration> PathEpoch() const override { return c_->PathEpoch(); }

  Conn& Inner() { return *c_; }

 protected:
  std::shared_ptr<Conn> c_;
  asio::any_io_executor ex_;
};

class UDPCarrier final : public udpCarrierOf<carrier::UDPConn>, public ClockOffsetter {
 public:
  using udpCarrierOf::udpCarrierOf;
  std::pair<rt::Duration, bool> ClockOffset() const override { return c_->ClockOffset(); }
};

using NodeUDPCarrier = udpCarrierOf<carrier::NodeUDPConn>;

}  // namespace vrx::session::sessiontest
