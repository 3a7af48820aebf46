#include "engine/internal/carrier/stream.h"

#include "engine/internal/carrier/streamvalues.h"
#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/netconn/tlsclient.h"
#include "engine/internal/netconn/under.h"

namespace vrx::carrier {

struct handshakeAccess {
  static void setOffset(Conn& c, rt::Duration d) {
    c.offset_ = d;
    c.hasOffset_ = true;
  }
};

namespace {

std::string addressText(const netconn::Addr& a) {
  if (a.address().is_v6()) return gofmt::Sprintf("[%s]:%d", a.address().to_string(), a.port());
  return gofmt::Sprintf("%s:%d", a.address().to_string(), a.port());
}

struct exchanged {
  std::vector<uint8_t> reply;
  rt::WallTime sent, received;
};

// Message 1 out, message 2 in, each framed by its 2-byte length.
asio::awaitable<Result<exchanged>> exchange(netconn::ConnPtr nc, std::vector<uint8_t> msg1, rt::Clock* clock) {
  auto framed = handshake::frameMessage(msg1);
  if (!framed) co_return framed.error();
  exchanged x;
  x.sent = clock->Wall();
  if (auto r = co_await nc->Write(*framed); !r) co_return r.error();
  std::array<uint8_t, 2> head;
  if (auto r = co_await netconn::ReadFull(*nc, head); !r) co_return r.error();
  auto n = handshake::messageLength(head);
  if (!n) co_return n.error();
  x.reply.resize(*n);
  if (auto r = co_await netconn::ReadFull(*nc, x.reply); !r) {
    if (errs::Is(r.error(), netconn::ErrEOF)) co_return record::ErrUnexpectedEOF;
    co_return r.error();
  }
  x.received = clock->Wall();
  co_return x;
}

}  // namespace

rt::TimePoint deadlineOf(const Context& ctx, rt::Clock& clock, rt::Duration timeout) {
  if (auto d = ctx.Deadline()) return *d;
  return clock.Now() + timeout;
}

rt::Duration clockOffset(uint64_t nodeTime, rt::WallTime sent, rt::WallTime received) {
  const rt::WallTime mid = sent + (received - sent) / 2;
  const auto midNanos = std::chrono::duration_cast<rt::Duration>(mid.time_since_epoch()).count();
  return rt::Duration(static_cast<int64_t>(nodeTime) - midNanos);
}

asio::awaitable<Result<Dialed>> DialTransport(Context ctx, std::shared_ptr<Dialer> dialer, Target target,
                                              rt::Clock& clock) {
  const rt::TimePoint start = clock.Now();
  auto nc = co_await dialer->DialContext(ctx, "tcp", addressText(target.Addr));
  if (!nc) co_return nc.error();
  Dialed d{*nc, clock.Now() - start};
  if (target.Kind != link::TLS) co_return d;

  tls13::Config cfg;
  cfg.ServerName = target.ServerName;
  cfg.CheckCertificates = [pin = target.Pin](auto certs) { return checkPin(certs, pin); };
  // Without a deadline in the context the TLS step gets the time the
  // carrier's own handshake gets; a silent server must not hold it forever.
  if (auto r = d.Conn->SetDeadline(deadlineOf(ctx, clock)); !r) {
    d.Conn->Close();
    co_return r.error();
  }
  auto tls = co_await netconn::TLSClientConn::Handshake(ctx, d.Conn, std::move(cfg));
  if (!tls) {
    d.Conn->Close();
    co_return errs::Errorf("%w: %w", ErrTLS, tls.error());
  }
  // The handshake ran under the context's deadline; the carrier sets its own.
  (*tls)->SetDeadline({});
  d.Conn = *tls;
  co_return d;
}

namespace {

// GCC 12 takes the frame allocator of Asio's coroutines for a mismatched
// one when this frame is freed on its error path.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<Handshaken>> runHandshake(Context ctx, netconn::ConnPtr nc, link::Kind kind,
                                                 rt::Duration connect, std::shared_ptr<const handshake::Config> cfg,
                                                 rt::Clock* clockp) {
  rt::Clock& clock = *clockp;
  if (auto r = nc->SetDeadline(deadlineOf(ctx, clock)); !r) co_return r.error();
  auto init = handshake::Initiate(*cfg);
  if (!init) co_return init.error();
  auto x = co_await netconn::UnderContext<exchanged>(ctx, nc, exchange(nc, std::move(init->second), &clock));
  if (!x) co_return x.error();
  auto done = init->first.Complete(x->reply);
  if (!done) co_return done.error();
  handshake::Welcome& welcome = done->first;
  const handshake::Keys& keys = done->second;
  if (auto r = nc->SetDeadline({}); !r) co_return r.error();
  auto c = newConn(nc, keys, kind, welcome.Carrier, connect, clock);
  if (!c) co_return c.error();
  if (welcome.Time != 0) handshakeAccess::setOffset(**c, clockOffset(welcome.Time, x->sent, x->received));
  co_return Handshaken{*c, std::move(welcome)};
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<Result<Handshaken>> Handshake(Context ctx, netconn::ConnPtr nc, link::Kind kind, rt::Duration connect,
                                              handshake::Config cfg, rt::Clock& clock) {
  // Kept out of the coroutine frame: the configuration is large and holds
  // secrets that need not be copied again.
  return runHandshake(std::move(ctx), std::move(nc), kind, connect,
                      std::make_shared<const handshake::Config>(std::move(cfg)), &clock);
}

}  // namespace vrx::carrier
