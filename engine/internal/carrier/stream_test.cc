// Stream carriers end to end: the client's dial, TLS and handshake against a
// node side built as the node builds it (its OpenSSL server, the handshake's
// responder half and the same Conn constructor).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>

#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/carrier/streamvalues.h"
#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/handshake/testutil.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"
#include "engine/internal/rt/sanitizers.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/tls13/errors.h"

// GCC 12 takes the frame allocator of Asio's coroutines for a mismatched
// one in frames that hold handshake configurations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrx::carrier {
namespace {

using namespace std::chrono_literals;
using handshake::testutil::Fixture;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// The session's record buffers.
constexpr size_t recordBuffer = 16448;

inline const Error errSilent = errs::New("test: the node stayed silent");
inline const Error errRefused = errs::New("test: the node refused");
inline const Error errNoConnection = errs::New("test: no connection reached the node");

class loopbackDialer final : public Dialer {
 public:
  explicit loopbackDialer(rt::Clock& clock) : clock_(clock) {}
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    EXPECT_EQ(network, "tcp");
    return netconn::DialTCP(std::move(ctx), std::move(address), clock_);
  }

 private:
  rt::Clock& clock_;
};

// How the node answers message 1.
struct answer {
  uint64_t number = 3;
  uint64_t time = 0;
  bool refuse = false;
  bool silent = false;
};

// The node: a listener on its own loop, its certificate, and the handshake's
// responder half. The client runs on the other loop.
struct node {
  rt::Loops loops{2};
  tcp::acceptor acc{loops.At(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  NodeCertificate cert = *GenerateCertificate("node.example");
  std::array<uint8_t, 32> pin = *Pin(cert.CertificatePEM);
  TLSConfig tls = *ServerTLS(cert.CertificatePEM, cert.KeyPEM);
  asio::ssl::context sslctx = netconn::AdoptContext(tls.get());
  Fixture f;
  // The server name the client indicated; "-" for none.
  std::string sni;
  // Failure of the node's TLS handshake, if any.
  Error tlsErr;

  ~node() { loops.Stop(); }

  asio::any_io_executor client() { return loops.At(0).get_executor(); }

  // Ends a wait for a connection that is not coming: a client that gave up
  // during its dial may never have connected.
  void stopAccepting() {
    auto stop = [this] { acc.cancel(); };
    asio::post(loops.At(1), stop);
  }

  Target target(link::Kind kind, std::string serverName = "node.example") {
    return Target{acc.local_endpoint(), kind, std::move(serverName), pin};
  }

  std::future<Result<ConnPtr>> serve(link::Kind kind, answer a = {}) {
    return asio::co_spawn(loops.At(1), run(this, kind, a), asio::use_future);
  }

  static asio::awaitable<Result<ConnPtr>> run(node* n, link::Kind kind, answer a) {
    boost::system::error_code ec;
    tcp::socket sock = co_await n->acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return errNoConnection;
    if (ec) co_return errs::FromCode(ec);
    netconn::ConnPtr nc;
    if (kind == link::TLS) {
      auto t = co_await netconn::TLSServerConn::Accept(Context(), std::move(sock), n->sslctx);
      if (!t) {
        n->tlsErr = t.error();
        co_return t.error();
      }
      const char* name = SSL_get_servername((*t)->NativeHandle(), TLSEXT_NAMETYPE_host_name);
      n->sni = name ? name : "-";
      nc = *t;
    } else {
      nc = netconn::TCPConn::New(std::move(sock));
    }
    if (a.silent) {
      // Reads whatever comes and answers nothing until the client gives up
      // and closes, whether or not message 1 got here first.
      uint8_t b[512];
      while (co_await nc->Read(b)) {
      }
      co_return errSilent;
    }
    std::array<uint8_t, 2> head;
    if (auto r = co_await netconn::ReadFull(*nc, head); !r) co_return r.error();
    Bytes msg1(*handshake::messageLength(head));
    if (auto r = co_await netconn::ReadFull(*nc, msg1); !r) co_return r.error();
    auto read = n->f.respond(msg1);
    Bytes payload;
    handshake::Welcome w = n->f.welcome();
    w.Carrier = a.number;
    w.Time = a.time;
    if (a.refuse) {
      EXPECT_TRUE(handshake::appendRefusal(payload, handshake::Version, handshake::RefuseLocked, "", Bytes{}));
    } else {
      EXPECT_TRUE(w.appendTo(payload, Bytes{}));
    }
    auto framed = handshake::frameMessage(Fixture::answer(read.state, payload));
    if (auto r = co_await nc->Write(*framed); !r) co_return r.error();
    if (a.refuse) co_return errRefused;
    auto split = read.state.Split();
    auto keys = handshake::deriveKeys(w.Cipher, read.state.HandshakeHash(), split.first, split.second, false);
    if (!keys) co_return keys.error();
    co_return newConn(nc, *keys, kind, w.Carrier, rt::Duration(0));
  }
};

// dialed, when given, tells whether the dial got through.
asio::awaitable<Result<Handshaken>> connect(Context ctx, Target t, handshake::Config cfg, rt::Clock* clock,
                                            bool* dialed = nullptr) {
  auto d = co_await DialTransport(ctx, std::make_shared<loopbackDialer>(*clock), t, *clock);
  if (dialed) *dialed = bool(d);
  if (!d) co_return d.error();
  auto h = co_await Handshake(ctx, d->Conn, t.Kind, d->Connect, std::move(cfg), *clock);
  // Handshake leaves the connection to its caller.
  if (!h) d->Conn->Close();
  co_return h;
}

uint8_t fillOf(uint64_t number, size_t i) { return static_cast<uint8_t>(number * 7 + i); }

// Writes count records of size plaintext bytes, numbered from first, each
// filled from its number.
asio::awaitable<Error> sendRecords(ConnPtr c, uint64_t first, int count, size_t size) {
  Bytes buf(recordBuffer);
  for (uint64_t n = first; n < first + count; n++) {
    for (size_t i = 0; i < size; i++) buf[2 + i] = fillOf(n, i);
    if (auto r = co_await c->WriteRecord(n, buf, 2 + size); !r) co_return r.error();
  }
  co_return Error{};
}

// Reads count records and checks their numbers, sizes and contents.
asio::awaitable<Error> receiveRecords(ConnPtr c, uint64_t first, int count, size_t size) {
  Bytes buf(recordBuffer);
  for (uint64_t n = first; n < first + count; n++) {
    auto r = co_await c->ReadRecord(buf);
    if (!r) co_return r.error();
    if (r->Number != n || r->Plaintext.size() != size) co_return errs::New("test: wrong record number or size");
    for (size_t i = 0; i < size; i++) {
      if (r->Plaintext[i] != fillOf(n, i)) co_return errs::New("test: wrong record content");
    }
  }
  co_return Error{};
}

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(300s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return f.get();
}

// The client's carrier and the node's over one new connection of kind.
Result<std::pair<ConnPtr, ConnPtr>> connectPair(node& n, link::Kind kind) {
  auto served = n.serve(kind);
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(kind), n.f.config(), &rt::RealClock()));
  if (!h) return h.error();
  auto nodeSide = await(served);
  if (!nodeSide) return nodeSide.error();
  return std::pair{h->Conn, *nodeSide};
}

class StreamCarrier : public testing::TestWithParam<link::Kind> {};

TEST_P(StreamCarrier, RecordsBothWays) {
  const link::Kind kind = GetParam();
  node n;
  auto served = n.serve(kind);
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(kind), n.f.config(), &rt::RealClock()));
  ASSERT_TRUE(h) << h.error().Message();
  auto nodeSide = await(served);
  ASSERT_TRUE(nodeSide) << nodeSide.error().Message();
  ConnPtr c = h->Conn, s = *nodeSide;

  EXPECT_EQ(h->Welcome.Carrier, 3u);
  EXPECT_EQ(c->Number(), 3u);
  EXPECT_EQ(c->MaxRecord(), kind == link::TLS ? 16366 : 16384);
  EXPECT_FALSE(c->Datagram());
  EXPECT_FALSE(c->ClockOffset().second);  // the Welcome carried no time
  EXPECT_GT(c->ConnectTime(), rt::Duration(0));
  EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
  EXPECT_EQ(c->LocalAddr(), s->RemoteAddr());

  ASSERT_FALSE(rt::testing::RunOn(n.client(), sendRecords(c, 0, 3, 100)));
  auto got = rt::testing::RunOn(n.loops.At(1).get_executor(), receiveRecords(s, 0, 3, 100));
  ASSERT_FALSE(got) << got.Message();
  ASSERT_FALSE(rt::testing::RunOn(n.loops.At(1).get_executor(), sendRecords(s, 0, 3, 100)));
  got = rt::testing::RunOn(n.client(), receiveRecords(c, 0, 3, 100));
  ASSERT_FALSE(got) << got.Message();
  for (const ConnPtr& x : {c, s}) {
    EXPECT_EQ(x->Sent(), 3u);
    EXPECT_EQ(x->Received(), 3u);
    EXPECT_EQ(x->Bytes(), 708u);  // 6 records of 100 + 18 bytes
  }

  // A number out of turn writes nothing: the peer's next record is still 3.
  auto wrong = rt::testing::RunOn(n.client(), sendRecords(c, 5, 1, 100));
  EXPECT_TRUE(errs::Is(wrong, ErrNumber));
  EXPECT_EQ(wrong.Message(), "carrier: record number is not the sealer's next: 5, next 3");
  EXPECT_EQ(c->Sent(), 3u);
  // A full record each way.
  const size_t full = static_cast<size_t>(c->MaxRecord());
  ASSERT_FALSE(rt::testing::RunOn(n.client(), sendRecords(c, 3, 1, full)));
  got = rt::testing::RunOn(n.loops.At(1).get_executor(), receiveRecords(s, 3, 1, full));
  ASSERT_FALSE(got) << got.Message();
  ASSERT_FALSE(rt::testing::RunOn(n.loops.At(1).get_executor(), sendRecords(s, 3, 1, full)));
  got = rt::testing::RunOn(n.client(), receiveRecords(c, 3, 1, full));
  ASSERT_FALSE(got) << got.Message();

  // A clean close reaches the reader as the end of the stream: the node's
  // TLS side sends close_notify.
  ASSERT_TRUE(s->Close());
  Bytes buf(recordBuffer);
  auto end = rt::testing::RunOn(n.client(), c->ReadRecord(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errs::Is(end.error(), netconn::ErrEOF)) << end.error().Message();
  c->Close();
}

// Writes one batch of records numbered from first, each filled from its
// number; a tight record's buffer has room for its tag and nothing more.
// Gathered records hold all but their first and last byte elsewhere, in two
// pieces, and junk in their own buffer there.
asio::awaitable<Error> sendBatch(ConnPtr c, uint64_t first, std::vector<size_t> sizes, int tight,
                                 bool gather = false) {
  std::vector<Bytes> bufs, homes;
  std::vector<std::array<record::Piece, 2>> pieces(sizes.size());
  std::vector<record::Framed> recs;
  for (size_t k = 0; k < sizes.size(); k++) {
    bufs.emplace_back(static_cast<int>(k) == tight ? 2 + sizes[k] + 16 : recordBuffer);
    homes.emplace_back(sizes[k]);
    for (size_t i = 0; i < sizes[k]; i++) homes.back()[i] = bufs.back()[2 + i] = fillOf(first + k, i);
  }
  for (size_t k = 0; k < sizes.size(); k++) {
    std::span<const record::Piece> data;
    if (gather && sizes[k] > 2) {
      const size_t half = (sizes[k] - 2) / 2;
      pieces[k] = {record::Piece{3, homes[k].data() + 1, half},
                   record::Piece{3 + half, homes[k].data() + 1 + half, sizes[k] - 2 - half}};
      std::fill(bufs[k].begin() + 3, bufs[k].begin() + 1 + static_cast<ptrdiff_t>(sizes[k]), 0xEE);
      data = pieces[k];
    }
    recs.push_back({bufs[k], 2 + sizes[k], data});
  }
  if (auto r = co_await c->WriteRecords(first, recs); !r) co_return r.error();
  co_return Error{};
}

TEST_P(StreamCarrier, SeveralRecordsInOneWrite) {
  const link::Kind kind = GetParam();
  node n;
  auto pair = connectPair(n, kind);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [c, s] = *pair;
  const size_t full = static_cast<size_t>(c->MaxRecord());

  struct batch {
    std::vector<size_t> sizes;
    // A record without room for the TLS record's trailer: the batch is
    // copied instead of sealed in place, in the same order.
    int tight = -1;
    bool gather = false;
  };
  const batch batches[] = {
      {{100}},
      {{1, full, 7, full, 300}},
      {{full, full, full, full}},
      {{50, full, 9}, 1},
      {{1, 3, full, 40}, -1, true},
      {{full, 17}, 0, true},
  };
  uint64_t next = 0;
  for (const batch& b : batches) {
    const int count = static_cast<int>(b.sizes.size());
    for (auto [w, r] : {std::pair{c, s}, std::pair{s, c}}) {
      auto wex = w == c ? n.client() : n.loops.At(1).get_executor();
      auto rex = w == c ? n.loops.At(1).get_executor() : n.client();
      Error sent = rt::testing::RunOn(wex, sendBatch(w, next, b.sizes, b.tight, b.gather));
      ASSERT_FALSE(sent) << sent.Message();
      for (int k = 0; k < count; k++) {
        auto got = rt::testing::RunOn(rex, receiveRecords(r, next + k, 1, b.sizes[static_cast<size_t>(k)]));
        ASSERT_FALSE(got) << got.Message();
      }
    }
    next += static_cast<uint64_t>(count);
    EXPECT_EQ(c->Sent(), next);
    EXPECT_EQ(s->Received(), next);
  }

  // A batch out of turn writes nothing.
  auto wrong = rt::testing::RunOn(n.client(), sendBatch(c, next + 1, {10, 10}, -1));
  EXPECT_TRUE(errs::Is(wrong, ErrNumber));
  EXPECT_EQ(c->Sent(), next);
  ASSERT_FALSE(rt::testing::RunOn(n.client(), sendBatch(c, next, {10}, -1)));
  auto got = rt::testing::RunOn(n.loops.At(1).get_executor(), receiveRecords(s, next, 1, 10));
  ASSERT_FALSE(got) << got.Message();
  c->Close();
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamCarrier, testing::Values(link::TCP, link::TLS),
                         [](const auto& info) { return std::string(link::String(info.param)); });

// The session's reader and writer tasks run at once on both ends.
TEST(StreamCarrier, BulkBothWaysAtOnceOverTLS) {
  node n;
  auto pair = connectPair(n, link::TLS);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [c, s] = *pair;

  // 100 MB each way in full records; 16 under the thread sanitizer, where the
  // cipher alone runs some twenty times slower and a loaded two-core machine
  // did not finish 100 within the task's limit.
#if defined(VRX_TSAN)
  const size_t total = size_t{16} << 20;
#else
  const size_t total = size_t{100} << 20;
#endif
  const size_t full = maxTLSRecord;
  const int count = static_cast<int>(total / full);
  auto up = asio::co_spawn(n.loops.At(0), sendRecords(c, 0, count, full), asio::use_future);
  auto down = asio::co_spawn(n.loops.At(0), receiveRecords(c, 0, count, full), asio::use_future);
  auto nodeDown = asio::co_spawn(n.loops.At(1), sendRecords(s, 0, count, full), asio::use_future);
  auto nodeUp = asio::co_spawn(n.loops.At(1), receiveRecords(s, 0, count, full), asio::use_future);
  for (auto* f : {&up, &down, &nodeDown, &nodeUp}) {
    Error err = await(*f);
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(c->Bytes(), 2u * count * (full + 18));
  c->Close();
  s->Close();
}

// A peer that stops reading: the record that cannot leave fails after
// WriteTimeout, measured on the carrier's clock.
TEST(StreamCarrier, WriteTimesOutWhenThePeerStopsReading) {
  rt::FakeClock clock;
  node n;
  auto served = n.serve(link::TCP);
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(link::TCP), n.f.config(), &clock));
  ASSERT_TRUE(h) << h.error().Message();
  auto nodeSide = await(served);
  ASSERT_TRUE(nodeSide);
  ConnPtr c = h->Conn;
  auto writing = asio::co_spawn(n.loops.At(0), sendRecords(c, 0, 1 << 20, 16384), asio::use_future);
  // Wait until the socket buffers are full and the sent count stands still.
  uint64_t last = 0;
  do {
    last = c->Sent();
    ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout);
  } while (c->Sent() != last);
  clock.Advance(WriteTimeout - 1ms);
  ASSERT_EQ(writing.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1ms);
  Error err = await(writing);
  EXPECT_TRUE(errs::Is(err, netconn::ErrDeadline)) << err.Message();
  EXPECT_EQ(c->Sent(), last);
  c->Close();
  (*nodeSide)->Close();
}

TEST(StreamCarrier, CloseEndsABlockedRead) {
  node n;
  auto served = n.serve(link::TCP);
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(link::TCP), n.f.config(), &rt::RealClock()));
  ASSERT_TRUE(h) << h.error().Message();
  auto nodeSide = await(served);
  ASSERT_TRUE(nodeSide);
  Bytes buf(recordBuffer);
  auto reading = asio::co_spawn(n.loops.At(0), h->Conn->ReadRecord(buf), asio::use_future);
  ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(h->Conn->Close());
  auto r = await(reading);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), netconn::ErrClosed)) << r.error().Message();
  auto w = rt::testing::RunOn(n.client(), sendRecords(h->Conn, 0, 1, 10));
  EXPECT_TRUE(errs::Is(w, netconn::ErrClosed));
  (*nodeSide)->Close();
}

// The openssl command's server relays its standard input and output to the
// TLS connection when quiet, so the test can be the node behind it.
TEST(StreamCarrier, ThroughOpenSSLServerProcess) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not on PATH";
  auto cert = *GenerateCertificate("node.example");
  char dir[] = "/tmp/vrx-stream-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string certPath = std::string(dir) + "/cert.pem", keyPath = std::string(dir) + "/key.pem";
  for (const auto& [path, text] : {std::pair{certPath, cert.CertificatePEM}, std::pair{keyPath, cert.KeyPEM}}) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  rt::Loops loops(1);
  // A free port: quiet, the server does not tell the one it took.
  uint16_t port;
  {
    tcp::acceptor probe(loops.At(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", certPath.c_str(), "-key",
           keyPath.c_str(), "-quiet", "-naccept", "1", "-alpn", "http/1.1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto cleanup = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(certPath.c_str());
    unlink(keyPath.c_str());
    rmdir(dir);
  };

  // The node: the handshake's responder and three records each way, over
  // the server's pipes.
  Fixture f;
  auto nodeSide = std::async(std::launch::async, [&f, inFd = in[1], outFd = out[0]]() -> Error {
    asio::io_context io;
    asio::posix::stream_descriptor toTLS(io, inFd), fromTLS(io, outFd);
    auto msg1 = handshake::ReadMessage(fromTLS);
    if (!msg1) return msg1.error();
    auto read = f.respond(*msg1);
    Bytes payload;
    if (auto r = f.welcome().appendTo(payload, Bytes{}); !r) return r.error();
    if (auto r = handshake::WriteMessage(toTLS, Fixture::answer(read.state, payload)); !r) return r.error();
    auto split = read.state.Split();
    auto keys = handshake::deriveKeys(f.welcome().Cipher, read.state.HandshakeHash(), split.first, split.second, false);
    auto opener = record::NewOpener(keys->Cipher, keys->Recv);
    auto sealer = record::NewSealer(keys->Cipher, keys->Send);
    Bytes buf(recordBuffer);
    for (uint64_t n = 0; n < 3; n++) {
      auto got = opener->Read(fromTLS, buf);
      if (!got) return got.error();
      Bytes back(recordBuffer);
      std::copy(got->begin(), got->end(), back.begin() + 2);
      auto sealed = sealer->Seal(back, 2 + got->size());
      if (!sealed) return sealed.error();
      boost::system::error_code ec;
      asio::write(toTLS, asio::buffer(sealed->data(), sealed->size()), ec);
      if (ec) return errs::FromCode(ec);
    }
    return {};
  });

  Target t{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), link::TLS, "", *Pin(cert.CertificatePEM)};
  Result<Handshaken> h = errs::New("not tried");
  for (int i = 0; i < 250; i++) {
    h = rt::testing::RunOn(loops.At(0).get_executor(), connect(Context(), t, f.config(), &rt::RealClock()));
    if (h || !errs::Is(h.error(), std::error_code(ECONNREFUSED, std::system_category()))) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!h) {
    cleanup();
    ::close(in[1]);
    ::close(out[0]);
    GTEST_SKIP() << "openssl s_server did not carry the handshake: " << h.error().Message();
  }
  auto ex = loops.At(0).get_executor();
  // Records go out and come back echoed: a small one, a full one, a small one.
  const size_t sizes[] = {100, static_cast<size_t>(maxTLSRecord), 1};
  for (uint64_t n = 0; n < 3; n++) {
    ASSERT_FALSE(rt::testing::RunOn(ex, sendRecords(h->Conn, n, 1, sizes[n])));
    Error got = rt::testing::RunOn(ex, receiveRecords(h->Conn, n, 1, sizes[n]));
    EXPECT_FALSE(got) << got.Message();
  }
  Error node = nodeSide.get();
  EXPECT_FALSE(node) << node.Message();
  EXPECT_EQ(h->Conn->Bytes(), 2u * (100 + 16366 + 1 + 3 * 18));
  h->Conn->Close();
  cleanup();
}

TEST(DialTransport, PinMismatchIsATLSFailureAndClosesTheConnection) {
  node n;
  auto served = n.serve(link::TLS);
  Target t = n.target(link::TLS);
  t.Pin[0] ^= 1;
  auto d = rt::testing::RunOn(n.client(), DialTransport(Context(), std::make_shared<loopbackDialer>(rt::RealClock()), t));
  ASSERT_FALSE(d);
  EXPECT_TRUE(errs::Is(d.error(), ErrTLS)) << d.error().Message();
  EXPECT_TRUE(errs::Is(d.error(), ErrPin)) << d.error().Message();
  // The node sees the connection end during its handshake.
  auto r = await(served);
  ASSERT_FALSE(r);
  EXPECT_TRUE(n.tlsErr) << r.error().Message();
}

// Checks how a silent node ended once its client gave up. A client whose
// dial got through closed its connection, which ends the node's reads; one
// that gave up during its dial may have left it nothing to accept.
void expectNodeLeftSilent(node& n, std::future<Result<ConnPtr>>& served, bool dialed) {
  if (!dialed) n.stopAccepting();
  auto r = await(served);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errSilent) || (!dialed && errs::Is(r.error(), errNoConnection)))
      << r.error().Message();
}

// Runs op(node, clock, ctx) against a node that reads and answers nothing,
// with no deadline in ctx: it must end exactly at HandshakeTimeout on the
// clock. Gives its error.
template <class Op>
Error endsAtHandshakeTimeout(Op op) {
  node n;
  rt::FakeClock clock;
  auto served = n.serve(link::TCP, {.silent = true});
  // Cancelled only once the test has failed, so that the client and the
  // node end instead of waiting for a time that will not come.
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto f = asio::co_spawn(n.client(), op(n, clock, ctx), asio::use_future);
  // The read deadline: the write that sent the greeting never waited, and a
  // deadline arms its timer only for a wait.
  const bool armed = clock.AwaitPending(1);
  EXPECT_TRUE(armed) << "nothing waits on the clock";
  if (armed) {
    clock.Advance(HandshakeTimeout - 1ms);
    EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
    clock.Advance(1ms);
  }
  if (!armed || f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the handshake did not end at HandshakeTimeout";
    cancel();
    n.stopAccepting();
    await(f);
    await(served);
    return errs::New("test: did not end at HandshakeTimeout");
  }
  auto r = await(f);
  EXPECT_TRUE(errs::Is(await(served).error(), errSilent));
  return r ? errs::New("test: no failure") : r.error();
}

// A server that takes the greeting and says nothing holds the TLS step no
// longer than the carrier's own handshake.
TEST(DialTransport, SilentServerMeetsTheHandshakeTimeout) {
  Error err = endsAtHandshakeTimeout([](node& n, rt::FakeClock& clock, Context ctx) {
    return DialTransport(ctx, std::make_shared<loopbackDialer>(clock), n.target(link::TLS), clock);
  });
  EXPECT_TRUE(errs::Is(err, ErrTLS)) << err.Message();
  EXPECT_TRUE(errs::Is(err, netconn::ErrDeadline)) << err.Message();
}

TEST(DialTransport, ServerNameIndication) {
  struct Case {
    std::string serverName;
    std::string seen;
  } cases[] = {{"", "-"}, {"node.example", "node.example"}, {"cdn.example.org", "cdn.example.org"}};
  for (const auto& c : cases) {
    node n;
    auto served = n.serve(link::TLS);
    auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(link::TLS, c.serverName), n.f.config(),
                                                    &rt::RealClock()));
    ASSERT_TRUE(h) << h.error().Message();
    auto s = await(served);
    ASSERT_TRUE(s);
    EXPECT_EQ(n.sni, c.seen) << c.serverName;
    h->Conn->Close();
    (*s)->Close();
  }
}

TEST(Handshake, SilentNode) {
  // The context's own deadline ends the handshake's reads with the
  // connection's timeout. On a loaded machine it can pass while the dial is
  // still going, which then ends with the context's error.
  {
    node n;
    auto served = n.serve(link::TCP, {.silent = true});
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = rt::WithTimeout(Context(), 200ms);
    bool dialed = false;
    auto h = rt::testing::RunOn(n.client(),
                                connect(ctx, n.target(link::TCP), n.f.config(), &rt::RealClock(), &dialed));
    ASSERT_FALSE(h);
    const Error& want = dialed ? netconn::ErrDeadline : rt::ErrDeadlineExceeded;
    EXPECT_TRUE(errs::Is(h.error(), want)) << h.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    expectNodeLeftSilent(n, served, dialed);
    cancel();
  }
  // A cancelled context ends the wait at once.
  {
    node n;
    auto served = n.serve(link::TCP, {.silent = true});
    auto [ctx, cancel] = rt::WithCancel(Context());
    bool dialed = false;
    auto h = asio::co_spawn(n.client(),
                            connect(ctx, n.target(link::TCP), n.f.config(), &rt::RealClock(), &dialed),
                            asio::use_future);
    ASSERT_EQ(h.wait_for(100ms), std::future_status::timeout);
    cancel();
    auto r = await(h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), rt::ErrCanceled)) << r.error().Message();
    expectNodeLeftSilent(n, served, dialed);
  }
  // No deadline in the context: HandshakeTimeout, measured on the clock.
  Error err = endsAtHandshakeTimeout([](node& n, rt::FakeClock& clock, Context ctx) {
    return connect(ctx, n.target(link::TCP), n.f.config(), &clock);
  });
  EXPECT_TRUE(errs::Is(err, netconn::ErrDeadline)) << err.Message();
}

TEST(Handshake, RefusalReachesTheCaller) {
  node n;
  auto served = n.serve(link::TLS, {.refuse = true});
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(link::TLS), n.f.config(), &rt::RealClock()));
  ASSERT_FALSE(h);
  auto refused = errs::As<handshake::RefusedError>(h.error());
  ASSERT_TRUE(refused) << h.error().Message();
  EXPECT_EQ(refused->Code, handshake::RefuseLocked);
  EXPECT_TRUE(errs::Is(await(served).error(), errRefused));
}

TEST(Handshake, ClockOffsetFromTheWelcome) {
  // On a fake clock the message leaves and its answer arrives at the same
  // wall time, so the offset is exactly the node's lead.
  rt::FakeClock clock;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Wall().time_since_epoch()).count();
  node n;
  auto served = n.serve(link::TCP, {.number = 9, .time = static_cast<uint64_t>(wall) + 2'000'000'000});
  auto h = rt::testing::RunOn(n.client(), connect(Context(), n.target(link::TCP), n.f.config(), &clock));
  ASSERT_TRUE(h) << h.error().Message();
  auto [offset, ok] = h->Conn->ClockOffset();
  EXPECT_TRUE(ok);
  EXPECT_EQ(offset, 2s);
  EXPECT_EQ(h->Conn->Number(), 9u);
  auto s = await(served);
  ASSERT_TRUE(s);
  h->Conn->Close();
  (*s)->Close();
}

TEST(Handshake, ClockOffsetIsTakenAtTheMidpoint) {
  const rt::WallTime sent(std::chrono::seconds(1'700'000'000));
  const int64_t sentNanos = 1'700'000'000'000'000'000;
  struct Case {
    rt::Duration rtt;
    int64_t node;  // relative to sent
    rt::Duration want;
  } cases[] = {
      {4s, 4'000'000'000, 2s},     // node 2 s ahead of the midpoint
      {4s, 0, -2s},                // node's clock read as we sent: behind
      {1ms, 500'000, 0s},          // in step
      {3ns, 1, rt::Duration(0)},   // midpoint rounds toward sent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clockOffset(static_cast<uint64_t>(sentNanos + c.node), sent, sent + c.rtt), c.want)
        << c.rtt.count() << " " << c.node;
  }
}

TEST(StatusAnswer, Texts) {
  EXPECT_EQ(statusAnswer(400, "missing required Host header"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  EXPECT_EQ(answerVersion,
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
}

}  // namespace
}  // namespace vrx::carrier
