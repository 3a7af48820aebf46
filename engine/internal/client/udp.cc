/*
 * Keeps the records a node connection needs about its UDP carriers. Sockets opened through the
 * dialer are wrapped and listed, so the newest open one gives the current local address; closing
 * one only marks it, and the next dial drops it from the list. Round-trip samples yield the retry
 * base, and traffic and age tell when a carrier is worn.
 */
#include "engine/internal/client/udp.h"

#include <algorithm>
#include <random>

#include "engine/internal/client/tunables.h"

namespace vrx::client {

Result<void> localSocket::Close() {
  // The flag is read only through the registry, so it needs no update once that is gone. The lock
  // ends before the inner socket is closed.
  if (auto reg = reg_.lock()) {
    std::lock_guard lock(reg->mu_);
    closed_ = true;
  }
  return inner_->Close();
}

carrier::DialFunc localSockets::dialer(carrier::DialFunc base) {
  // The returned function may outlive the registry, hence the weak reference; after that it hands
  // out sockets unwrapped.
  std::weak_ptr<localSockets> weak = weak_from_this();
  return [weak, base = std::move(base)](asio::any_io_executor ex, const carrier::UDPAddr& to) -> Result<carrier::SocketPtr> {
    auto r = base ? base(ex, to) : carrier::dialOutbound(ex, to);
    if (!r) return r.error();
    auto reg = weak.lock();
    if (!reg) return r;
    auto s = std::make_shared<localSocket>(*r, reg, plainAddress((*r)->LocalAddr().address()));
    std::lock_guard lock(reg->mu_);
    // Closed sockets go first, so an open one is displaced only when eight remain. The displaced
    // one stays open for its holder but is no longer found here.
    std::erase_if(reg->list_, [](const std::shared_ptr<localSocket>& x) { return x->closed_; });
    if (reg->list_.size() >= socketsTracked) reg->list_.erase(reg->list_.begin());
    reg->list_.push_back(s);
    return carrier::SocketPtr(s);
  };
}

asio::ip::address localSockets::current() const {
  std::lock_guard lock(mu_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (!(*it)->closed_) return (*it)->addr();
  return {};
}

void lowRTT::add(rt::TimePoint now, rt::Duration d) {
  if (d <= rt::Duration(0)) return;
  const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  // Ten slots are reused in turn: minute 25 lands in slot 5 and replaces what minute 15 left
  // there.
  auto& b = b_[size_t(minute % int64_t(rttBuckets))];
  if (b.minute == minute) {
    b.low = std::min(b.low, d);
    return;
  }
  b.minute = minute;
  b.low = d;
}

rt::Duration lowRTT::lowest(rt::TimePoint now) const {
  rt::Duration out{0};
  for (const auto& b : b_) {
    if (b.minute < 0 || b.low <= rt::Duration(0)) continue;
    const rt::TimePoint start{std::chrono::minutes(b.minute)};
    // Age runs from the start of the minute, so a sample taken at 5:50 drops out at 15:00, after 9
    // min 10 s. This also skips old slots not yet overwritten.
    if (now - start >= rttWindow) continue;
    if (out == rt::Duration(0) || b.low < out) out = b.low;
  }
  return out;
}

rt::Duration retryBaseOf(rt::Duration lowest) {
  if (lowest <= rt::Duration(0)) return rt::Duration(0);
  // A lowest RTT of 60 ms gives 200 ms, 150 ms gives 300 ms, and 700 ms gives 1 s.
  return std::clamp<rt::Duration>(2 * lowest, retryBaseMin, retryBaseMax);
}

std::optional<uint16_t> pickPort(const std::vector<uint16_t>& ports, const std::function<bool(uint16_t)>& taken,
                                 uint16_t avoid, std::mt19937_64& r) {
  if (ports.empty()) return std::nullopt;
  auto usable = [&](uint16_t p) { return p != avoid && !taken(p); };
  std::uniform_int_distribution<size_t> any(0, ports.size() - 1);
  for (int i = 0; i < pickTries; i++) {
    const uint16_t p = ports[any(r)];
    if (usable(p)) return p;
  }
  size_t free = 0;
  for (uint16_t p : ports)
    if (usable(p)) free++;
  if (free == 0) {
    // The avoided port must still be listed and not taken; otherwise there is no port at all.
    if (avoid != 0 && std::find(ports.begin(), ports.end(), avoid) != ports.end() && !taken(avoid)) return avoid;
    return std::nullopt;
  }
  size_t k = std::uniform_int_distribution<size_t>(0, free - 1)(r);
  for (uint16_t p : ports) {
    if (!usable(p)) continue;
    // k counts the usable ports still to pass. With ports 5, 6, 7, port 6 taken and k = 1, port 5
    // lowers k to 0 and 7 is returned.
    if (k-- == 0) return p;
  }
  return std::nullopt;
}

Result<void> trackedUDP::Close() {
  // Close may be called repeatedly: the callback runs at most once, before the connection closes,
  // while the connection's own Close is called each time.
  std::call_once(once_, [this] {
    if (closed_) closed_();
  });
  return c_->Close();
}

asio::awaitable<Result<session::Record>> trackedUDP::ReadRecord(std::span<uint8_t> buf) {
  auto r = co_await UDPCarrierOf::ReadRecord(buf);
  if (r) recvBytes_.fetch_add(r->Plaintext.size(), std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<Result<void>> trackedUDP::WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) {
  auto r = co_await UDPCarrierOf::WriteRecord(num, buf, n);
  if (r) sentBytes_.fetch_add(n, std::memory_order_relaxed);
  co_return r;
}

// Reaching one limit is enough; a budget of 0 switches off only the byte limit. maxAge must be set
// beforehand, since its initial 0 makes a carrier worn at once. The packet limit of 134217728
// applies to each direction separately.
bool trackedUDP::worn(rt::TimePoint now, uint64_t budget) const {
  return now - since_ >= maxAge || (budget != 0 && c_->Bytes() >= budget) || c_->Sent() >= packetRotateAt ||
         c_->Received() >= packetRotateAt;
}

}  // namespace vrx::client
