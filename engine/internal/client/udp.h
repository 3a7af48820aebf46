// The node connection's UDP carriers: one attempt from reservation to
// release, the wrapper through which the session uses a carrier, the
// registry of the local sockets a carrier opens as it hops, and the record
// of the lowest round trips that paces handshake retransmission.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/client/hopgate.h"
#include "engine/internal/client/mode.h"
#include "engine/internal/congestion/probe.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/udpcarrier.h"

namespace vrx::client {

namespace asio = boost::asio;

inline constexpr size_t socketsTracked = 8;
inline constexpr int pickTries = 32;
inline constexpr size_t rttBuckets = 10;
inline constexpr rt::Duration rttWindow = std::chrono::minutes(10);
inline constexpr rt::Duration retryBaseMin = 200ms;
inline constexpr rt::Duration retryBaseMax = 1s;
inline constexpr uint64_t packetRotateAt = uint64_t(1) << 27;

inline constexpr uint32_t dialWaiting = 0, dialDelivered = 1, dialAbandoned = 2;

class localSockets;

// A socket of one UDP carrier, remembered with its local address so that a
// vanished address finds the carriers bound to it.
class localSocket final : public carrier::DatagramSocket {
 public:
  localSocket(carrier::SocketPtr inner, std::weak_ptr<localSockets> reg, asio::ip::address addr)
      : inner_(std::move(inner)), reg_(std::move(reg)), addr_(addr) {}

  Result<void> Close() override;
  carrier::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  carrier::UDPAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(rt::TimePoint t) override { return inner_->SetReadDeadline(t); }
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  void OnTooBig(std::function<void(outbound::TooBig)> fn) override { inner_->OnTooBig(std::move(fn)); }
  bool Batches(const asio::any_io_executor& here) const override { return inner_->Batches(here); }
  outbound::SentBatch SendNow(std::span<const std::span<const uint8_t>> datagrams) override {
    return inner_->SendNow(datagrams);
  }

  const asio::ip::address& addr() const { return addr_; }

 private:
  friend class localSockets;
  carrier::SocketPtr inner_;
  // The registry lists its sockets: they only know it weakly.
  std::weak_ptr<localSockets> reg_;
  asio::ip::address addr_;
  bool closed_ = false;  // guarded by the registry's mutex
};

// The sockets one carrier opened, newest last. Its mutex comes after the
// node's.
class localSockets : public std::enable_shared_from_this<localSockets> {
 public:
  // The carrier's dial function: base opens the socket, the registry
  // remembers it.
  carrier::DialFunc dialer(carrier::DialFunc base);
  // The local address of the newest open socket; the unspecified address
  // when there is none.
  asio::ip::address current() const;

 private:
  friend class localSocket;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<localSocket>> list_;
};

// The lowest RTT seen in each of the last rttBuckets minutes.
class lowRTT {
 public:
  void add(rt::TimePoint now, rt::Duration d);
  // The lowest within rttWindow; 0 when there is none.
  rt::Duration lowest(rt::TimePoint now) const;

 private:
  struct bucket {
    int64_t minute = -1;
    rt::Duration low{0};
  };
  std::array<bucket, rttBuckets> b_{};
};

// Twice the lowest recent RTT within [retryBaseMin, retryBaseMax]; 0 (the
// carrier's own default) without a sample.
rt::Duration retryBaseOf(rt::Duration lowest);

// A random port of ports that taken does not refuse: pickTries random picks,
// then a uniform choice among all such ports; none when there is none. The
// port avoid (0: none) is picked only when no other is free.
std::optional<uint16_t> pickPort(const std::vector<uint16_t>& ports, const std::function<bool(uint16_t)>& taken,
                                 uint16_t avoid, std::mt19937_64& r);

class trackedUDP;

// One UDP attempt, from reservation to release.
struct udpDial {
  carrier::UDPAddr addr;
  std::atomic<uint32_t> state{dialWaiting};
  std::atomic<bool> late{false};
  std::shared_ptr<localSockets> sockets = std::make_shared<localSockets>();
  // Guarded by the node's mutex from here on.
  std::shared_ptr<carrier::UDPAttempt> att;
  bool isNew = false;
  bool probe = false;
  std::shared_ptr<trackedUDP> old;
  bool replaced = false;
  uint64_t epoch = 0;  // the carrier mode's network when the attempt began
};
using udpDialPtr = std::shared_ptr<udpDial>;

// A UDP carrier as the node hands it to the session: counts its bytes,
// hears when the session declares it dead, and tells the node when it
// closes.
class trackedUDP final : public session::UDPCarrierOf<carrier::UDPConn>,
                         public session::ClockOffsetter,
                         public session::Looped,
                         public session::DeathListener,
                         public modeCarrier {
 public:
  trackedUDP(std::shared_ptr<carrier::UDPConn> c, asio::any_io_executor ex, rt::TimePoint since,
             std::shared_ptr<localSockets> sockets, std::function<void()> closed)
      : UDPCarrierOf(std::move(c)),
        ex_(std::move(ex)),
        closed_(std::move(closed)),
        since_(since),
        sockets_(std::move(sockets)) {}

  Result<void> Close() override;
  asio::awaitable<Result<session::Record>> ReadRecord(std::span<uint8_t> buf) override;
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override;
  std::pair<rt::Duration, bool> ClockOffset() const override { return c_->ClockOffset(); }
  asio::any_io_executor Executor() const override { return ex_; }
  void DeclaredDead() override { dead_.store(true, std::memory_order_relaxed); }

  uint64_t Bytes() const override { return c_->Bytes(); }

  bool worn(rt::TimePoint now, uint64_t budget) const;
  const std::shared_ptr<carrier::UDPConn>& conn() const { return c_; }
  const std::shared_ptr<localSockets>& sockets() const { return sockets_; }
  rt::TimePoint since() const { return since_; }
  bool dead() const { return dead_.load(std::memory_order_relaxed); }
  uint64_t sentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }
  uint64_t recvBytes() const { return recvBytes_.load(std::memory_order_relaxed); }

  // Guarded by the node's mutex.
  std::shared_ptr<hopGate> gate;
  rt::Duration maxAge{0};
  bool replacing = false;
  bool stale = false;
  bool planned = false;
  bool proven = false;
  bool seenDraining = false;
  bool killed = false;
  // The carrier mode's network it was dialed on: one dialed on an earlier
  // network says nothing of whether UDP works on this one.
  uint64_t epoch = 0;

 private:
  asio::any_io_executor ex_;
  std::once_flag once_;
  std::function<void()> closed_;
  rt::TimePoint since_;
  std::shared_ptr<localSockets> sockets_;
  std::atomic<bool> dead_{false};
  std::atomic<uint64_t> sentBytes_{0}, recvBytes_{0};
};
using trackedUDPPtr = std::shared_ptr<trackedUDP>;

}  // namespace vrx::client
