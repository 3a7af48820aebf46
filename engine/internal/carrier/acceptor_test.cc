// The node's stream acceptor over real loopback sockets: devices with the
// client's own dial and handshake, and peers that are not devices (raw
// bytes, curl, openssl s_client), each meeting exactly what it should.
#include "engine/internal/carrier/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/probe.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/carrier/streamvalues.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/handshake/testutil.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrx::carrier {
namespace {

using namespace std::chrono_literals;
using handshake::testutil::Fixture;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// The device registry, answering at once with what the case sets.
struct registry final : handshake::Admission {
  // An error set here is returned by its method before anything else happens; an empty Error tests
  // false and lets the call through. Cases set these before serve, so the loop thread reads them
  // only afterwards.
  Error deviceErr, enrollErr, attachErr;
  std::mutex mu;
  // Keyed by device; having an entry is what makes Device report a key as enrolled. Guarded by mu.
  std::map<handshake::PublicKey, handshake::ReplayFilterPtr> filters;

  // The final 5 is the carrier number that the welcome case later looks for in the device's
  // Welcome and in the node's Conn.
  asio::awaitable<Result<handshake::Attachment>> Attach(Context, handshake::PublicKey, handshake::Hello) override {
    if (attachErr) co_return attachErr;
    co_return handshake::Attachment{handshake::SessionID{7}, true, false, 5};
  }
  // An unknown key gives a default record, not an error, so the handshake can go on to Enroll. A
  // known key gets the same filter back on later connections, which is what lets a second use of a
  // recorded message 1 be noticed.
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context, handshake::PublicKey k) override {
    if (deviceErr) co_return deviceErr;
    std::lock_guard lock(mu);
    auto it = filters.find(k);
    if (it == filters.end()) co_return handshake::DeviceRecord{};
    co_return handshake::DeviceRecord{handshake::DeviceEnrolled, it->second};
  }
  // Stores a fresh filter under k, replacing one already there, and returns the same pointer that
  // Device will hand out from then on.
  asio::awaitable<Result<handshake::ReplayFilterPtr>> Enroll(Context, handshake::PublicKey k, std::string) override {
    if (enrollErr) co_return enrollErr;
    std::lock_guard lock(mu);
    co_return filters[k] = handshake::NewReplayFilter();
  }
};

// The second argument is ignored; the address alone decides where the dial goes, here the
// listener's loopback endpoint.
class loopbackDialer final : public Dialer {
 public:
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    return netconn::DialTCP(std::move(ctx), std::move(address));
  }
};

// What one run of the acceptor left behind. r starts as an error, so a result that was not filled
// in cannot pass for a carrier.
struct served {
  Result<AcceptedCarrier> r = Error{};
  // Kept beside the result because a refused or silent connection is still held open; the test
  // closes it when it has looked.
  netconn::ConnPtr raw;
};

// The node: one listener, its certificate, a responder over the registry
// and the acceptor, on its own loop; clients run elsewhere.
struct node {
  // Loop 0 runs the devices and loop 1 the node, so a client blocked in its handshake does not
  // hold up the acceptor answering it.
  rt::Loops loops{2};
  // Port 0 lets the kernel pick a free port, which port() reads back. The listener exists from
  // construction on, so a client that connects before async_accept runs waits in the backlog.
  tcp::acceptor acc{loops.At(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Must stay declared before tls, whose initializer reads both PEM texts; device() pins this same
  // certificate.
  NodeCertificate cert = *GenerateCertificate("node.example");
  TLSConfig tls = *ServerTLS(cert.CertificatePEM, cert.KeyPEM);
  Fixture f;
  std::shared_ptr<registry> reg = std::make_shared<registry>();
  std::shared_ptr<handshake::Responder> responder = std::make_shared<handshake::Responder>();
  Acceptor a;

  node() {
    responder->Key = f.node;
    // The secret is copied into the closure, and the list it returns holds that one key.
    responder->Secrets = [s = f.secret] { return std::vector<secret::Key>{s}; };
    responder->Admission = reg;
    a = Acceptor{tls, responder};
  }
  // This body runs before the members are destroyed. The loops, declared first, go last, so
  // without the stop their work could still reach the acceptor or the registry while those are
  // being destroyed.
  ~node() { loops.Stop(); }

  uint16_t port() const { return acc.local_endpoint().port(); }

  // Accepts one connection and runs the acceptor on it within limit.
  std::future<served> serve(link::Kind kind, rt::Duration limit = 10s, std::function<bool()> admit = {}) {
    // Returns at once with a future, so the test thread is free to play the client. The coroutine
    // holds a plain pointer to this node, which must outlive it.
    return asio::co_spawn(loops.At(1), run(this, kind, limit, std::move(admit)), asio::use_future);
  }

  // Turns one accepted socket into a served value. Static with by-value parameters, so that limit
  // and admit live in the coroutine's frame and not in serve's, which has returned by then.
  static asio::awaitable<served> run(node* n, link::Kind kind, rt::Duration limit, std::function<bool()> admit) {
    boost::system::error_code ec;
    // redirect_error puts a failed accept into ec instead of throwing, and the failure then
    // travels in s.r like other outcomes.
    tcp::socket sock = co_await n->acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    served s;
    if (ec) {
      s.r = errs::FromCode(ec);
      co_return s;
    }
    // Saved before the acceptor runs, so the connection comes back with whatever result follows.
    s.raw = netconn::TCPConn::New(std::move(sock));
    // The limit starts counting after the accept, so time spent waiting for a client to connect is
    // not part of it.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), limit);
    s.r = co_await n->a.AcceptGated(ctx, s.raw, kind, std::move(admit));
    cancel();
    co_return s;
  }

  // Dials and shakes hands on loop 0 and blocks the calling thread until that ends. Call serve
  // first, or nothing answers the handshake. The pin comes from the node's own certificate.
  Result<Handshaken> device(link::Kind kind, handshake::Config cfg) {
    Target t{acc.local_endpoint(), kind, "node.example", *Pin(cert.CertificatePEM)};
    // Captures nothing: a coroutine lambda's captures stay in the closure object, while its
    // parameters are kept in the coroutine's frame.
    auto connect = [](Target t, handshake::Config cfg) -> asio::awaitable<Result<Handshaken>> {
      auto d = co_await DialTransport(Context(), std::make_shared<loopbackDialer>(), t);
      if (!d) co_return d.error();
      auto h = co_await Handshake(Context(), d->Conn, t.Kind, d->Connect, std::move(cfg));
      // A failed handshake hands no carrier to the caller, so the transport is closed here; after
      // a success the caller closes the carrier.
      if (!h) d->Conn->Close();
      co_return h;
    };
    return rt::testing::RunOn(loops.At(0).get_executor(), connect(t, std::move(cfg)));
  }
};

// Waits well beyond the longest limit serve is given, 10 s, so a stuck acceptor becomes a failed
// test and not a hang. get() empties the future, so one call per serve.
served await(std::future<served>& f) {
  if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("acceptor did not finish in time");
  return f.get();
}

// A plain blocking client socket.
struct rawClient {
  int fd = -1;
  // A failed connect is recorded as a test failure, but the constructor still returns and the test
  // runs on.
  explicit rawClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~rawClient() { ::close(fd); }
  // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE could end
  // the whole test process. The bytes must be taken in one call.
  void send(std::string_view b) { EXPECT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void send(std::span<const uint8_t> b) { send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
  // Everything until the node closes, or until limit passes without it.
  std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    // One deadline for the whole read: data that trickles in does not extend it, because the time
    // left is worked out anew on each round.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Running out of time leaves *closed untouched, so callers set it to false beforehand and
      // can tell a timeout from a close.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      // Zero is an orderly end and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
};

// The output of a shell command, or what it printed before failing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char b[4096];
  while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
  ::pclose(p);
  return out;
}

// command -v prints the tool's name or path when the shell finds it and nothing when it does not,
// so finding the name in the output is enough.
bool have(const char* tool) { return run(std::string("command -v ") + tool).find(tool) != std::string::npos; }

// The parameter is the kind of port, so these tests run once over plain TCP and once over TLS.
class Acceptance : public testing::TestWithParam<link::Kind> {};

// A device leaves with a carrier that carries records both ways and ends
// with a clean close; a refused one gets its refusal, and the node's side
// reports the same code with the connection still open.
TEST_P(Acceptance, DeviceGetsACarrierOrItsRefusal) {
  const link::Kind kind = GetParam();
  struct Case {
    const char* name;
    // Chooses which of the registry's errors the case sets, and so at which step the handshake is
    // turned down; null leaves them all empty.
    Error registry::*field;
    Error err;
    std::optional<handshake::RefusalCode> code;
  };
  // Not one of the handshake's own errors: the device must be told it is an overload and learn
  // nothing of the cause.
  const Error other = errs::New("test: the registry is on fire");
  const Case cases[] = {
      {"welcome", nullptr, {}, std::nullopt},
      {"revoked", &registry::enrollErr, handshake::ErrRevoked, handshake::RefuseRevoked},
      {"locked", &registry::enrollErr, handshake::ErrLocked, handshake::RefuseLocked},
      {"device limit", &registry::enrollErr, handshake::ErrDeviceLimit, handshake::RefuseDeviceLimit},
      {"session unknown", &registry::attachErr, handshake::ErrSessionUnknown, handshake::RefuseSessionUnknown},
      {"overloaded", &registry::deviceErr, other, handshake::RefuseOverloaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case, so no enrolment, replay filter or injected error carries over to the
    // next one.
    node n;
    if (c.field) (*n.reg).*c.field = c.err;
    // The order matters: serve starts the node's side, device blocks until the client's side is
    // done, and await then collects the node's result.
    auto fut = n.serve(kind);
    auto h = n.device(kind, n.f.config());
    served s = await(fut);
    if (c.code) {
      ASSERT_FALSE(h);
      // The device's code arrived over the wire, while the node's error below was made locally;
      // comparing both with the same value shows that they agree.
      auto ref = errs::As<handshake::RefusedError>(h.error());
      ASSERT_TRUE(ref) << h.error().Message();
      EXPECT_EQ(ref->Code, *c.code);
      ASSERT_FALSE(s.r);
      auto nodeRef = errs::As<handshake::RefusedError>(s.r.error());
      ASSERT_TRUE(nodeRef) << s.r.error().Message();
      EXPECT_EQ(nodeRef->Code, *c.code);
      s.raw->Close();
      continue;
    }
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_TRUE(s.r) << s.r.error().Message();
    // The node must name the device by the public key of the fixture's device, learned through the
    // handshake.
    EXPECT_EQ(s.r->Accepted.Device, n.f.device.Public);
    EXPECT_EQ(h->Welcome.Carrier, 5u);
    EXPECT_EQ(s.r->Conn->Number(), 5u);
    // Over TLS the limit is 16366, so that with the 2-byte length field and the 16-byte tag a full
    // record seals to 16384 bytes, one whole TLS record. Plain TCP has no such bound and takes
    // 16384 bytes of plaintext.
    EXPECT_EQ(s.r->Conn->MaxRecord(), kind == link::TLS ? maxTLSRecord : 16384);

    auto exchange = [](ConnPtr from, ConnPtr to) -> asio::awaitable<Error> {
      // ReadRecord rejects a buffer smaller than record::MaxRecord, and the writer needs room for
      // the tag behind its bytes. Bytes 0 and 1 are reserved for the length field, so the text
      // starts at 2 and a length of 4 means 2 bytes of plaintext.
      Bytes out(16448), in(16448);
      out[2] = 'h';
      out[3] = 'i';
      // Number 0 is right for both calls of exchange because each side's sealer counts its own
      // records; a second write from the same side would have to pass 1.
      if (auto r = co_await from->WriteRecord(0, out, 4); !r) co_return r.error();
      auto got = co_await to->ReadRecord(in);
      if (!got) co_return got.error();
      if (got->Plaintext.size() != 2 || got->Plaintext[0] != 'h') co_return errs::New("test: wrong record");
      co_return Error{};
    };
    auto ex = n.loops.At(0).get_executor();
    EXPECT_FALSE(rt::testing::RunOn(ex, exchange(h->Conn, s.r->Conn)));
    EXPECT_FALSE(rt::testing::RunOn(ex, exchange(s.r->Conn, h->Conn)));
    // The node's close reads as the end of the stream, over TLS too.
    s.r->Conn->Close();
    Bytes buf(16448);
    // The close falls between two records, so ReadRecord passes ErrEOF through unchanged. An end
    // inside a record's body would give ErrUnexpectedEOF instead.
    auto end = rt::testing::RunOn(ex, h->Conn->ReadRecord(buf));
    ASSERT_FALSE(end);
    EXPECT_TRUE(errs::Is(end.error(), netconn::ErrEOF)) << end.error().Message();
    h->Conn->Close();
  }
}

// What a peer that is not a device sees: nothing at all while the handshake
// time lasts, with the connection left open for the admission to park.
TEST_P(Acceptance, SilenceForPeersWithoutTheLink) {
  const link::Kind kind = GetParam();
  node n;
  // Message 1 is made and framed once, so the replay case can send exactly the bytes that were
  // welcomed before.
  auto [init, msg1] = *handshake::Initiate(n.f.config());
  Bytes framed = *handshake::frameMessage(msg1);
  // The length field 0x0040 announces 64 bytes and the loop adds exactly 64, so the message is
  // complete and what fails is opening it.
  Bytes junk = {0x00, 0x40};
  for (int i = 0; i < 64; i++) junk.push_back(static_cast<uint8_t>(i * 37));

  // The first use of the recorded message 1 is welcomed over TCP; its
  // replay, and everything below, meets silence.
  if (kind == link::TCP) {
    // This first use also enrols the device, and the node is shared by the cases below, so the
    // replay meets the filter kept from here.
    auto fut = n.serve(kind);
    rawClient c(n.port());
    c.send(framed);
    EXPECT_FALSE(c.readAll(5s).empty());
    EXPECT_TRUE(await(fut).r);
  }
  struct Case {
    const char* name;
    Bytes send;
  };
  // 0x0401 announces 1025 bytes. 0x0080 announces 128 of which 3 follow, so the node is left
  // waiting for the rest.
  const Case cases[] = {
      {"half-open", {}},
      {"unopenable message", junk},
      {"length above the limit", {0x04, 0x01}},
      {"incomplete message", {0x00, 0x80, 1, 2, 3}},
      {"replayed message 1", framed},
  };
  for (const auto& c : cases) {
    if (kind == link::TLS) break;  // over TLS below, through openssl
    SCOPED_TRACE(c.name);
    // The node gives up after 400 ms while the client listens for a full second, so the read also
    // covers the time after the limit, when an answer or a close would give the node away.
    auto fut = n.serve(kind, 400ms);
    rawClient cl(n.port());
    if (!c.send.empty()) cl.send(c.send);
    bool closed = false;
    EXPECT_EQ(cl.readAll(1s, &closed), "");
    EXPECT_FALSE(closed);  // open until someone parks or closes it
    served s = await(fut);
    ASSERT_FALSE(s.r);
    EXPECT_TRUE(errs::Is(s.r.error(), handshake::ErrSilence)) << s.r.error().Message();
    // Neither the acceptor nor its timeout closed the connection, so the test does.
    s.raw->Close();
  }
  if (kind == link::TCP) return;

  // A TLS port: nothing sent, and TLS completed (by openssl s_client) and
  // then nothing: silence, not a TLS failure.
  {
    // The limit runs out before a single TLS byte has arrived. This must be reported as silence,
    // since ErrTLSHandshake would mean the peer had tried and failed.
    auto fut = n.serve(kind, 400ms);
    rawClient cl(n.port());
    bool closed = false;
    EXPECT_EQ(cl.readAll(1s, &closed), "");
    served s = await(fut);
    ASSERT_FALSE(s.r);
    EXPECT_TRUE(errs::Is(s.r.error(), handshake::ErrSilence)) << s.r.error().Message();
    EXPECT_FALSE(errs::Is(s.r.error(), ErrTLSHandshake));
    s.raw->Close();
  }
  if (!have("openssl")) GTEST_SKIP() << "openssl (Debian package openssl) is not installed";
  // The sleep holds the client's input open for 3 s, so s_client is still connected when the
  // node's 1 s limit ends; its input then ends and lets it quit. timeout bounds the command if it
  // does not.
  auto fut = n.serve(kind, 1s);
  std::string out = run("sleep 3 | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(n.port()) +
                        " -servername node.example -alpn http/1.1");
  served s = await(fut);
  ASSERT_FALSE(s.r);
  EXPECT_TRUE(errs::Is(s.r.error(), handshake::ErrSilence)) << s.r.error().Message();
  EXPECT_FALSE(errs::Is(s.r.error(), ErrTLSHandshake));
  // Shows that TLS really completed with http/1.1 chosen; without this check the silence could
  // come from a client that failed earlier.
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  s.raw->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Acceptance, testing::Values(link::TCP, link::TLS),
                         [](const auto& info) { return std::string(link::String(info.param)); });

// The gate is asked once message 1 is in; a no sends nothing.
TEST(Acceptance, GateSaysNo) {
  node n;
  // Changed on the node's loop and read here after await, whose future orders the two accesses.
  int asked = 0;
  // The comma expression counts the call and then answers no.
  auto fut = n.serve(link::TCP, 10s, [&asked] { return ++asked, false; });
  auto [init, msg1] = *handshake::Initiate(n.f.config());
  rawClient c(n.port());
  c.send(*handshake::frameMessage(msg1));
  served s = await(fut);
  ASSERT_FALSE(s.r);
  EXPECT_TRUE(errs::Is(s.r.error(), ErrAbandoned));
  EXPECT_EQ(asked, 1);
  // Closed before the client reads, so readAll ends at the end of the stream and would still show
  // bytes sent earlier.
  s.raw->Close();
  EXPECT_EQ(c.readAll(2s), "");
}

// A web server's answers on a tcp port, byte for byte where they are fixed.
TEST(Acceptance, WebServerAnswersOnATCPPort) {
  // want is compared whole when it is set or when wantPrefix is empty too; otherwise the beginning
  // and the end are compared and the part between is left open.
  struct Case {
    const char* name;
    std::string request;
    std::string want;        // exact answer, or
    std::string wantPrefix;  // its beginning
    std::string wantSuffix;
  };
  // The date changes from run to run, so these answers are matched up to the date and again from
  // behind it.
  const std::string date = "\r\nConnection: close\r\nDate: ";
  // A HEAD answer carries no Content-Length, and an HTTP/1.0 request is answered as HTTP/1.0. The
  // large body announces 1000000 bytes and sends 3, so the node has to answer without waiting for
  // the rest.
  const Case cases[] = {
      {"get", "GET / HTTP/1.1\r\nHost: node.example\r\n\r\n", "", "HTTP/1.1 400 Bad Request" + date,
       " GMT\r\nContent-Length: 0\r\n\r\n"},
      {"head", "HEAD / HTTP/1.1\r\nHost: node.example\r\n\r\n", "", "HTTP/1.1 400 Bad Request" + date, " GMT\r\n\r\n"},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "", "HTTP/1.0 400 Bad Request" + date, ""},
      {"http/1.1 without host", "GET / HTTP/1.1\r\n\r\n", answerNoHost, "", ""},
      {"unmet expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: bogus\r\n\r\n", "",
       "HTTP/1.1 417 Expectation Failed" + date, ""},
      {"version 3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", answerVersion, "", ""},
      {"bad host", "GET / HTTP/1.1\r\nHost: a<b\r\n\r\n", answerBadHost, "", ""},
      {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", answerBadName, "", ""},
      {"bad value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", answerBadValue, "", ""},
      {"transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       std::string(answerTransferCoding), "", ""},
      {"not http", "hello there\r\n", std::string(answerUnreadable), "", ""},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), std::string(answerHeadTooLarge), "", ""},
      {"large body not read", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\nabc", "",
       "HTTP/1.1 400 Bad Request" + date, "Content-Length: 0\r\n\r\n"},
      {"ends early", "GET / HTTP/1.1\r\nHost: a\r\n", "", "", ""},
  };
  node n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fut = n.serve(link::TCP, 3s);
    rawClient cl(n.port());
    cl.send(c.request);
    // Ends the client's sending side and leaves its receiving side open, so the node sees the head
    // break off while an answer could still arrive. The expected answer is empty.
    if (std::string_view(c.name) == "ends early") ::shutdown(cl.fd, SHUT_WR);
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    std::string got = cl.readAll(5s, &closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    // "ends early" has neither text set and lands here, which checks that nothing at all was sent.
    if (!c.want.empty() || c.wantPrefix.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << got;
      EXPECT_TRUE(got.ends_with(c.wantSuffix)) << got;
    }
    // An answered request is still an error for the caller: ErrAnswered says that the peer was
    // dealt with and that there is no carrier.
    served s = await(fut);
    ASSERT_FALSE(s.r);
    EXPECT_TRUE(errs::Is(s.r.error(), ErrAnswered)) << s.r.error().Message();
    std::printf("  %-22s answered and closed after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// Real clients: curl on both kinds of port, plain HTTP on a tls port, and a
// TLS greeting on a tcp port.
TEST(Acceptance, RealClientsSeeAWebServer) {
  node n;
  {
    auto fut = n.serve(link::TLS, 3s);
    rawClient cl(n.port());
    // Plain HTTP where a TLS greeting is due: the reply is one fixed text, so it is compared
    // whole.
    cl.send(std::string_view("GET / HTTP/1.1\r\nHost: node.example\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(cl.readAll(5s, &closed), answerHTTPOnTLS);
    EXPECT_TRUE(closed);
    served s = await(fut);
    EXPECT_TRUE(!s.r && errs::Is(s.r.error(), ErrAnswered));
  }
  {
    // Bytes that are neither TLS nor HTTP: the TLS server gives up at once.
    auto fut = n.serve(link::TLS, 3s);
    rawClient cl(n.port());
    cl.send(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08"));
    bool closed = false;
    // The bytes that come back are not checked, just that the node closes; the outcome is
    // ErrTLSHandshake and not ErrAnswered.
    cl.readAll(5s, &closed);
    EXPECT_TRUE(closed);
    served s = await(fut);
    EXPECT_TRUE(!s.r && errs::Is(s.r.error(), ErrTLSHandshake));
  }
  if (!have("curl") || !have("openssl")) GTEST_SKIP() << "curl and openssl (Debian packages) are needed";
  const std::string port = std::to_string(n.port());
  // curl needs -k because the node's certificate is self-signed, and -i puts the status line and
  // headers into the output that is searched.
  for (auto [kind, url] : {std::pair{link::TCP, "http://127.0.0.1:"}, std::pair{link::TLS, "https://127.0.0.1:"}}) {
    auto fut = n.serve(kind, 3s);
    std::string out = run("timeout 10 curl -sSik " + std::string(url) + port + "/");
    EXPECT_NE(out.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: "), std::string::npos) << out;
    served s = await(fut);
    EXPECT_TRUE(!s.r && errs::Is(s.r.error(), ErrAnswered)) << (s.r ? "carrier" : s.r.error().Message());
  }
  {
    // The TLS greeting must end as an answered web request on this port, not as silence. echo ends
    // the client's input at once, so s_client does not linger.
    auto fut = n.serve(link::TCP, 3s);
    std::string out = run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port);
    served s = await(fut);
    EXPECT_TRUE(!s.r && errs::Is(s.r.error(), ErrAnswered)) << (s.r ? "carrier" : s.r.error().Message());
  }
}

// Which requests have their body followed, and when reading it stops.
TEST(Probe, BodyReadingAndTokens) {
  // Feeds the whole head in one piece; Request is meaningful once the state is parsed, so that is
  // checked first.
  auto parse = [](std::string head) {
    probeHead h;
    h.Feed(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    EXPECT_EQ(h.state(), probeHead::parsed) << head;
    return h.Request();
  };
  // A view, not a copy: the string passed in must outlive the span, as the bodies in cases do.
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  struct Case {
    const char* name;
    std::string head, body;
    bool wanted, early;
  };
  // 300000 is 493e0 in hex, the chunk size the endless case announces. The body breaks off inside
  // that chunk, past the size at which reading stops.
  const std::string big(300000, 'x');
  // 262145 is one byte more than 256 KiB. A request that asks to close has its body left unread
  // without counting as early, and under HTTP/1.0 the transfer coding is ignored, though gzip is
  // refused on 1.1.
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", false, false},
      {"short length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc", true, false},
      {"length, closing", "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", "abc",
       false, false},
      {"length above the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n", "", false, true},
      {"chunked, ended", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n",
       true, false},
      {"chunked, endless", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "493e0\r\n" + big, true, true},
      {"chunked ignored before 1.1", "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probeBody b(parse(c.head));
    EXPECT_EQ(b.Wanted(), c.wanted);
    // A body that is not wanted is not fed, so for the length above the limit Early must already
    // be true from the head alone.
    if (b.Wanted()) b.Feed(bytes(c.body));
    EXPECT_EQ(b.Early(), c.early);
  }
  struct Tok {
    const char* value;
    bool has;
  };
  // A token has to match a whole comma-separated element: case and surrounding spaces or tabs do
  // not matter, but a longer word containing it does not count.
  for (auto t : {Tok{"100-continue", true}, Tok{"foo, 100-Continue", true}, Tok{"100-continued", false},
                 Tok{"x100-continue", false}, Tok{"\t100-continue ,x", true}}) {
    EXPECT_EQ(hasToken(t.value, "100-continue"), t.has) << t.value;
  }
}

}  // namespace
}  // namespace vrx::carrier
