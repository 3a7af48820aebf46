#include "engine/internal/relay/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::relay {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One TCP connection on loopback: the relay's end as a connection on a
// loop, the far end as a blocking socket of the test.
struct pair {
  netconn::ConnPtr near;
  int far = -1;
  ~pair() {
    if (far >= 0) ::close(far);
  }
  std::string ReadAll(int* err) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(far, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      *err = n == 0 ? 0 : errno;
      return out;
    }
  }
  void Send(std::string_view s) { (void)::send(far, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutWrite() { ::shutdown(far, SHUT_WR); }
};

std::unique_ptr<pair> makePair(asio::any_io_executor ex, rt::Clock& clock = rt::RealClock()) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto p = std::make_unique<pair>();
  p->far = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(acc.local_endpoint().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(p->far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(p->far, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  p->near = netconn::TCPConn::New(acc.accept(), clock);
  return p;
}

struct countingCounter final : Counter {
  std::atomic<int64_t> up{0}, down{0};
  void Add(int64_t u, int64_t d) override {
    up += u;
    down += d;
  }
};

class RelayTest : public ::testing::Test {
 protected:
  // Outlives every connection on it.
  rt::FakeClock ahead{rt::TimePoint(std::chrono::hours(24 * 365 * 20))};
  rt::Loops loops{2, 1};
  asio::any_io_executor ex = loops.At(0).get_executor();
  safe::Group group{"relay test"};
  void TearDown() override { group.WaitBlocking(); }

  std::future<void> direct(Context ctx, netconn::ConnPtr app, netconn::ConnPtr dst, CounterPtr c) {
    return asio::co_spawn(ex, Direct(ctx, group, app, dst, c), asio::use_future);
  }
};

TEST_F(RelayTest, HalfClosesPassThroughAndBytesCount) {
  // The application's end runs on a clock far ahead of the real one, as the
  // capture's connections run on the engine's: a stall deadline read from
  // the real clock would lie long past on it and fail every write at once.
  auto app = makePair(ex, ahead), dst = makePair(loops.At(1).get_executor());
  ASSERT_TRUE(app && dst);
  auto counter = std::make_shared<countingCounter>();
  auto done = direct(Context(), app->near, dst->near, counter);

  // The application sends and half-closes first; the destination reads it
  // all, then still answers, then ends.
  std::string request(100000, 'q');
  app->Send(request);
  app->ShutWrite();
  int err = -1;
  EXPECT_EQ(dst->ReadAll(&err), request);
  EXPECT_EQ(err, 0);
  std::string answer(250000, 'a');
  dst->Send(answer);
  dst->ShutWrite();
  EXPECT_EQ(app->ReadAll(&err), answer);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counter->up, 100000);
  EXPECT_EQ(counter->down, 250000);
}

// A connection that keeps what it receives in a buffer of its own and lends
// it out, as the stack's connections do: in one view, or (piece > 0) in
// pieces of that size, as a buffer kept in blocks does.
class lendingConn final : public WrappedConn {
 public:
  lendingConn(netconn::ConnPtr c, size_t piece) : WrappedConn(std::move(c)), piece_(piece) {}
  asio::awaitable<Result<size_t>> ReadViews(std::span<std::span<uint8_t>> parts) override {
    if (piece_ == 0) co_return co_await Conn::ReadViews(parts);
    auto v = co_await ReadView();
    if (!v) co_return v.error();
    size_t n = 0;
    for (; n < parts.size() && !v->empty(); n++) {
      parts[n] = v->first(std::min(piece_, v->size()));
      *v = v->subspan(parts[n].size());
    }
    co_return n;
  }
  asio::awaitable<Result<std::span<uint8_t>>> ReadView() override {
    if (pos_ == end_) {
      auto n = co_await c_->Read(buf_);
      if (!n) co_return n.error();
      pos_ = 0;
      end_ = *n;
    }
    co_return std::span<uint8_t>(buf_.data() + pos_, end_ - pos_);
  }
  void Discard(size_t n) override { pos_ += std::min(n, end_ - pos_); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    copied = true;
    co_return netconn::ErrClosed;
  }
  bool copied = false;

 private:
  size_t piece_;
  std::array<uint8_t, 7000> buf_{};
  size_t pos_ = 0, end_ = 0;
};

TEST_F(RelayTest, LentBytesAreWrittenFromTheSourcesBuffer) {
  for (size_t piece : {size_t{0}, size_t{997}}) {
    SCOPED_TRACE(piece ? "lent in pieces" : "lent in one view");
    auto app = makePair(ex), dst = makePair(loops.At(1).get_executor());
    ASSERT_TRUE(app && dst);
    auto lending = std::make_shared<lendingConn>(app->near, piece);
    auto counter = std::make_shared<countingCounter>();
    auto done = direct(Context(), lending, dst->near, counter);
    std::string request;
    for (int i = 0; i < 300000; i++) request.push_back(char('a' + i % 26));
    app->Send(request);
    app->ShutWrite();
    int err = -1;
    EXPECT_EQ(dst->ReadAll(&err), request);
    EXPECT_EQ(err, 0);
    dst->ShutWrite();
    EXPECT_EQ(app->ReadAll(&err), "");
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lending->copied);
    EXPECT_EQ(counter->up, 300000);
  }
}

// A source that holds a bulk transfer's bytes already, lent in blocks of
// 16 KiB as the stack's receive queue lends them.
class heldConn final : public WrappedConn {
 public:
  heldConn(netconn::ConnPtr c, std::string held) : WrappedConn(std::move(c)), held_(std::move(held)) {}
  asio::awaitable<Result<size_t>> ReadViews(std::span<std::span<uint8_t>> parts) override {
    if (pos_ == held_.size()) co_return netconn::ErrEOF;
    size_t n = 0;
    for (size_t at = pos_; n < parts.size() && at < held_.size(); n++) {
      size_t len = std::min(bufpool::ChunkSize, held_.size() - at);
      parts[n] = {reinterpret_cast<uint8_t*>(held_.data()) + at, len};
      at += len;
    }
    co_return n;
  }
  void Discard(size_t n) override { pos_ += n; }

 private:
  std::string held_;
  size_t pos_ = 0;
};

class countedWrites final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    writes++;
    co_return co_await c_->WriteParts(parts);
  }
  std::atomic<int> writes{0};
};

// Each write is a wake of the reader behind the destination: what a source
// holds leaves in one write, up to a MiB.
TEST_F(RelayTest, HeldBytesLeaveInOneWrite) {
  auto app = makePair(ex), dst = makePair(loops.At(1).get_executor());
  ASSERT_TRUE(app && dst);
  std::string held;
  for (int i = 0; i < 600000; i++) held.push_back(char('a' + i % 23));
  auto out = std::make_shared<countedWrites>(dst->near);
  auto done = direct(Context(), std::make_shared<heldConn>(app->near, held), out, nullptr);
  int err = -1;
  EXPECT_EQ(dst->ReadAll(&err), held);
  EXPECT_EQ(err, 0);
  dst->ShutWrite();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(out->writes, 1);
}

// The session relay reads bulk uploads into several pieces of room at once:
// those bytes count as a plain read's do, and arrive in order.
TEST_F(RelayTest, ReadsIntoPartsCount) {
  auto app = makePair(ex);
  ASSERT_TRUE(app);
  auto counter = std::make_shared<countingCounter>();
  netconn::ConnPtr counted = Counted(app->near, counter);
  app->Send("0123456789");
  std::string got(12, '-');
  auto readAll = [&]() -> asio::awaitable<Result<size_t>> {
    std::span<uint8_t> whole(reinterpret_cast<uint8_t*>(got.data()), got.size());
    size_t n = 0;
    while (n < 10) {
      // The room left of a first part of 4 bytes and a second of 8.
      const std::span<uint8_t> parts[] = {whole.first(4).subspan(std::min<size_t>(n, 4)),
                                          whole.subspan(4 + (n > 4 ? n - 4 : 0))};
      auto r = co_await counted->ReadParts(parts);
      if (!r) co_return r;
      n += *r;
    }
    co_return n;
  };
  auto n = rt::testing::RunOn(ex, readAll());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(got, "0123456789--");
  EXPECT_EQ(counter->up, 10);
}

TEST_F(RelayTest, DestinationEndingFirstKeepsTheFlowOpen) {
  auto app = makePair(ex), dst = makePair(ex);
  ASSERT_TRUE(app && dst);
  auto done = direct(Context(), app->near, dst->near, nullptr);
  dst->Send("bye");
  dst->ShutWrite();
  int err = -1;
  EXPECT_EQ(app->ReadAll(&err), "bye");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  // The application can still send until it ends its side.
  app->Send("late");
  app->ShutWrite();
  EXPECT_EQ(dst->ReadAll(&err), "late");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(RelayTest, CancelResetsBothPeers) {
  auto app = makePair(ex), dst = makePair(ex);
  ASSERT_TRUE(app && dst);
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto done = direct(ctx, app->near, dst->near, nullptr);
  app->Send("x");
  char c;
  ASSERT_EQ(::recv(dst->far, &c, 1, 0), 1);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  int err = 0;
  app->ReadAll(&err);
  EXPECT_EQ(err, ECONNRESET);
  dst->ReadAll(&err);
  EXPECT_EQ(err, ECONNRESET);
}

TEST_F(RelayTest, DirectRequestForwardsOnlyTheRequest) {
  auto app = makePair(ex), dst = makePair(ex);
  ASSERT_TRUE(app && dst);
  auto counter = std::make_shared<countingCounter>();
  SendFunc send = [](Writer& w) -> asio::awaitable<Result<void>> {
    std::string req = "GET / HTTP/1.1\r\n\r\n";
    co_return co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  };
  auto done = asio::co_spawn(ex, DirectRequest(Context(), group, app->near, dst->near, counter, send), asio::use_future);
  char buf[64];
  ssize_t n = ::recv(dst->far, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "GET / HTTP/1.1\r\n\r\n");
  dst->Send("HTTP/1.1 200 OK\r\n\r\nbody");
  dst->ShutWrite();
  int err = -1;
  EXPECT_EQ(app->ReadAll(&err), "HTTP/1.1 200 OK\r\n\r\nbody");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counter->up, 18);
  EXPECT_EQ(counter->down, 23);
}

// A stream that the node confirms, refuses or never answers.
class fakeStream final : public SessionStream {
 public:
  enum mode { confirmed, refused, silent };
  explicit fakeStream(mode m) : m_(m) {}
  asio::awaitable<Result<void>> WaitEstablished(Context ctx) override {
    if (m_ == confirmed) co_return Result<void>();
    if (m_ == refused) co_return errs::Make(StreamError{wire::CodeForbidden, true});
    co_await ctx.Done();
    co_return ctx.Err();
  }
  void Reset(wire::ErrorCode code) override { resets.push_back(code); }
  asio::awaitable<void> Relay(Context, safe::Group&, netconn::ConnPtr, wire::ErrorCode) override { co_return; }
  asio::awaitable<void> RelayRequest(Context, safe::Group&, netconn::ConnPtr, wire::ErrorCode, SendFunc) override {
    co_return;
  }
  std::vector<wire::ErrorCode> resets;

 private:
  mode m_;
};

TEST_F(RelayTest, Established) {
  auto ok = std::make_shared<fakeStream>(fakeStream::confirmed);
  EXPECT_TRUE(rt::testing::RunOn(ex, Established(Context(), ok, 10ms)));
  EXPECT_TRUE(ok->resets.empty());

  auto silent = std::make_shared<fakeStream>(fakeStream::silent);
  auto r = rt::testing::RunOn(ex, Established(Context(), silent, 20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), rt::ErrDeadlineExceeded));
  EXPECT_EQ(silent->resets, std::vector<wire::ErrorCode>{wire::CodeCancelled});

  auto refused = std::make_shared<fakeStream>(fakeStream::refused);
  r = rt::testing::RunOn(ex, Established(Context(), refused, 10s));
  ASSERT_FALSE(r);
  auto se = errs::As<StreamError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, wire::CodeForbidden);
  EXPECT_TRUE(se->Remote);
  EXPECT_EQ(refused->resets, std::vector<wire::ErrorCode>{wire::CodeCancelled});
}

}  // namespace
}  // namespace vrx::relay
