#include "engine/internal/outbound/ping.h"

namespace vrx::outbound {

Pinger::Pinger(asio::any_io_executor ex, EchoSendFunc send) : ex_(std::move(ex)), send_(std::move(send)) {}

Pinger::~Pinger() = default;

bool Pinger::Echo(const EchoRequest& req, std::function<void(EchoReply)> done) {
  auto dst = routes::Unmap(req.Dst);
  if (!send_ || !done || dst.is_unspecified() || req.Payload.size() > pingPayloadMax) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || inFlight_ >= pingOutstanding) return false;
    auto& n = perDst_[dst];
    if (n >= pingPerDst) return false;
    ++n;
    ++inFlight_;
  }
  EchoRequest copy;
  copy.Dst = dst;
  copy.TTL = req.TTL;
  copy.Payload = req.Payload;
  copy.Timeout = req.Timeout <= rt::Duration::zero() ? pingTimeout : std::min(req.Timeout, pingTimeoutMax);
  group_.Go("outbound echo", ex_, [this, copy, done]() { return run(copy, done); });
  return true;
}

asio::awaitable<void> Pinger::run(EchoRequest req, std::function<void(EchoReply)> done) {
  const auto dst = req.Dst;
  // The echo is uncounted however it ends, a crash of send or of the
  // completion included.
  struct uncount {
    Pinger* p;
    asio::ip::address dst;
    ~uncount() {
      std::lock_guard lock(p->mu_);
      --p->inFlight_;
      if (auto it = p->perDst_.find(dst); it != p->perDst_.end() && --it->second == 0) p->perDst_.erase(it);
    }
  } guard{this, dst};
  EchoReply reply = co_await send_(std::move(req));
  done(std::move(reply));
}

asio::awaitable<void> Pinger::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  co_await group_.Wait();
}

EchoReply echoOutcome(bool v6, uint8_t type, uint8_t code, std::optional<asio::ip::address> from) {
  EchoReply r;
  auto timeExceeded = [&](uint8_t c) {
    // Only a report that names its router says where the echo died.
    if (!from) return;
    r.Kind = EchoTimeExceeded;
    r.Code = c;
    r.From = from;
  };
  auto unreachable = [&](uint8_t c) {
    r.Kind = EchoUnreachable;
    r.Code = c;
    r.From = from;
  };
  if (!v6) {
    if (type == 11 && code <= 1) timeExceeded(code);
    // Network, host, protocol, port, fragmentation needed, source route.
    if (type == 3 && code <= 5) unreachable(code);
  } else {
    if (type == 3 && code <= 1) timeExceeded(code);
    // No route, prohibited, beyond scope, address, port.
    if (type == 1 && code <= 4) unreachable(code);
  }
  return r;
}

}  // namespace vrx::outbound
