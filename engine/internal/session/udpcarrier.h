// A UDP carrier, the client's or the node's, as a session carrier whose path
// probes and path resets the session serves.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "engine/internal/congestion/probe.h"
#include "engine/internal/session/carrier.h"

namespace vrx::session {

template <class Conn>
class UDPCarrierOf : public Carrier,
                     public ConnectTimer,
                     public congestion::PathProber,
                     public congestion::PathResetter {
 public:
  explicit UDPCarrierOf(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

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
};

}  // namespace vrx::session
