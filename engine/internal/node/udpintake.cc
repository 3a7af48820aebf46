/*
 * Takes in datagrams that no carrier owns, decides on each under the admission's lock and does the
 * sealing, sending and waiting outside it. unrouted counts and releases what is not a usable Init,
 * asks the table for a verdict on the rest and acts on it. A started handshake runs in
 * handshakeTask: reserve an id, run the responder, create the carrier, send message 2, wait for
 * confirmation, hand the carrier to Attach. Both sides reach the shared table through locked.
 */
#include "engine/internal/node/udpintake.h"

#include <algorithm>

#include "engine/internal/noise/crypto.h"

namespace vrx::node {

namespace {

std::shared_ptr<logx::Logger> discardLog() {
  // logx::Discard() returns a reference to a logger this pointer does not own, so the deleter does
  // nothing.
  return std::shared_ptr<logx::Logger>(&logx::Discard(), [](logx::Logger*) {});
}

class portSet final : public udpPortSet {
 public:
  explicit portSet(std::shared_ptr<carrier::PortSet> ps) : ps_(std::move(ps)) {}
  Result<std::shared_ptr<carrier::NodeUDPConn>> NewCarrier(const carrier::NodeCarrierParams& p) override {
    return ps_->NewCarrier(p);
  }
  void ReleaseID(uint32_t id, rt::WallTime now) override { ps_->ReleaseID(id, now); }
  Result<void> Reply(const carrier::Packet& p, std::span<const uint8_t> d) override { return ps_->Reply(p, d); }
  std::pair<uint32_t, bool> ReserveID(rt::WallTime now) override { return ps_->ReserveID(now); }

 private:
  std::shared_ptr<carrier::PortSet> ps_;
};

// The admission's shared state as the table sees it, the lock held.
class lockedShared final : public udpShared {
 public:
  explicit lockedShared(admLockedView& v) : v_(v) {}
  bool closed() const override { return v_.closed; }
  bool take(admKey k, rt::Duration now) override { return v_.rate.take(k, now); }
  std::optional<rt::Duration> ahead(admKey k, rt::Duration now) const override { return v_.rate.ahead(k, now); }
  rt::Duration halfSpent() const override { return v_.rate.halfSpent; }
  int64_t preAuth() const override { return v_.lim.PreAuth; }
  int64_t perPrefix() const override { return v_.lim.PerPrefix; }
  admissionStats& counts() override { return v_.counts; }

 private:
  // Valid only inside the withLock call that supplied it, so a callback run by locked must not
  // keep its udpShared.
  admLockedView& v_;
};

uint64_t wallNanos(rt::WallTime t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 counts as 0; cast without the clamp, -1 ns would become
  // 18446744073709551615.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

std::shared_ptr<udpPortSet> portSetOf(std::shared_ptr<carrier::PortSet> ps) {
  return std::make_shared<portSet>(std::move(ps));
}

Result<std::shared_ptr<udpHost>> newUDPHost(udpHostConfig cfg) {
  // Checked before the table is installed, so a rejected configuration leaves the admission
  // untouched. Attach may be absent; a confirmed carrier is then closed.
  if (!cfg.Keys || !cfg.Ports || !cfg.Resp || !cfg.Adm || !cfg.Now || !cfg.Executor) {
    return errs::New("node: UDP intake without keys, ports, responder, admission, clock or loop");
  }
  std::shared_ptr<udpHost> h(new udpHost());
  if (!cfg.Log) cfg.Log = discardLog();
  h->clock_ = cfg.Clock ? cfg.Clock : &rt::RealClock();
  auto table = std::make_unique<udpTable>(cfg.CookieKeys);
  h->table_ = table.get();
  cfg.Adm->setUDP(std::move(table));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  h->ctx_ = ctx;
  h->stop_ = cancel;
  h->cfg_ = std::move(cfg);
  return h;
}

udpHost::~udpHost() {
  if (stop_) stop_();
}

template <class F>
auto udpHost::locked(F&& f) {
  return cfg_.Adm->withLock([&](admLockedView& v) {
    lockedShared s(v);
    return f(s);
  });
}

asio::awaitable<void> udpHost::Stop() {
  // Cancelling first cuts the waits short; otherwise the join could last until the responder and
  // confirmation limits ran out.
  stop_();
  co_await tasks_.Wait();
}

void udpHost::unsent(const Error& err) {
  if (err) cfg_.Log->Debug("udp handshake datagram not sent", "err", err);
}

void udpHost::unrouted(carrier::Packet& p) {
  const size_t size = p.Data.size();
  udpRead in = readInit(*cfg_.Keys, p.Data);
  switch (in.kind) {
    case udpReadJunk:
      // The counters for unusable datagrams are atomics, so these three paths do not take the
      // admission's lock.
      cfg_.Adm->udpJunk.fetch_add(1, std::memory_order_relaxed);
      p.Release();
      return;
    case udpReadNotInit:
      cfg_.Adm->udpNotInit.fetch_add(1, std::memory_order_relaxed);
      p.Release();
      return;
    case udpReadShort:
      cfg_.Adm->udpShort.fetch_add(1, std::memory_order_relaxed);
      p.Release();
      return;
    case udpReadInit:
      break;
  }
  const rt::Duration now = cfg_.Now();
  // The port is left out of the key, so a host sending from many ports counts as one source.
  const admKey prefix = admKeyFromAddr(p.From.address());
  udpVerdict v = locked([&](udpShared& s) { return table_->initLocked(s, p.From, prefix, now, in.key, in.cookie); });
  switch (v.kind) {
    case udpCookie: {
      auto out = sealCookieAnswer(*cfg_.Keys, size, in.echo, v.cookie);
      if (!out) {
        unsent(out.error());
      } else if (auto r = cfg_.Ports->Reply(p, *out); !r) {
        unsent(r.error());
      }
      break;
    }
    case udpResend:
      // The stored message 2 is sealed anew, with the current wall time and this datagram's own
      // size and echo.
      unsent(respond(p, v.msg2, size, in.echo));
      break;
    case udpStart: {
      // msg1 is copied because the task outlives the packet, which is released below.
      udpJob job{v.entry, std::vector<uint8_t>(in.msg1.begin(), in.msg1.end()), p.From, p.Local, p.LocalPort,
                 in.echo, size};
      auto self = shared_from_this();
      safe::Group::TaskFn fn = [self, job = std::move(job)]() mutable { return self->handshakeTask(std::move(job)); };
      tasks_.Go("udp handshake", cfg_.Executor, std::move(fn));
      break;
    }
    case udpDrop:
      break;
  }
  p.Release();
}

Error udpHost::respond(const carrier::Packet& p, const std::vector<uint8_t>& msg2, size_t limit,
                       const carrier::EchoBytes& echo) {
  auto out = sealResponseAnswer(*cfg_.Keys, wallNanos(clock_->Wall()), msg2, limit, echo);
  if (!out) return out.error();
  if (auto r = cfg_.Ports->Reply(p, *out); !r) return r.error();
  return {};
}

bool udpHost::answer(const std::vector<uint8_t>& msg2, std::function<void()> cancel, const udpJob& job) {
  const rt::Duration now = cfg_.Now();
  // The table gets message 2 before it is sent, so a repeated message 1 arriving right afterwards
  // can be given the same answer. On false nothing is sent, and the caller must not wait for a
  // confirmation.
  bool ok = locked([&](udpShared&) { return table_->answeredLocked(job.entry, msg2, now, std::move(cancel)); });
  if (!ok) return false;
  carrier::Packet p;
  p.From = job.from;
  p.Local = job.local;
  p.LocalPort = job.localPort;
  unsent(respond(p, msg2, job.size, job.echo));
  return true;
}

asio::awaitable<void> udpHost::handshakeTask(udpJob job) {
  auto self = shared_from_this();
  uint32_t id = 0;
  // These drive the cleanup after the try block, on normal and throwing paths alike: reserved
  // means an id has to be given back, kept that the table holds on to the entry, attached that the
  // carrier was taken over and must stay open.
  bool reserved = false, kept = false, attached = false;
  std::shared_ptr<carrier::NodeUDPConn> car;
  rt::CancelFunc confirmCancel;
  std::exception_ptr crash;
  try {
    std::tie(id, reserved) = cfg_.Ports->ReserveID(clock_->Wall());
    if (reserved) {
      auto [rctx, rcancel] = rt::WithTimeout(ctx_, udpRespondWithin, *clock_);
      handshake::Answer a = co_await handshake::RespondDatagram(*cfg_.Resp, rctx, job.msg1, id);
      rcancel();
      const rt::Duration now = cfg_.Now();
      // An empty message 2 means the client hears nothing. The entry stays in the table so that
      // copies of this message 1 are dropped instead of running the responder again.
      if (a.Message2.empty()) {
        if (!errs::Is(a.Err, handshake::ErrSilence)) cfg_.Log->Debug("udp handshake failed", "err", a.Err);
        locked([&](udpShared&) { table_->silencedLocked(job.entry, now); });
        kept = true;
      } else if (!a.Accepted) {
        // A refusal is kept for resends like any answer.
        answer(a.Message2, nullptr, job);
        kept = true;
      } else {
        carrier::NodeCarrierParams params{id,        a.Accepted->Keys,   a.Accepted->Welcome.Carrier, job.from,
                                          job.local, job.localPort, clock_->Wall()};
        // Created before message 2 goes out, so that the client's first packet finds its carrier
        // instead of arriving at unrouted.
        auto c = cfg_.Ports->NewCarrier(params);
        if (!c) {
          cfg_.Log->Debug("udp carrier not created", "err", c.error());
          locked([&](udpShared&) { table_->silencedLocked(job.entry, now); });
          kept = true;
        } else {
          car = *c;
          auto [cctx, ccancel] = rt::WithCancel(ctx_);
          confirmCancel = ccancel;
          if (answer(a.Message2, ccancel, job)) {
            auto r = co_await car->Confirm(cctx, udpAnswerKeep);
            if (!r) {
              // A confirmation that fails while cctx is live counts as expired; one ended by Stop
              // or by the cancel function given to the table does not.
              if (!cctx.IsDone()) locked([&](udpShared& s) { s.counts().UDPUnconfirmedExpired++; });
            } else {
              locked([&](udpShared&) { table_->doneLocked(job.entry); });
              if (cfg_.Attach) attached = co_await cfg_.Attach(car, std::move(*a.Accepted));
            }
          }
        }
      }
    }
  } catch (...) {
    crash = std::current_exception();
  }
  if (confirmCancel) confirmCancel();
  // Until NewCarrier succeeds the id is returned directly; after that an unattached carrier is
  // closed instead, and ReleaseID is not called here.
  if (reserved) {
    if (!car) {
      cfg_.Ports->ReleaseID(id, clock_->Wall());
    } else if (!attached) {
      (void)car->Close();
    }
  }
  if (!kept) locked([&](udpShared&) { table_->doneLocked(job.entry); });
  if (crash) std::rethrow_exception(crash);
}

}  // namespace vrx::node
