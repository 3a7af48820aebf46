// Device sessions served by the node: a client session and a node session
// over real loopback carriers, streams dialled to local servers and relayed
// byte for byte, refused destinations, revoked carriers and the counts of
// the load report.
#include "engine/internal/node/sessionhost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

uint8_t byteOf(uint64_t seed, uint64_t k) { return static_cast<uint8_t>(seed * 131 + k * 7 + (k >> 10)); }

// Local destinations: an echo server that half-closes after the client
// did, and a web server that answers every request with a body of the size
// it names ("GET /<n>").
class servers {
 public:
  explicit servers(asio::io_context& io) : echo_(io, {asio::ip::address_v4::loopback(), 0}), web_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, acceptLoop(&echo_, false), asio::detached);
    asio::co_spawn(io, acceptLoop(&web_, true), asio::detached);
  }
  ~servers() {
    boost::system::error_code ec;
    echo_.close(ec);
    web_.close(ec);
  }
  uint16_t echoPort() const { return echo_.local_endpoint().port(); }
  uint16_t webPort() const { return web_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> acceptLoop(tcp::acceptor* a, bool web) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      asio::co_spawn(a->get_executor(), web ? serveWeb(sock) : serveEcho(sock), asio::detached);
    }
  }
  static asio::awaitable<void> serveEcho(std::shared_ptr<tcp::socket> s) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
  }
  static asio::awaitable<void> serveWeb(std::shared_ptr<tcp::socket> s) {
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(*s, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    size_t size = std::strtoul(line.c_str() + 5, nullptr, 10);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++) body[i] = char(byteOf(size, i));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    co_await asio::async_write(*s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code sec;
    s->shutdown(tcp::socket::shutdown_send, sec);
  }

  tcp::acceptor echo_, web_;
};

// Loops: 0 the client's carriers and its keeper, 1 the node's carriers, 2
// the node's sessions and relays, 3 the local servers.
struct hostFixture {
  rt::Loops loops{4};
  session::sessiontest::Pairs pairs{loops, 0, 1};
  servers local{loops.At(3)};
  std::shared_ptr<bufpool::Budget> budget = bufpool::NewBudget(int64_t(1) << 30);
  safe::Group relays{"test relays"};
  safe::Group attaches{"test attach"};
  std::atomic<bool> allowPrivate{true};
  std::atomic<int> closed{0};
  std::unique_ptr<sessionHost> host;
  std::shared_ptr<session::Session> client;
  std::shared_ptr<nodeSession> rec = std::make_shared<nodeSession>();
  uint64_t number = 0;

  explicit hostFixture(uint64_t nofile = 0) {
    sessionDeps d;
    d.budget = budget;
    d.log = std::shared_ptr<logx::Logger>(std::shared_ptr<void>(), &logx::Discard());
    d.ex = loops.At(2).get_executor();
    d.group = &relays;
    d.allowPrivate = &allowPrivate;
    d.nofile = nofile;
    d.now = [] { return rt::RealClock().Now().time_since_epoch(); };
    d.closed = [this](std::shared_ptr<nodeSession>) { closed++; };
    host = std::make_unique<sessionHost>(std::move(d));

    session::Config c = session::sessiontest::ConfigFor(
        session::RoleClient, {.Node = {handshake::DefaultStreamWindow, handshake::DefaultSessionWindow},
                              .MaxStreams = 1000,
                              .Budget = int64_t(1) << 30,
                              .ClientExecutor = loops.At(0).get_executor()});
    client = *session::Session::New(c);

    handshake::Hello hello;
    hello.StreamWindow = c.Local.Stream;
    hello.SessionWindow = c.Local.Session;
    auto live = host->newSession(rec, hello);
    EXPECT_TRUE(live);
    if (live) rec->sess = *live;
  }

  ~hostFixture() {
    client->Close(wire::CodeNoError, "");
    if (rec->sess) rec->sess->Shutdown(CodeShutdown, "test ends");
    client->WaitBlocking();
    if (rec->sess) rt::testing::RunOn(loops.At(2).get_executor(), rec->sess->Wait());
    host->stopRelays();
    attaches.WaitBlocking();
    relays.WaitBlocking();
    loops.Stop();
  }

  // Attaches one carrier pair: the client's end to the client session, the
  // node's through the host with lookup as the registry's answer.
  void attach(sessionHost::lookupFunc lookup, link::Kind kind = link::TCP, bool toClient = true) {
    auto p = pairs.Make(kind, number++);
    ASSERT_TRUE(p) << p.error().Message();
    if (toClient) ASSERT_TRUE(client->Attach(p->Client));
    auto conn = p->Node->Conn();
    auto ex = loops.At(1).get_executor();
    sessionHost* h = host.get();
    auto fn = [h, conn, ex, lookup] { return h->attach(rt::Background(), conn, ex, lookup); };
    attaches.Go("attach", loops.At(2).get_executor(), std::move(fn));
  }
  sessionHost::lookupFunc found() {
    auto r = rec;
    return [r](Context) -> asio::awaitable<Result<std::shared_ptr<nodeSession>>> { co_return r; };
  }
  static sessionHost::lookupFunc refused(Error err) {
    return [err](Context) -> asio::awaitable<Result<std::shared_ptr<nodeSession>>> { co_return err; };
  }
};

// Writes n pattern bytes, half-closes, and reads everything back.
asio::awaitable<Result<std::vector<uint8_t>>> roundTrip(session::StreamPtr st, std::vector<uint8_t> out) {
  if (auto w = co_await st->Write(out); !w) co_return w.error();
  if (auto c = st->CloseWrite(); !c) co_return c.error();
  std::vector<uint8_t> in, buf(32768);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (errs::Is(n.error(), session::ErrEOF)) break;
      co_return n.error();
    }
    in.insert(in.end(), buf.begin(), buf.begin() + *n);
  }
  co_return in;
}

// The code a stream was reset with by the node, or 0 when it was not.
asio::awaitable<uint64_t> resetCode(session::StreamPtr st) {
  std::vector<uint8_t> buf(1024);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (n) continue;
    if (const auto* se = errs::As<session::StreamError>(n.error())) co_return se->Code.Value();
    co_return 0;
  }
}

TEST(DeviceSessions, StreamsReachLocalServersByteForByte) {
  for (auto kind : {link::TCP, link::TLS}) {
    hostFixture f;
    f.attach(f.found(), kind);
    constexpr int streams = 24;
    std::vector<std::future<Result<std::vector<uint8_t>>>> results;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < streams; i++) {
      // Every third stream goes to the web server by name.
      bool web = i % 3 == 0;
      auto dst = web ? *wire::DomainAddr("localhost", f.local.webPort())
                     : *wire::HostAddr("127.0.0.1", f.local.echoPort());
      auto st = f.client->OpenStream(dst, false, nullptr);
      ASSERT_TRUE(st);
      std::vector<uint8_t> out;
      if (web) {
        std::string req = "GET /" + std::to_string(100000 + i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        out.assign(req.begin(), req.end());
      } else {
        out.resize(200000 + i * 1000);
        for (size_t k = 0; k < out.size(); k++) out[k] = byteOf(i, k);
      }
      sent.push_back(out);
      results.push_back(asio::co_spawn(f.loops.At(0), roundTrip(*st, out), asio::use_future));
    }
    for (int i = 0; i < streams; i++) {
      auto r = results[i].get();
      ASSERT_TRUE(r) << r.error().Message();
      if (i % 3 == 0) {
        size_t size = 100000 + i;
        std::string text(r->begin(), r->end());
        auto body = text.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        ASSERT_EQ(text.size() - body - 4, size);
        for (size_t k = 0; k < size; k++) ASSERT_EQ(uint8_t(text[body + 4 + k]), byteOf(size, k)) << k;
      } else {
        EXPECT_TRUE(*r == sent[i]) << "stream " << i;
      }
    }
    EXPECT_EQ(f.host->carriers(), 1);
  }
}

TEST(DeviceSessions, RefusedDestinationsResetWithTheirCodes) {
  hostFixture f;
  // Names resolve here, not through the machine's DNS server, whose delays
  // (up to its timeouts on a loaded machine) are no part of this test.
  f.host->setDialer(f.host->dialer().WithLookup(
      [](Context, std::string, std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
        if (host == "localhost") co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
        co_return errs::Make(outbound::DNSError{.Err = "no such host", .Name = host, .IsNotFound = true});
      }));
  f.attach(f.found());
  // A port nobody listens on: bind one and close it again.
  uint16_t closedPort = 0;
  {
    tcp::acceptor a(f.loops.At(3), {asio::ip::address_v4::loopback(), 0});
    closedPort = a.local_endpoint().port();
  }
  struct test {
    const char* name;
    bool allowPrivate;
    wire::Addr dst;
    uint64_t code;
  };
  const test cases[] = {
      {"loopback address", false, *wire::HostAddr("127.0.0.1", f.local.echoPort()), codeForbidden},
      {"name of loopback", false, *wire::DomainAddr("localhost", f.local.echoPort()), codeForbidden},
      {"mapped private", false, *wire::HostAddr("::ffff:192.168.1.1", 80), codeForbidden},
      {"refused", true, *wire::HostAddr("127.0.0.1", closedPort), codeDialRefused},
      {"unresolvable name", true, *wire::DomainAddr("no-such-host.invalid", 80), codeDNSFailed},
  };
  for (const auto& c : cases) {
    f.allowPrivate.store(c.allowPrivate);
    auto st = f.client->OpenStream(c.dst, false, nullptr);
    ASSERT_TRUE(st);
    (*st)->CloseWrite();
    EXPECT_EQ(rt::testing::RunOn(f.loops.At(0).get_executor(), resetCode(*st)), c.code) << c.name;
  }
  // A stream's task counts itself out just after its reset went out, so the
  // count may reach 0 a moment after the device heard the last reset.
  for (int i = 0; i < 2000 && f.host->streams() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.host->streams(), 0);
}

// Writes out and reads as many bytes back, leaving the stream open.
asio::awaitable<Result<void>> echoOnce(session::StreamPtr st, std::vector<uint8_t> out) {
  if (auto w = co_await st->Write(out); !w) co_return w.error();
  std::vector<uint8_t> buf(out.size());
  for (size_t got = 0; got < out.size();) {
    auto n = co_await st->Read(std::span(buf).subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Result<void>();
}

TEST(DeviceSessions, StoppedRelaysResetIdleStreams) {
  // Both directions wait, the destination and the device silent: the end of
  // the relays' context is all that ends them.
  hostFixture f;
  f.attach(f.found());
  auto st = f.client->OpenStream(*wire::HostAddr("127.0.0.1", f.local.echoPort()), false, nullptr);
  ASSERT_TRUE(st);
  auto echoed = rt::testing::RunOn(f.loops.At(0).get_executor(), echoOnce(*st, std::vector<uint8_t>(40000, 7)));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(f.host->streams(), 1);
  f.host->stopRelays();
  auto code = asio::co_spawn(f.loops.At(0), resetCode(*st), asio::use_future);
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stream outlived its relay";
  EXPECT_EQ(code.get(), wire::CodeCancelled.Value());
  for (int i = 0; i < 2000 && f.host->streams() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.host->streams(), 0);
}

TEST(DeviceSessions, RevokedCarrierHearsWhyAndCountsStayRight) {
  // The registry says the device was revoked: the device's session ends
  // with REVOKED on that carrier.
  {
    hostFixture f;
    f.attach(hostFixture::refused(ErrRevoked));
    f.client->WaitBlocking();
    const auto* ce = errs::As<session::CloseError>(f.client->Err());
    ASSERT_NE(ce, nullptr) << f.client->Err().Message();
    EXPECT_EQ(ce->Code, wire::CodeRevoked);
    EXPECT_EQ(ce->Reason, "device revoked");
    EXPECT_TRUE(ce->Remote);
    f.attaches.WaitBlocking();
    EXPECT_EQ(f.host->carriers(), 0);
  }
  // An unknown session closes the carrier without a word; a carrier whose
  // number the session holds already is refused and not counted.
  {
    hostFixture f;
    f.attach(hostFixture::refused(ErrSessionUnknown), link::TCP, false);
    f.attach(f.found());
    f.number = 1;
    f.attach(f.found(), link::TCP, false);
    f.attaches.WaitBlocking();
    EXPECT_EQ(f.host->carriers(), 1);
    EXPECT_EQ(f.rec->sess->Carriers(), 1);
    f.rec->sess->Shutdown(CodeRevoked, "device revoked");
    rt::testing::RunOn(f.loops.At(2).get_executor(), f.rec->sess->Wait());
    EXPECT_EQ(f.host->carriers(), 0);
    EXPECT_EQ(f.closed.load(), 1);
  }
}

TEST(DeviceSessions, LoadReport) {
  // With 10 descriptors, one carrier is a load of 100 per mille, above what
  // the session's window reservation makes of the budget.
  hostFixture f(10);
  f.attach(f.found());
  f.attaches.WaitBlocking();
  ASSERT_EQ(f.host->carriers(), 1);
  auto st = f.host->status();
  EXPECT_EQ(st.Flags, flagEgress | flagPrivate);
  EXPECT_EQ(st.Load, 100u);
  EXPECT_EQ(st.Streams, 0u);
  f.allowPrivate.store(false);
  int64_t rest = f.budget->Limit() - f.budget->Used();
  ASSERT_TRUE(f.budget->TryReserve(rest));
  st = f.host->status();
  EXPECT_EQ(st.Load, 1000u);
  EXPECT_EQ(st.Flags, flagEgress);
  f.budget->Release(rest);
}

TEST(DeviceSessions, DialSlotsWaitForAFreeOne) {
  dialSlots slots(2);
  EXPECT_TRUE(slots.TryTake());
  EXPECT_TRUE(slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
  rt::Loops loops(1);
  auto waited = asio::co_spawn(loops.At(0), slots.Room(asio::use_awaitable), asio::use_future);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  slots.Free();
  waited.get();
  EXPECT_TRUE(slots.TryTake());
  loops.Stop();
}

// A dialer that throws (here its lookup) crashes its stream's task, which is
// reported; the session's dial slot still goes back.
TEST(DeviceSessions, ADialThatThrowsGivesItsSlotBack) {
  hostFixture f;
  auto called = std::make_shared<std::atomic<bool>>(false);
  f.host->setDialer(outbound::New().WithLookup(
      [called](Context, std::string, std::string) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
        called->store(true);
        throw std::runtime_error("lookup crashed");
        co_return std::vector<asio::ip::address>{};
      }));
  f.attach(f.found());
  auto st = f.client->OpenStream(*wire::DomainAddr("crash.test", 80), false, nullptr);
  ASSERT_TRUE(st);
  // The stream counts itself out only after its dial has unwound.
  for (int i = 0; i < 1000 && !(called->load() && f.host->streams() == 0); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(called->load() && f.host->streams() == 0) << "the stream's task never ended";
  size_t free = 0;
  while (f.rec->dials->TryTake()) free++;
  EXPECT_EQ(free, maxDialsPerSession);
}

TEST(DeviceSessions, RotationDrainsOneCarrierAwayFromTheReturnPaths) {
  // Each letter is one carrier in the session's order: d draining, r this
  // side's return path, p the peer's, - none of these.
  struct tc {
    std::string carriers;
    std::optional<size_t> want;
  };
  const tc cases[] = {
      {"", std::nullopt},     {"d", std::nullopt}, {"dd", std::nullopt}, {"-", 0},  {"--", 1},
      {"-r", 0},              {"r-p", 1},          {"-d", 0},            {"rp", 0}, {"drp", 1},
      {"r--d", 2},
  };
  for (const auto& c : cases) {
    std::vector<session::CarrierInfo> info(c.carriers.size());
    for (size_t i = 0; i < info.size(); i++) {
      info[i].Draining = c.carriers[i] == 'd';
      info[i].Return = c.carriers[i] == 'r';
      info[i].PeerReturn = c.carriers[i] == 'p';
    }
    EXPECT_EQ(drainChoice(info), c.want) << c.carriers;
  }
}

}  // namespace
}  // namespace vrx::node
