/*
 * Reads the opening of an inbound connection, tells SOCKS5 from HTTP by its first byte, and turns
 * either into one request. readRequest fills a headReader and hands it to readSocks or readHTTP,
 * which parse what has been gathered, read more while the parser is undecided, and consume what
 * they used. Unconsumed bytes go into a bufferedConn, so the relay has to read through that
 * wrapper and not the raw connection. refusal and notEstablished turn errors into an outcome,
 * answer writes it in the client's protocol, and refuse then closes without losing it.
 */
#include "engine/internal/inbound/request.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/inbound/socks.h"

namespace vrx::inbound {

namespace {

using netconn::ConnPtr;

rt::TimePoint now() { return rt::RealClock().Now(); }

// What was read of a request so far. At most maxHeader bytes are read
// while the request is read; the rest of the connection stays unread.
class headReader {
 public:
  explicit headReader(ConnPtr c) : c_(std::move(c)) {}

  // Points into acc_, so a view or text taken before Fill must not be used after it: the resize
  // there may move the storage.
  std::span<const uint8_t> View() const { return std::span(acc_).subspan(off_); }
  std::string_view Text() const {
    auto v = View();
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  void Consume(size_t n) { off_ += n; }
  // Wipes the bytes [from, from + n) of the view (login fields).
  void Wipe(size_t from, size_t n) { OPENSSL_cleanse(acc_.data() + off_ + from, n); }

  // Reads some more bytes. ErrMalformed once the allowance is used up.
  asio::awaitable<Result<void>> Fill() {
    // Consume only moves off_ and acc_ keeps the used bytes, so the allowance covers greeting,
    // login and request together, not each message.
    if (acc_.size() >= maxHeader) co_return errs::Errorf("%w: request longer than %d bytes", ErrMalformed, maxHeader);
    size_t old = acc_.size();
    // Room is made first and cut to what arrived afterwards, so View never shows bytes that were
    // not received. With 100 bytes held and maxHeader far off, the room ends at 4196; if 20 arrive
    // the size becomes 120, and on an error it goes back to 100.
    acc_.resize(std::min(old + 4096, maxHeader));
    auto n = co_await c_->Read(std::span(acc_).subspan(old));
    acc_.resize(old + (n ? *n : 0));
    if (!n) co_return n.error();
    co_return Result<void>();
  }

  // Feeds parse until it decides. A read error comes back as the error.
  template <class T, class F>
  asio::awaitable<Result<Parsed<T>>> Next(F parse) {
    for (;;) {
      // parse gets the whole view from its start each round, so it needs no memory of earlier
      // rounds. It runs before any read, because the next message may have arrived together with
      // the last one. Its verdict on bad input sits inside Parsed, so callers check both the
      // Result and Err.
      Parsed<T> p = parse(View());
      if (!p.More()) co_return p;
      if (auto r = co_await Fill(); !r) co_return r.error();
    }
  }

  std::vector<uint8_t> Rest() const { return {acc_.begin() + static_cast<ptrdiff_t>(off_), acc_.end()}; }

 private:
  ConnPtr c_;
  std::vector<uint8_t> acc_;
  size_t off_ = 0;
};

asio::awaitable<Result<void>> writeBytes(ConnPtr c, std::span<const uint8_t> b) { co_return co_await c->Write(b); }

// Takes the text by value so that the coroutine's frame owns the bytes while the write is pending.
asio::awaitable<Result<void>> writeText(ConnPtr c, std::string text) {
  co_return co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// RFC 1929: read the login, check it, answer. Always answers.
asio::awaitable<Result<void>> authenticate(headReader& in, ConnPtr c, const Credentials& creds) {
  auto p = co_await in.Next<Login>(ParseLogin);
  Error readErr;
  bool ok = false;
  if (!p) {
    readErr = p.error();
  } else if (p->Err) {
    readErr = p->Err;
  } else {
    ok = creds.Match(p->Value.User, p->Value.Pass);
    // Wipe counts from the current offset, so it has to run before Consume moves it; the other way
    // round it would clear bytes that follow the login.
    in.Wipe(0, p->Used);
    in.Consume(p->Used);
  }
  const uint8_t ans[2] = {authVersion, ok ? authSuccess : authFailure};
  if (auto w = co_await writeBytes(c, ans); !w) co_return w.error();
  // The join keeps ErrAuth visible to errs::Is next to the read or parse error behind it; the
  // caller drains the connection on ErrAuth.
  if (!ok) co_return readErr ? errs::Join({ErrAuth, readErr}) : ErrAuth;
  co_return Result<void>();
}

asio::awaitable<Result<request>> readSocks(headReader& in, ConnPtr c, bool associateAvailable, CredentialsPtr creds,
                                           bool needLogin) {
  auto g = co_await in.Next<Greeting>(ParseGreeting);
  if (!g) co_return g.error();
  if (g->Err) co_return g->Err;
  uint8_t method = ChooseMethod(g->Value.Methods, needLogin, creds != nullptr);
  // Only the greeting is dropped. A login or request sent right behind it stays at the front of
  // the view for the next parser.
  in.Consume(g->Used);
  const uint8_t choice[2] = {socksVersion, method};
  if (auto w = co_await writeBytes(c, choice); !w) co_return w.error();
  if (method == methodNoGood) co_return ErrAuth;
  if (method == methodPassword) {
    // creds is dereferenced here, so the password method may be chosen only when creds is set;
    // that is why ChooseMethod is told whether it is.
    if (auto a = co_await authenticate(in, c, *creds); !a) co_return a.error();
  }

  auto parse = [associateAvailable](std::span<const uint8_t> b) { return ParseSocksRequest(b, associateAvailable); };
  auto p = co_await in.Next<SocksRequest>(parse);
  Error err;
  int rep = noReply;
  if (!p) {
    err = p.error();
    // Once the fixed part has arrived the client waits for a reply.
    if (in.View().size() >= 4) rep = repFailure;
  } else if (p->Err) {
    err = p->Err;
    rep = p->Reply;
  }
  // A failure is answered only when a reply code was chosen. If the read fails with 3 bytes of the
  // request in view, rep is still noReply and the client gets nothing; with 4 it gets repFailure.
  if (err) {
    if (rep != noReply) {
      auto reply = MakeReply(static_cast<uint8_t>(rep));
      co_await writeBytes(c, reply.Span());
    }
    co_return err;
  }
  in.Consume(p->Used);
  request r;
  r.socks = true;
  r.associate = p->Value.Associate;
  r.fixedPort = p->Value.FixedPort;
  r.dst = std::move(p->Value.Dst);
  co_return r;
}

asio::awaitable<Result<request>> readHTTP(headReader& in, ConnPtr c, CredentialsPtr creds) {
  HeadParse h;
  for (;;) {
    h = ParseHead(in.Text(), h.Scanned);
    if (h.Used || h.Err) break;
    if (auto r = co_await in.Fill(); !r) {
      // A head longer than the allowance is answered with 400 like a malformed one. Other read
      // errors end the exchange without an answer.
      if (errs::Is(r.error(), ErrMalformed)) {
        h.Err = r.error();
        break;
      }
      co_return r.error();
    }
  }
  if (h.Err) {
    co_await writeText(c, StatusAnswer(400));
    co_return errs::Join({ErrMalformed, h.Err});
  }
  in.Consume(h.Used);
  // The login is checked before the target is looked at, so a client that fails it gets the login
  // answer even if its target is bad too. creds is null when no login is asked for.
  if (creds && !ProxyAuthorized(h.Req, *creds)) {
    co_await writeText(c, std::string(answerAuthRequired));
    co_return ErrAuth;
  }
  auto dst = HTTPTarget(h.Req);
  if (!dst) {
    co_await writeText(c, StatusAnswer(400));
    co_return dst.error();
  }
  request r;
  r.dst = std::move(*dst);
  // CONNECT leaves forward empty, which is how answer and the relay tell a tunnel from a request
  // to pass on. For other methods PrepareForward works on h.Req before the move empties it.
  if (h.Req.Method != "CONNECT") {
    if (auto f = PrepareForward(h.Req); !f) {
      co_await writeText(c, StatusAnswer(400));
      co_return f.error();
    }
    r.forward = std::move(h.Req);
  }
  co_return r;
}

}  // namespace

// With 6 bytes pending and room for 4, the first call copies 4 and leaves off_ at 4; the second
// copies 2, frees the storage and sets off_ back to 0. So off_ below the size means bytes are
// left.
size_t bufferedConn::takePending(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), pending_.size() - off_);
  std::memcpy(buf.data(), pending_.data() + off_, n);
  off_ += n;
  if (off_ == pending_.size()) {
    pending_ = {};
    off_ = 0;
  }
  return n;
}

std::shared_ptr<bufferedConn> bufferedConn::Over(netconn::ConnPtr c) {
  std::vector<uint8_t> rest;
  if (off_ < pending_.size()) rest.assign(pending_.begin() + static_cast<std::ptrdiff_t>(off_), pending_.end());
  pending_ = {};
  off_ = 0;
  return std::make_shared<bufferedConn>(std::move(c), std::move(rest));
}

asio::awaitable<Result<size_t>> bufferedConn::Read(std::span<uint8_t> buf) {
  // Pending bytes and socket bytes are not mixed in one call: the read returns short instead of
  // waiting on the socket with data in hand.
  if (off_ < pending_.size()) co_return takePending(buf);
  co_return co_await c_->Read(buf);
}

// What is left of the bytes read past the request fills the parts first,
// as Read hands it over; the socket is read only once it is gone.
asio::awaitable<Result<size_t>> bufferedConn::ReadParts(std::span<const std::span<uint8_t>> parts) {
  if (off_ < pending_.size()) {
    size_t n = 0;
    for (auto p : parts) {
      if (off_ >= pending_.size()) break;
      n += takePending(p);
    }
    co_return n;
  }
  co_return co_await c_->ReadParts(parts);
}

asio::awaitable<readResult> readRequest(ConnPtr conn, CredentialsPtr creds, bool needLogin, bool associateAvailable) {
  readResult out;
  // One deadline spans the whole exchange, logins and answers included, so a client sending a byte
  // at a time cannot stretch it. It is set back below on success and failure alike, before the
  // caller uses the connection.
  conn->SetDeadline(now() + requestTimeout);
  headReader in(conn);
  if (auto r = co_await in.Fill(); !r) {
    out.req = r.error();
  } else {
    // With a login required but none configured, the client still goes through the login and every
    // pair is refused, instead of being let in for want of credentials.
    if (needLogin && !creds) creds = Credentials::RefuseEveryPair();
    if (in.View()[0] == socksVersion) {
      out.req = co_await readSocks(in, conn, associateAvailable, creds, needLogin);
    } else {
      // Named first: GCC 12 mishandles a conditional's temporary inside a
      // co_await expression.
      CredentialsPtr check;
      // HTTP checks a login only if one is needed, so check stays null for a loopback client.
      // SOCKS gets creds either way, since there the client's offered methods count too.
      if (needLogin) check = creds;
      out.req = co_await readHTTP(in, conn, check);
    }
  }
  conn->SetDeadline(rt::TimePoint{});
  if (out.req) out.conn = std::make_shared<bufferedConn>(conn, in.Rest());
  co_return out;
}

asio::awaitable<Result<void>> answerSocks(ConnPtr conn, uint8_t code, std::optional<asio::ip::udp::endpoint> bound) {
  std::optional<wire::IP> ip;
  uint16_t port = 0;
  if (bound) {
    auto a = bound->address();
    if (a.is_v4()) {
      ip = wire::IP::V4(a.to_v4().to_bytes());
    } else {
      ip = wire::IP::V6(a.to_v6().to_bytes());
    }
    port = bound->port();
  }
  auto rep = MakeReply(code, ip, port);
  conn->SetWriteDeadline(now() + replyTimeout);
  auto r = co_await conn->Write(rep.Span());
  conn->SetWriteDeadline(rt::TimePoint{});
  co_return r;
}

asio::awaitable<Result<void>> answer(ConnPtr conn, const request& req, outcome o) {
  // A forwarded request gets no success line from the proxy; the response relayed from upstream is
  // the client's answer.
  if (req.forward && o.http == success.http) co_return Result<void>();
  if (req.socks) co_return co_await answerSocks(conn, o.socks);
  conn->SetWriteDeadline(now() + replyTimeout);
  std::string text = o.http == success.http ? std::string(answerConnected) : StatusAnswer(o.http);
  auto r = co_await writeText(conn, std::move(text));
  conn->SetWriteDeadline(rt::TimePoint{});
  co_return r;
}

asio::awaitable<void> refuse(ConnPtr conn) {
  conn->CloseWrite();
  // Set once before the loop, so the limit holds for the whole drain and not for each read.
  conn->SetReadDeadline(now() + refusalLinger);
  auto buf = bufpool::Get(bufpool::ChunkSize);
  size_t drained = 0;
  // The byte limit is tested between reads, so the last one may run past it by part of a chunk.
  // End of stream, the deadline and other errors leave through the break.
  while (drained < refusalDrain) {
    auto n = co_await conn->Read(buf.Span());
    if (!n) break;
    drained += *n;
  }
  bufpool::Put(std::move(buf));
  conn->Close();
}

outcome refusal(const Error& err) {
  // The order matters for joined errors: a blocked flow that also carries a DialError is reported
  // as blocked. Dial causes not listed below fall through to failed.
  if (errs::Is(err, ErrBlocked)) return blocked;
  if (errs::Is(err, ErrUnavailable)) return unavailable;
  if (const auto* d = errs::As<DialError>(err)) {
    switch (d->Cause) {
      case Cause::Refused:
        return {5, 502};
      case Cause::HostUnreachable:
        return {4, 502};
      case Cause::NetUnreachable:
        return {3, 502};
      case Cause::TimedOut:
        return {6, 504};
      default:
        break;
    }
  }
  return failed;
}

outcome notEstablished(const Error& err) {
  // The stream's code is trusted for an answer only if the remote side sent it. A local error
  // skips these cases and becomes a timeout or the general failure.
  if (const auto* s = errs::As<relay::StreamError>(err); s && s->Remote) {
    if (s->Code == wire::CodeDialRefused) return {5, 502};
    if (s->Code == wire::CodeDialTimeout) return {6, 504};
    if (s->Code == wire::CodeDialUnreachable || s->Code == wire::CodeDNSFailed) return {4, 502};
    if (s->Code == wire::CodeForbidden) return blocked;
  }
  if (errs::Is(err, rt::ErrDeadlineExceeded)) return {6, 504};
  return failed;
}

namespace {

asio::awaitable<Result<void>> sendForward(std::shared_ptr<const request> req, ConnPtr conn, relay::Writer* wp) {
    relay::Writer& w = *wp;
    const HTTPRequest& r = *req->forward;
    std::string head = ForwardHead(r);
    if (auto h = co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())); !h) {
      co_return h.error();
    }
    if (r.Body == BodyKind::None) co_return Result<void>();
    auto buf = bufpool::Get(bufpool::ChunkSize);
    uint64_t left = r.Length;
    ChunkScanner chunks;
    Error err;
    // A body of known length runs until left is 0, a chunked one until the scanner has seen its
    // end. With Length 10 the first read is capped at 10 bytes; if 4 arrive, the next is capped at
    // 6, so nothing behind the body is read.
    while (r.Body == BodyKind::Length ? left > 0 : !chunks.Done()) {
      auto span = buf.Span();
      if (r.Body == BodyKind::Length) span = span.first(static_cast<size_t>(std::min<uint64_t>(left, span.size())));
      auto n = co_await conn->Read(span);
      if (!n) {
        // A clean end of stream in mid-body is turned into ErrMalformed, since the upstream was
        // promised more. Errors in this loop break instead of returning, so that the buffer goes
        // back to the pool.
        err = errs::Is(n.error(), netconn::ErrEOF) ? errs::Errorf("%w: body ended early", ErrMalformed) : n.error();
        break;
      }
      size_t take = *n;
      if (r.Body == BodyKind::Length) {
        left -= take;
      } else {
        auto used = chunks.Feed(std::string_view(reinterpret_cast<const char*>(span.data()), take));
        if (!used) {
          err = used.error();
          break;
        }
        // Bytes behind the body's end are not forwarded: the flow carries
        // one request.
        take = *used;
      }
      if (auto wr = co_await w.Write(span.first(take)); !wr) {
        err = wr.error();
        break;
      }
    }
    bufpool::Put(std::move(buf));
    if (err) co_return err;
    co_return Result<void>();
}

}  // namespace

relay::SendFunc forwardSend(std::shared_ptr<const request> req, ConnPtr conn) {
  // The lambda is no coroutine itself: it copies req and conn into sendForward's frame, so the
  // awaitable stays valid after the lambda is gone. The writer is only pointed to and must outlive
  // the send.
  return [req, conn](relay::Writer& w) { return sendForward(req, conn, &w); };
}

}  // namespace vrx::inbound
