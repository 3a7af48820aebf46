#include "engine/internal/carrier/acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>

#include "engine/internal/carrier/probe.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"

// GCC 12 takes the frame allocator of Asio's coroutines for a mismatched
// one when frames holding handshake results are freed.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrx::carrier {

namespace {

// The connection the TLS server reads from: it notes whether the peer sent
// anything at all and keeps its first five bytes. A peer whose first bytes
// are plain HTTP gets the HTTPS server's answer and nothing of the TLS
// layer's making ahead of it.
class heardConn final : public netconn::Conn {
 public:
  explicit heardConn(netconn::ConnPtr c) : c_(std::move(c)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto n = co_await c_->Read(buf);
    if (n && *n > 0) {
      heard = true;
      for (size_t i = 0; i < *n && first.size() < 5; i++) first.push_back(buf[i]);
    }
    co_return n;
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    if (plaintext()) co_return netconn::ErrClosed;
    co_return co_await c_->WriteParts(parts);
  }
  Result<void> SetReadDeadline(netconn::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(netconn::TimePoint t) override { return c_->SetWriteDeadline(t); }
  rt::Clock& DeadlineClock() const override { return c_->DeadlineClock(); }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

  bool plaintext() const { return plaintextHTTP(first); }

  bool heard = false;
  std::vector<uint8_t> first;

 private:
  netconn::ConnPtr c_;
};

bool timedOut(const Error& err) { return errs::Is(err, netconn::ErrDeadline); }

netconn::TimePoint later(netconn::TimePoint a, netconn::TimePoint b) { return a > b ? a : b; }

// Lets the peer read the answer before the close: with unread data in it,
// the close would reset the connection and could destroy the answer.
asio::awaitable<void> drainProbe(netconn::ConnPtr c, netconn::TimePoint deadline, rt::Clock* clock) {
  (void)c->CloseWrite();
  const auto until = clock->Now() + probeDrain;
  (void)c->SetReadDeadline(until < deadline ? until : deadline);
  std::array<uint8_t, 4096> sink;
  while (co_await c->Read(sink)) {
  }
}

asio::awaitable<void> writeAnswer(netconn::ConnPtr c, std::string_view answer) {
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
}

// Reads one request head, starting with the byte already read, and answers
// it as a web server would. The connection is closed on every path.
asio::awaitable<void> answerProbe(netconn::ConnPtr c, uint8_t firstByte, netconn::TimePoint deadline,
                                  rt::Clock* clock) {
  probeHead head;
  std::vector<uint8_t> buf(probeReadBuffer);
  std::vector<uint8_t> rest;
  const uint8_t one[1] = {firstByte};
  size_t used = head.Feed(one);
  (void)used;
  while (head.state() == probeHead::needMore) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto got = std::span<const uint8_t>(buf).first(*n);
    used = head.Feed(got);
    if (head.state() == probeHead::parsed) rest.assign(got.begin() + used, got.end());
  }
  (void)c->SetWriteDeadline(later(deadline, clock->Now() + probeAnswerWithin));
  switch (head.state()) {
    case probeHead::needMore:
      // The end of the stream, a time-out or a failed read: a web server
      // says nothing to a request it never got.
      break;
    case probeHead::tooLarge:
      co_await writeAnswer(c, answerHeadTooLarge);
      co_await drainProbe(c, deadline, clock);
      break;
    case probeHead::badTransferCoding:
      co_await writeAnswer(c, answerTransferCoding);
      break;
    case probeHead::unreadable:
      co_await writeAnswer(c, answerUnreadable);
      break;
    case probeHead::parsed: {
      const probeRequest& req = head.Request();
      if (auto pre = rejection(req, head.Head())) {
        co_await writeAnswer(c, *pre);
        break;
      }
      const probeVerdict v = verdictOf(req);
      co_await writeAnswer(c, appendAnswer(v.code, req, clock->Wall()));
      probeBody body(req);
      if (body.Wanted() && body.Feed(rest)) {
        while (auto n = co_await c->Read(buf)) {
          if (!body.Feed(std::span<const uint8_t>(buf).first(*n))) break;
        }
      }
      if (body.Early() && v.code == 400 && !v.awaited) co_await drainProbe(c, deadline, clock);
      break;
    }
  }
  (void)c->Close();
}

// The server side of TLS over conn. Failures say what the peer sees.
asio::awaitable<Result<netconn::ConnPtr>> serverTLS(netconn::ConnPtr conn, SSL_CTX* tls, rt::Clock* clock) {
  auto heard = std::make_shared<heardConn>(conn);
  // Bounded by the connection's deadline alone.
  auto t = co_await netconn::TLSServerConn::Handshake(Context(), heard, tls);
  if (t) co_return netconn::ConnPtr(*t);
  if (heard->plaintext()) {
    (void)conn->SetWriteDeadline(clock->Now() + probeAnswerWithin);
    co_await writeAnswer(conn, answerHTTPOnTLS);
    (void)conn->Close();
    co_return ErrAnswered;
  }
  if (!heard->heard && timedOut(t.error())) co_return errs::Join({handshake::ErrSilence, t.error()});
  (void)conn->Close();
  co_return errs::Errorf("%w: %w", ErrTLSHandshake, t.error());
}

asio::awaitable<Result<AcceptedCarrier>> acceptGated(const Acceptor* a, Context ctx, netconn::ConnPtr raw,
                                                     link::Kind kind, std::function<bool()> admit) {
  rt::Clock* clock = a->Clock;
  const netconn::TimePoint deadline = deadlineOf(ctx, *clock);
  if (auto r = raw->SetDeadline(deadline); !r) co_return r.error();
  netconn::ConnPtr c = raw;
  if (kind == link::TLS) {
    auto t = co_await serverTLS(raw, a->TLS.get(), clock);
    if (!t) co_return t.error();
    c = *t;
  }

  std::array<uint8_t, 2> head{};
  auto n = co_await c->Read(std::span(head).first(1));
  if (!n) {
    if (timedOut(n.error())) co_return errs::Join({handshake::ErrSilence, n.error()});
    // Nothing to parse: a web server closes without a word.
    (void)c->Close();
    co_return ErrAnswered;
  }
  if (head[0] > lastMessage1Byte) {
    co_await answerProbe(c, head[0], deadline, clock);
    co_return ErrAnswered;
  }
  if (auto r = co_await netconn::ReadFull(*c, std::span(head).subspan(1)); !r) {
    co_return errs::Join({handshake::ErrSilence, r.error()});
  }
  auto len = handshake::messageLength(head);
  if (!len) co_return errs::Join({handshake::ErrSilence, len.error()});
  std::vector<uint8_t> msg1(*len);
  if (!msg1.empty()) {
    if (auto r = co_await netconn::ReadFull(*c, msg1); !r) co_return errs::Join({handshake::ErrSilence, r.error()});
  }
  if (admit && !admit()) co_return ErrAbandoned;

  handshake::Answer ans = co_await handshake::Respond(*a->Responder, ctx, std::move(msg1));
  if (ans.Message2.empty()) co_return ans.Err ? ans.Err : handshake::ErrSilence;
  auto framed = handshake::frameMessage(ans.Message2);
  if (!framed) co_return framed.error();
  if (auto r = co_await c->Write(*framed); !r) co_return r.error();
  if (!ans.Accepted) co_return ans.Err;
  if (auto r = c->SetDeadline({}); !r) co_return r.error();
  tuneCarrier(raw);
  auto carrier = newConn(c, ans.Accepted->Keys, kind, ans.Accepted->Welcome.Carrier, rt::Duration(0), *clock);
  if (!carrier) co_return carrier.error();
  co_return AcceptedCarrier{*carrier, std::move(*ans.Accepted)};
}

std::vector<uint8_t> intBytes(int v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

}  // namespace

asio::awaitable<Result<AcceptedCarrier>> Acceptor::AcceptGated(Context ctx, netconn::ConnPtr conn, link::Kind kind,
                                                               std::function<bool()> admit) const {
  return acceptGated(this, std::move(ctx), std::move(conn), kind, std::move(admit));
}

void tuneCarrier(const netconn::ConnPtr& c) {
  auto* tcp = dynamic_cast<netconn::TCPConn*>(c.get());
  if (tcp == nullptr) return;
  (void)tcp->SetRawOption(IPPROTO_TCP, TCP_NOTSENT_LOWAT, intBytes(notSentLowat));
  const std::string_view bbr = "bbr";
  (void)tcp->SetRawOption(IPPROTO_TCP, TCP_CONGESTION, std::vector<uint8_t>(bbr.begin(), bbr.end()));
}

}  // namespace vrx::carrier
