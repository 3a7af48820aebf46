#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsclient.h"
#include "engine/internal/netconn/tlsserver.h"
#include "engine/internal/record/record.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/tls13/testserver.h"

namespace vrx::netconn {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Two ends of one loopback TCP connection, each on its own loop.
struct pair {
  rt::Loops loops{2};
  ConnPtr a, b;

  explicit pair(rt::Clock& clock = rt::RealClock()) {
    tcp::acceptor acc(loops.At(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto accepted = acc.async_accept(asio::use_future);
    auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto dialed = rt::testing::RunOn(loops.At(0).get_executor(), DialTCP(Context(), addr, clock));
    EXPECT_TRUE(dialed) << dialed.error().Message();
    a = *dialed;
    b = TCPConn::New(accepted.get(), clock);
  }
  ~pair() {
    a->Close();
    b->Close();
    loops.Stop();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(loops.At(0), std::move(aw), asio::use_future);
  }
};

asio::awaitable<Result<size_t>> readSome(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  co_return co_await c->Read(buf);
}

// Writes until the peer's window is full and a write blocks.
asio::awaitable<Result<void>> writeForever(ConnPtr c) {
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    auto r = co_await c->Write(chunk);
    if (!r) co_return r;
  }
}

bool pending(std::future<Result<size_t>>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

TEST(TCPConn, DeadlinesWakeOnlyTheirDirectionAndStick) {
  pair p;
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(pending(read));
  // A write deadline leaves the blocked read alone.
  ASSERT_TRUE(p.a->SetWriteDeadline(pastTime));
  ASSERT_TRUE(pending(read));
  ASSERT_TRUE(p.a->SetReadDeadline(pastTime));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrDeadline)) << r.error().Message();

  // Sticky: a later read fails at once, even with data waiting.
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(1).get_executor(), p.b->Write(std::vector<uint8_t>{1, 2, 3})));
  auto again = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 16));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errs::Is(again.error(), ErrDeadline));

  // Cleared, the data is still there.
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  auto got = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 16));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3u);
}

TEST(TCPConn, DeadlineOnAFakeClock) {
  rt::FakeClock clock;
  pair p(clock);
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 10s));
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s - 1ms);
  ASSERT_TRUE(pending(read));
  clock.Advance(1ms);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrDeadline));
}

// Writers push the deadline forward on every write: the timer armed for the
// first one must not fire the operation early, must follow the deadline that
// is in force when it goes off, and an earlier deadline must still win.
TEST(TCPConn, DeadlineMovedForwardAndBack) {
  rt::FakeClock clock;
  pair p(clock);
  const auto start = clock.Now();
  ASSERT_TRUE(p.a->SetReadDeadline(start + 10s));
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(clock.AwaitPending(1));
  for (int i = 1; i <= 100; i++) ASSERT_TRUE(p.a->SetReadDeadline(start + 10s + i * 100ms));
  clock.Advance(10s);
  ASSERT_TRUE(pending(read));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s - 1ms);
  ASSERT_TRUE(pending(read));
  clock.Advance(1ms);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrDeadline));

  // Cleared and set far out, then pulled in: the nearer one ends the read.
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1h));
  auto again = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(pending(again));
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1s));
  ASSERT_TRUE(pending(again));
  clock.Advance(1s);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(again.get().error(), ErrDeadline));

  // A cleared deadline leaves the read alone when the old timer goes off.
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1s));
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  auto cleared = p.spawn(readSome(p.a, 16));
  clock.Advance(2s);
  ASSERT_TRUE(pending(cleared));
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(1).get_executor(), p.b->Write(std::vector<uint8_t>{7})));
  ASSERT_EQ(cleared.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cleared.get());
}

TEST(TCPConn, CloseWakesBlockedReadAndWrite) {
  pair p;
  auto read = p.spawn(readSome(p.a, 16));
  auto write = p.spawn(writeForever(p.a));
  ASSERT_TRUE(pending(read));
  ASSERT_EQ(write.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(p.a->Close());
  ASSERT_TRUE(p.a->Close());  // idempotent
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrClosed));
  EXPECT_TRUE(errs::Is(write.get().error(), ErrClosed));
  EXPECT_TRUE(errs::Is(p.a->SetDeadline({}).error(), ErrClosed));
}

TEST(TCPConn, WriteDeadlineEndsAStuckWrite) {
  pair p;
  auto write = p.spawn(writeForever(p.a));
  ASSERT_EQ(write.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(p.a->SetWriteDeadline(pastTime));
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(write.get().error(), ErrDeadline));
}

// Writers move the write deadline on every write, yet most writes never
// wait: only a wait arms a timer, and one that begins after the deadline was
// set still ends at it.
TEST(TCPConn, OnlyAWaitArmsTheDeadlinesTimer) {
  rt::FakeClock clock;
  pair p(clock);
  ASSERT_TRUE(p.a->SetWriteDeadline(clock.Now() + 10s));
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(0).get_executor(), p.a->Write(std::vector<uint8_t>{1, 2, 3})));
  EXPECT_EQ(clock.Pending(), 0u);
  auto write = p.spawn(writeForever(p.a));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s - 1ms);
  ASSERT_EQ(write.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(write.get().error(), ErrDeadline));
}

// Reads that always find bytes and writes that always find room, as on a
// socket whose peer keeps up: nothing done on it ever waits.
class eagerConn final : public LoopConn {
 public:
  explicit eagerConn(asio::any_io_executor ex) : LoopConn(std::move(ex), rt::RealClock()) {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

 private:
  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf) override { co_return buf.size(); }
  asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>>) override { co_return Error{}; }
  void closeHere() override {}
};

// A task whose reads or writes never wait still takes turns with the other
// tasks of its loop. A carrier's reader on a download that kept up held its
// loop until the writer beside it, whose socket had long turned writable,
// failed on its deadline.
TEST(LoopConn, ABusyDirectionTakesTurnsWithTheLoopsOtherTasks) {
  rt::Loops loops{1};
  auto ex = loops.At(0).get_executor();
  auto c = std::make_shared<eagerConn>(ex);
  constexpr int ops = 10 * LoopConn::maxRun;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "writes" : "reads");
    // Both tasks run on the loop; the test reads what they left once both
    // have ended.
    int done = 0;
    std::vector<int> seen;
    auto busy = [ex, c, write, &done, &seen]() -> asio::awaitable<void> {
      // Begins once the other task has: the test thread spawns them one
      // after the other, and may be descheduled in between.
      while (seen.empty()) co_await asio::post(ex, asio::use_awaitable);
      std::array<uint8_t, 1> b{};
      for (int i = 0; i < ops; i++) {
        bool ok = write ? static_cast<bool>(co_await c->Write(b)) : static_cast<bool>(co_await c->Read(b));
        EXPECT_TRUE(ok);
        done++;
      }
    };
    auto other = [ex, &done, &seen]() -> asio::awaitable<void> {
      while (done < ops) {
        seen.push_back(done);
        co_await asio::post(ex, asio::use_awaitable);
      }
      seen.push_back(done);
    };
    auto b = asio::co_spawn(ex, busy, asio::use_future);
    auto o = asio::co_spawn(ex, other, asio::use_future);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
    // Operations of the busy task between two turns of the other.
    int longest = 0, last = 0;
    for (int n : seen) {
      longest = std::max(longest, n - last);
      last = n;
    }
    EXPECT_LE(longest, 2 * LoopConn::maxRun) << "the other task ran " << seen.size() << " times";
  }
}

asio::awaitable<Result<void>> readFull(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  co_return co_await ReadFull(*c, buf);
}

asio::awaitable<Result<std::vector<uint8_t>>> readBytes(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  if (auto r = co_await ReadFull(*c, buf); !r) co_return r.error();
  co_return buf;
}

TEST(TCPConn, DialEndsWithItsContext) {
  // A listener whose queue is full drops every further SYN: the dial waits
  // until its context ends.
  rt::testing::FullListener hole("127.0.0.1");
  ASSERT_TRUE(hole.Ok());

  rt::Loops loops{1};
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto addr = "127.0.0.1:" + std::to_string(hole.Port());
  auto dialed = asio::co_spawn(loops.At(0), DialTCP(ctx, addr), asio::use_future);
  ASSERT_EQ(dialed.wait_for(200ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(dialed.wait_for(5s), std::future_status::ready);
  auto c = dialed.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errs::Is(c.error(), rt::ErrCanceled)) << c.error().Message();
  loops.Stop();
}

TEST(TCPConn, DialToAPortWithoutListenerIsRefused) {
  // Bound and not listening: the port stays ours and every SYN to it is
  // reset. On loopback the reset comes back inside connect itself.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  rt::Loops loops{1};
  auto addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto c = rt::testing::RunOn(loops.At(0).get_executor(), DialTCP(Context(), addr));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("connect: Connection refused"), std::string::npos) << c.error().Message();
  loops.Stop();
  ::close(bound);
}

TEST(TCPConn, EndOfStream) {
  struct Case {
    size_t sent;
    Error want;
  } cases[] = {{0, ErrEOF}, {3, record::ErrUnexpectedEOF}};
  for (const auto& c : cases) {
    pair p;
    auto ex = p.loops.At(1).get_executor();
    ASSERT_TRUE(rt::testing::RunOn(ex, p.b->Write(std::vector<uint8_t>(c.sent, 7))));
    // Closing the socket sends FIN after the data.
    ASSERT_TRUE(p.b->Close());
    auto r = rt::testing::RunOn(p.loops.At(0).get_executor(), readFull(p.a, 8));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), c.want)) << c.sent << ": " << r.error().Message();
  }
}

// The socket goes on as a connection of another loop: bytes already in its
// buffer and those after them arrive there, the peer sees no end until the
// successor closes, the old connection reads as closed, and a deadline left
// on it (a handshake's, say) does not come along.
TEST(TCPConn, MoveToHandsTheSocketToAnotherLoop) {
  pair p;
  rt::Loops other{1};
  auto there = other.At(0).get_executor();
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(0).get_executor(), p.a->Write(std::vector<uint8_t>{1, 2, 3})));
  ASSERT_TRUE(p.b->SetReadDeadline(rt::RealClock().Now() - 1s));
  auto b = std::static_pointer_cast<TCPConn>(p.b);
  auto move = [&] { return b->MoveTo(there); };
  auto moved = asio::post(p.loops.At(1), asio::use_future(move)).get();
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE((*moved)->Executor() == asio::any_io_executor(there));
  EXPECT_EQ((*moved)->RemoteAddr(), p.b->RemoteAddr());

  auto n = rt::testing::RunOn(there, readFull(*moved, 3));
  EXPECT_TRUE(n) << n.error().Message();
  auto old = rt::testing::RunOn(p.loops.At(1).get_executor(), readSome(p.b, 8));
  ASSERT_FALSE(old);
  EXPECT_TRUE(errs::Is(old.error(), ErrClosed)) << old.error().Message();
  EXPECT_FALSE(asio::post(p.loops.At(1), asio::use_future(move)).get()) << "moved twice";

  auto back = p.spawn(readSome(p.a, 8));
  EXPECT_TRUE(pending(back)) << "the peer saw the old connection close";
  ASSERT_TRUE(rt::testing::RunOn(there, (*moved)->Write(std::vector<uint8_t>{4, 5})));
  auto r = back.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2u);
  ASSERT_TRUE((*moved)->Close());
  auto end = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 8));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errs::Is(end.error(), ErrEOF)) << end.error().Message();
  other.Stop();
}

// One read scatters over the parts in order, skipping empty ones; what
// does not fit waits for the next read.
TEST(TCPConn, ReadPartsFillsThePartsInOrder) {
  pair p;
  std::vector<uint8_t> sent(12);
  std::iota(sent.begin(), sent.end(), 1);
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(1).get_executor(), p.b->Write(sent)));
  std::vector<uint8_t> buf(10, 0);
  const std::span<uint8_t> whole(buf);
  const std::span<uint8_t> parts[] = {whole.first(3), whole.subspan(3, 0), whole.subspan(3, 7)};
  auto readParts = [&]() -> asio::awaitable<Result<size_t>> {
    size_t got = 0;
    while (got < whole.size()) {
      // Short reads must still leave the bytes in order: read into what is left.
      std::vector<std::span<uint8_t>> left;
      size_t skip = got;
      for (auto part : parts) {
        size_t drop = std::min(skip, part.size());
        skip -= drop;
        left.push_back(part.subspan(drop));
      }
      auto n = co_await p.a->ReadParts(left);
      if (!n) co_return n;
      got += *n;
    }
    co_return got;
  };
  auto n = rt::testing::RunOn(p.loops.At(0).get_executor(), readParts());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), sent.begin()));
  auto rest = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 8));
  EXPECT_EQ(rest.value(), 2u);
}

// One write gathers every part in order, empty ones skipped, whether the
// parts fit the write's own room or not (past the system's limit on one
// call too), and however the socket cuts the write up: each case sends far
// more than the writer's small send buffer holds, so the write waits and
// resumes mid-part.
TEST(TCPConn, WritePartsSendsEveryPartInOrder) {
  for (size_t count : {3, 40, 41, 1500}) {
    pair p;
    int small = 64 << 10;
    std::vector<uint8_t> opt(sizeof small);
    std::memcpy(opt.data(), &small, sizeof small);
    ASSERT_TRUE(std::static_pointer_cast<TCPConn>(p.a)->SetRawOption(SOL_SOCKET, SO_SNDBUF, opt));
    std::vector<std::vector<uint8_t>> held(count);
    std::vector<std::span<const uint8_t>> parts;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < count; i++) {
      // Every seventh part empty, the others of odd sizes that add up to
      // about two megabytes.
      const size_t n = i % 7 == 3 ? 0 : (2 << 20) / count + i * 13 % 977;
      held[i].resize(n);
      std::iota(held[i].begin(), held[i].end(), static_cast<uint8_t>(i * 31));
      parts.push_back(held[i]);
      want.insert(want.end(), held[i].begin(), held[i].end());
    }
    auto reading = asio::co_spawn(p.loops.At(1), readBytes(p.b, want.size()), asio::use_future);
    auto w = rt::testing::RunOn(p.loops.At(0).get_executor(), p.a->WriteParts(parts));
    ASSERT_TRUE(w) << count << ": " << w.error().Message();
    auto got = reading.get();
    ASSERT_TRUE(got) << count;
    EXPECT_TRUE(*got == want) << count << " parts arrived changed";
  }
}

// Hands the TLS server its transport's bytes at most chop at a time, and
// ends the stream a given number of bytes past a mark: a transport that
// reads short, and a client that goes away in the middle of a record.
class chopped final : public Conn {
 public:
  chopped(ConnPtr inner, size_t chop) : inner_(std::move(inner)), chop_(chop) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    size_t limit = std::min(buf.size(), chop_);
    if (cut_) {
      if (got_ >= *cut_) co_return ErrEOF;
      limit = std::min(limit, *cut_ - got_);
    }
    auto n = co_await inner_->Read(buf.first(limit));
    if (n) got_ += *n;
    co_return n;
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteParts(parts);
  }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

  // The stream ends n bytes past what was read so far.
  void CutAfter(size_t n) { cut_ = got_ + n; }

 private:
  ConnPtr inner_;
  size_t chop_;
  size_t got_ = 0;
  std::optional<size_t> cut_;
};

struct sslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A node's context with a fresh self-signed certificate.
std::unique_ptr<SSL_CTX, sslCtxFree> serverContext() {
  std::unique_ptr<SSL_CTX, sslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto der = tls13::SelfSigned(key);
  const uint8_t* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Our TLS client on loop 0 and the node's TLS server on loop 1, over one
// loopback connection whose server end reads through chopped.
struct tlsPair {
  pair p;
  std::unique_ptr<SSL_CTX, sslCtxFree> ctx = serverContext();
  std::shared_ptr<chopped> raw;
  std::shared_ptr<TLSClientConn> client;
  std::shared_ptr<TLSServerConn> server;

  // callerKeyLog: the caller logs keys on the context itself.
  explicit tlsPair(size_t chop, bool callerKeyLog = false) {
    if (callerKeyLog) SSL_CTX_set_keylog_callback(ctx.get(), [](const SSL*, const char*) {});
    raw = std::make_shared<chopped>(p.b, chop);
    auto served = asio::co_spawn(p.loops.At(1), TLSServerConn::Handshake(Context(), raw, ctx.get()), asio::use_future);
    tls13::Config cfg;
    cfg.ServerName = "node.example";
    cfg.CheckCertificates = [](std::span<const std::span<const uint8_t>>) { return Error(); };
    auto c = p.spawn(TLSClientConn::Handshake(Context(), p.a, cfg)).get();
    auto s = served.get();
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(s) << s.error().Message();
    if (c) client = *c;
    if (s) server = *s;
  }
  ~tlsPair() {
    if (client) client->Close();
    if (server) server->Close();
  }

  Result<void> send(std::span<const uint8_t> data) {
    return rt::testing::RunOn(p.loops.At(0).get_executor(), client->Write(data));
  }
  // Reads n bytes as the stream carrier does: a record's two-byte length
  // field, then its body; through views of the server's buffer (view), or
  // copied out.
  Result<std::vector<uint8_t>> receive(size_t n, bool view = false) {
    auto read = [](std::shared_ptr<TLSServerConn> c, size_t n,
                   bool view) -> asio::awaitable<Result<std::vector<uint8_t>>> {
      std::vector<uint8_t> out(n);
      for (size_t at = 0; at < n;) {
        const size_t want = std::min(n - at, at % 16384 == 0 ? size_t{2} : 16382);
        if (view) {
          auto v = co_await c->ReadView();
          if (!v) co_return v.error();
          if (!v->empty()) {
            const size_t k = std::min(v->size(), want);
            std::copy_n(v->begin(), k, out.begin() + static_cast<std::ptrdiff_t>(at));
            c->Discard(k);
            at += k;
            continue;
          }
        }
        if (auto r = co_await ReadFull(*c, std::span(out).subspan(at, want)); !r) co_return r.error();
        at += want;
      }
      co_return out;
    };
    return rt::testing::RunOn(p.loops.At(1).get_executor(), read(server, n, view));
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST(TLSServerConn, RecordsSplitOverReads) {
  struct Case {
    size_t chop;
    bool callerKeyLog, view;
  } cases[] = {{1, false, false},     {7, false, true},     {16405, false, false}, {16405, false, true},
               {1 << 20, false, true}, {7, true, false},     {1 << 20, true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "chop " << tc.chop << (tc.callerKeyLog ? ", caller's key log" : "")
                                    << (tc.view ? ", views" : ""));
    tlsPair t(tc.chop, tc.callerKeyLog);
    ASSERT_TRUE(t.server);
    // OpenSSL keeps reading where the client's secret stays the caller's.
    EXPECT_EQ(t.server->ReadsOwn(), !tc.callerKeyLog);
    // A full record, a short one, and a write the client cuts into records.
    const auto data = pattern(16384 + 100 + 40000, 3);
    std::span<const uint8_t> d(data);
    ASSERT_TRUE(t.send(d.first(16384)));
    ASSERT_TRUE(t.send(d.subspan(16384, 100)));
    ASSERT_TRUE(t.send(d.subspan(16484)));
    auto got = t.receive(data.size(), tc.view);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == data);
    // close_notify ends the stream cleanly.
    t.client->Close();
    auto end = t.receive(1, tc.view);
    ASSERT_FALSE(end);
    EXPECT_TRUE(errs::Is(end.error(), ErrEOF)) << end.error().Message();
  }
}

TEST(TLSServerConn, TransportEndingInsideARecord) {
  // The client's record of 1000 bytes is 1022 on the wire.
  struct Case {
    size_t cut;
    size_t readable;
    Error want;
  } cases[] = {{0, 0, ErrEOF}, {3, 0, record::ErrUnexpectedEOF}, {700, 0, record::ErrUnexpectedEOF},
               {1021, 0, record::ErrUnexpectedEOF}, {1022, 1000, ErrEOF}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cut);
    tlsPair t(1 << 20);
    ASSERT_TRUE(t.server);
    t.raw->CutAfter(tc.cut);
    const auto data = pattern(1000, 5);
    ASSERT_TRUE(t.send(data));
    if (tc.readable > 0) {
      auto got = t.receive(tc.readable);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(*got == data);
    }
    auto end = t.receive(1);
    ASSERT_FALSE(end);
    EXPECT_TRUE(errs::Is(end.error(), tc.want)) << end.error().Message();
  }
}

asio::awaitable<Result<void>> askKeyUpdate(std::shared_ptr<TLSServerConn> s) {
  if (auto r = s->RequestKeyUpdate(); !r) co_return r;
  const std::vector<uint8_t> one{1};
  co_return co_await s->Write(one);
}

TEST(TLSServerConn, FollowsTheClientsKeyUpdate) {
  tlsPair t(7);
  ASSERT_TRUE(t.server);
  ASSERT_TRUE(t.server->ReadsOwn());
  ASSERT_TRUE(t.server->WritesOwn());
  // The node asks for new keys; the client answers before its next record.
  ASSERT_TRUE(rt::testing::RunOn(t.p.loops.At(1).get_executor(), askKeyUpdate(t.server)));
  auto got = rt::testing::RunOn(t.p.loops.At(0).get_executor(), readSome(t.client, 8));
  ASSERT_TRUE(got) << got.error().Message();
  for (uint8_t seed = 0; seed < 3; seed++) {
    const auto data = pattern(20000, seed);
    ASSERT_TRUE(t.send(data));
    auto back = t.receive(data.size(), true);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
}

// Reads n bytes from the client.
asio::awaitable<Result<std::vector<uint8_t>>> readAll(std::shared_ptr<TLSClientConn> c, size_t n) {
  std::vector<uint8_t> out(n);
  if (auto r = co_await ReadFull(*c, out); !r) co_return r.error();
  co_return out;
}

asio::awaitable<Result<void>> writeInPlace(std::shared_ptr<TLSServerConn> s, std::vector<InPlace> recs) {
  co_return co_await s->WriteInPlace(recs);
}

TEST(TLSServerConn, SealsItsOwnRecordsBehindOpenSSLsTickets) {
  for (bool callerKeyLog : {false, true}) {
    SCOPED_TRACE(callerKeyLog ? "caller's key log" : "node's key log");
    tlsPair t(1 << 20, callerKeyLog);
    ASSERT_TRUE(t.server);
    // OpenSSL goes on sealing where it goes on reading.
    EXPECT_EQ(t.server->WritesOwn(), !callerKeyLog);
    const auto node = t.p.loops.At(1).get_executor();
    // A full record and a short one, each with room for the trailer behind
    // it; one without, which is copied; a write cut into several records.
    const auto full = pattern(tls13::MaxPlaintext, 1), part = pattern(300, 2), tight = pattern(500, 3),
               big = pattern(40000, 4);
    std::vector<uint8_t> fullBuf(full), partBuf(part), tightBuf(tight);
    fullBuf.resize(full.size() + tls13::SealOverhead);
    partBuf.resize(part.size() + tls13::SealOverhead);
    ASSERT_TRUE(rt::testing::RunOn(node, writeInPlace(t.server, {{fullBuf, full.size()}, {partBuf, part.size()}})));
    ASSERT_TRUE(rt::testing::RunOn(node, writeInPlace(t.server, {{tightBuf, tight.size()}})));
    ASSERT_TRUE(rt::testing::RunOn(node, t.server->Write(big)));
    std::vector<uint8_t> want;
    for (const auto* v : {&full, &part, &tight, &big}) want.insert(want.end(), v->begin(), v->end());
    if (t.server->WritesOwn()) {
      // New keys for both directions: the client answers before its next
      // record, which the node then opens with the client's new keys.
      ASSERT_TRUE(t.server->RequestKeyUpdate());
      ASSERT_TRUE(rt::testing::RunOn(node, t.server->Write(part)));
      want.insert(want.end(), part.begin(), part.end());
    }
    auto got = rt::testing::RunOn(t.p.loops.At(0).get_executor(), readAll(t.client, want.size()));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == want);
    ASSERT_TRUE(t.send(big));
    auto back = t.receive(big.size());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == big);
    // close_notify, sealed as the records before it, ends the client's
    // stream cleanly.
    t.server->Close();
    auto end = rt::testing::RunOn(t.p.loops.At(0).get_executor(), readAll(t.client, 1));
    ASSERT_FALSE(end);
    EXPECT_TRUE(errs::Is(end.error(), ErrEOF)) << end.error().Message();
  }
}

TEST(ParseAddr, Forms) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"2001:db8::1:443", nullptr},
      {"node.example:443", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+1", nullptr},
      {"127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    std::ostringstream os;
    os << *r;
    EXPECT_EQ(os.str(), c.want);
  }
}

}  // namespace
}  // namespace vrx::netconn
