// The node connection's states, driven on a fake clock against a small node
// of the test's own: a stream-carrier listener on loopback that answers the
// device handshake through a registry the test steers, and ends sessions
// with the codes a real node uses; on request also UDP ports, served by the
// node's own port set and handshake intake.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/acceptor.h"
#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/carrier/portset.h"
#include "engine/internal/client/node.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/node/udpintake.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/udpcarrier.h"

namespace vrx::client {
namespace nodetest {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The node's device registry: answers at once, with the errors the test
// sets.
struct registry final : handshake::Admission {
  std::mutex mu;
  Error enrollErr, attachErr;
  uint8_t sessions = 0;

  void clear() {
    std::lock_guard lock(mu);
    enrollErr = attachErr = {};
  }
  uint64_t carrier = 1;

  asio::awaitable<Result<handshake::Attachment>> Attach(Context, handshake::PublicKey, handshake::Hello h) override {
    std::lock_guard lock(mu);
    if (attachErr) co_return attachErr;
    const bool created = h.Intent == handshake::IntentNew;
    if (created) ++sessions;
    handshake::SessionID id{};
    id[0] = sessions;
    co_return handshake::Attachment{id, created, false, carrier++};
  }
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context, handshake::PublicKey) override {
    co_return handshake::DeviceRecord{};
  }
  asio::awaitable<Result<handshake::ReplayFilterPtr>> Enroll(Context, handshake::PublicKey, std::string) override {
    std::lock_guard lock(mu);
    if (enrollErr) co_return enrollErr;
    co_return handshake::NewReplayFilter();
  }
};

// The node: stream carriers on a loopback port and, when asked for, UDP
// carriers on loopback ports of their own; a NEW carrier starts a session, a
// JOIN one joins the newest.
class fakeNode {
 public:
  explicit fakeNode(asio::any_io_executor ex, size_t udpPorts = 0)
      : ex_(ex), acc_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    resp_->Key = key;
    resp_->Secrets = [s = secret] { return std::vector<secret::Key>{s}; };
    resp_->HasAES = record::HasAESHardware();
    resp_->Params.Instance = {1, 2, 3, 4, 5, 6, 7, 8};
    resp_->Admission = reg;
    acceptor_.Responder = resp_;
    std::tie(ctx_, cancel_) = rt::WithCancel(Context());
    group_.Go("fake node accept", ex_, [this] { return accept(); });
    if (udpPorts > 0) serveUDP(udpPorts);
  }
  ~fakeNode() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    if (udpHost_) {
      adm_->closeAll();
      rt::testing::RunOn(ex_, udpHost_->Stop());
    }
    cancel_();
    asio::post(ex_, asio::use_future([this] {
      boost::system::error_code ec;
      acc_.close(ec);
    })).wait();
    group_.WaitBlocking();
    for (auto& s : all()) {
      s->Close(wire::CodeNoError, "test ends");
      rt::testing::RunOn(ex_, s->Wait());
    }
  }

  uint16_t port() const { return acc_.local_endpoint().port(); }
  const std::vector<uint16_t>& udpPorts() const { return udpPorts_; }
  std::vector<SessionPtr> all() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  size_t count() { return all().size(); }
  // Ends the newest session as the node does, once it holds a carrier (the
  // device may finish its handshake before the node has attached it).
  void end(wire::ErrorCode code) {
    SessionPtr s;
    ASSERT_TRUE(eventually([&] {
      auto list = all();
      if (!list.empty() && !list.back()->CarrierInfo().empty()) s = list.back();
      return s != nullptr;
    }));
    s->Close(code, "the test ends it");
  }

  handshake::KeyPair key = *handshake::KeyPairFrom(keyOf(0x22));
  secret::Key secret = keyOf(0x33);
  std::shared_ptr<registry> reg = std::make_shared<registry>();

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(ex_);
      auto woke = co_await (acc_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec)) || ctx_.Done());
      if (woke.index() == 1 || ec) co_return;
      auto nc = netconn::TCPConn::New(std::move(sock));
      group_.Go("fake node carrier", ex_, [this, nc] { return serve(nc); });
    }
  }

  asio::awaitable<void> serve(netconn::ConnPtr nc) {
    auto r = co_await acceptor_.AcceptGated(ctx_, nc, link::TCP, nullptr);
    if (!r) {
      nc->Close();
      co_return;
    }
    auto c = std::make_shared<session::StreamCarrier>(r->Conn, ex_);
    if (!attach(c, r->Accepted.Hello.Intent)) (void)c->Close();
  }

  bool attach(session::CarrierPtr c, handshake::Intent intent) {
    SessionPtr s;
    if (intent == handshake::IntentNew) {
      s = newSession();
    } else {
      std::lock_guard lock(mu_);
      if (!sessions_.empty()) s = sessions_.back();
    }
    return s && s->Attach(std::move(c));
  }

  // The node's UDP side as a node runs it: its port set routes datagrams,
  // and its intake answers handshakes through the same responder and hands
  // each confirmed carrier on (closing it when not attached).
  void serveUDP(size_t ports) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto keys = std::make_shared<const carrier::UDPKeys>(
        carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(key.Public)).value());
    adm_ = std::make_unique<node::admission>(node::admissionLimits{});
    carrier::PortSetConfig pc;
    pc.Listen = loopback;
    pc.Ports = udpPorts_ = rt::testing::FreeUDPPorts(loopback, ports);
    pc.Keys = keys;
    pc.Budget = bufpool::NewBudget(int64_t(64) << 20);
    pc.Unrouted = [this](carrier::Packet& p) { udpHost_->unrouted(p); };
    portSet_ = carrier::NewPortSet(pc).value();
    node::udpHostConfig hc;
    hc.Keys = keys;
    hc.Ports = node::portSetOf(portSet_);
    hc.Resp = resp_.get();
    hc.Adm = adm_.get();
    hc.Now = [start = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - start; };
    hc.Executor = ex_;
    hc.Attach = [this](std::shared_ptr<carrier::NodeUDPConn> c, handshake::Accepted a) {
      return attachUDP(std::move(c), std::move(a));
    };
    udpHost_ = node::newUDPHost(hc).value();
    group_.Go("fake node udp ports", ex_, [this] { return portSet_->Run(ctx_); });
    ASSERT_TRUE(eventually([&] { return portSet_->Stats().Bound == int64_t(ports); })) << "UDP ports not bound";
  }

  asio::awaitable<bool> attachUDP(std::shared_ptr<carrier::NodeUDPConn> c, handshake::Accepted a) {
    co_return attach(std::make_shared<session::UDPCarrierOf<carrier::NodeUDPConn>>(std::move(c)), a.Hello.Intent);
  }

  SessionPtr newSession() {
    session::Config c;
    c.Role = session::RoleNode;
    c.Local = {handshake::DefaultStreamWindow, handshake::DefaultSessionWindow};
    c.Peer = {defaultStreamWindow, defaultSessionWindow};
    c.MaxStreams = handshake::DefaultMaxStreams;
    c.MaxDatagram = handshake::DefaultMaxDatagram;
    c.Grace = 30s;
    c.Budget = bufpool::NewBudget(int64_t(64) << 20);
    c.Executor = ex_;
    auto s = *session::Session::New(std::move(c));
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
    return s;
  }

  asio::any_io_executor ex_;
  tcp::acceptor acc_;
  std::shared_ptr<handshake::Responder> resp_ = std::make_shared<handshake::Responder>();
  carrier::Acceptor acceptor_;
  Context ctx_;
  rt::CancelFunc cancel_;
  safe::Group group_{"fake node"};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  std::vector<uint16_t> udpPorts_;
  std::unique_ptr<node::admission> adm_;
  std::shared_ptr<carrier::PortSet> portSet_;
  std::shared_ptr<node::udpHost> udpHost_;
};

// Dials loopback for real and counts; fails every dial while refuse is set.
// Its connections keep their deadlines on the node connection's clock, as
// the handshake sets them from it.
class countingDialer final : public carrier::Dialer {
 public:
  explicit countingDialer(rt::Clock& clock) : clock_(clock) {}
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    dials++;
    if (refuse) co_return errs::New("dial tcp: connection refused");
    rt::TimePoint none{};
    firstAnswered.compare_exchange_strong(none, clock_.Now());
    co_return co_await netconn::DialTCP(std::move(ctx), std::move(address), clock_);
  }
  std::atomic<int> dials{0};
  std::atomic<bool> refuse{false};
  // The clock's time at the first dial not refused.
  std::atomic<rt::TimePoint> firstAnswered{};

 private:
  rt::Clock& clock_;
};

// A Node of the fake node's link, run until the harness ends.
struct harness {
  rt::Loops loops{2};
  // Far ahead of the system's steady clock, which the sessions keep their
  // carriers' times on: a rule that read those against the node's clock
  // would then see every acknowledgement in the past.
  rt::FakeClock clock{rt::TimePoint(std::chrono::hours(24 * 365 * 10))};
  fakeNode node;
  std::shared_ptr<countingDialer> dialer = std::make_shared<countingDialer>(clock);
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::atomic<int> revokedCalls{0};
  std::unique_ptr<Node> n;
  rt::CancelFunc cancel;
  std::future<void> ran;

  // refuse sets the node's registry up before the first dial; udpPorts:
  // the node offers that many UDP ports too, and the link lists them.
  explicit harness(std::function<void(Options&)> tune = {}, std::function<void(registry&)> refuse = {},
                   size_t udpPorts = 0)
      : node(loops.At(1).get_executor(), udpPorts) {
    if (refuse) refuse(*node.reg);
    Options o;
    o.Link.Host = "127.0.0.1";
    o.Link.NodeKey = node.key.Public;
    o.Link.Secret = node.secret;
    o.Link.Transports = {link::Transport{link::TCP, node.port()}};
    for (uint16_t p : node.udpPorts()) o.Link.Transports.push_back({link::UDP, p});
    o.Device = *handshake::KeyPairFrom(keyOf(0x11));
    o.DeviceName = "node test";
    o.Dialer = dialer;
    o.Log = log;
    o.Carriers = 2;
    o.OnRevoked = [this](const link::Link&) { revokedCalls++; };
    o.Executor = loops.At(0).get_executor();
    o.Time = &clock;
    if (tune) tune(o);
    n = std::make_unique<Node>(std::move(o));
    auto [ctx, c] = rt::WithCancel(Context());
    cancel = c;
    ran = asio::co_spawn(loops.At(0), n->Run(ctx), asio::use_future);
  }
  ~harness() {
    cancel();
    EXPECT_EQ(ran.wait_for(30s), std::future_status::ready) << "the node connection did not stop";
    node.stop();
  }

  bool state(std::string_view want) {
    return eventually([&] { return n->State() == want; });
  }
  // Usable, once any back-off on the way has passed: the fake clock moves
  // on a little while it waits (a loaded machine may fail a first dial).
  bool usable(bool stepClock = true) {
    return eventually([&] {
      if (stepClock) clock.Advance(20ms);
      return n->Health().first;
    }, 20s);
  }
  // No dial starts within a moment of real time.
  bool quiet() {
    const int before = dialer->dials.load();
    std::this_thread::sleep_for(100ms);
    return dialer->dials.load() == before;
  }
  // Steps the fake clock in short steps, as the loop's waits go by.
  // Steps the fake clock so that the loop runs some fifty rounds on the way
  // (a round per step at most 200 ms apart).
  void advance(rt::Duration d) {
    const rt::Duration step = std::max<rt::Duration>(200ms, d / 50);
    for (rt::Duration done{0}; done < d; done += step) {
      clock.Advance(std::min<rt::Duration>(step, d - done));
      std::this_thread::sleep_for(1ms);
    }
  }
};

const auto dst = *wire::HostAddr("192.0.2.1", 80);
const std::vector<uint8_t> payload(100, 'x');

TEST(NodeStates, ConnectingThenConnected) {
  harness h([](Options&) {});
  h.dialer->refuse = true;
  // The first dials fail: connecting, with the failure as the reason, and
  // nothing to send on.
  ASSERT_TRUE(eventually([&] { return h.dialer->dials >= 1 && h.n->Status().Reason.find("refused") != std::string::npos; }));
  EXPECT_EQ(h.n->State(), "connecting");
  EXPECT_TRUE(errs::Is(h.n->TryOpen(dst, false, nullptr).error(), ErrUnavailable));
  EXPECT_TRUE(errs::Is(h.n->TrySendDatagram(1, dst, payload).error(), ErrUnavailable));
  // Backed off: the next dial waits for the clock.
  EXPECT_TRUE(h.quiet());
  h.dialer->refuse = false;
  h.advance(1s);
  ASSERT_TRUE(h.usable()) << h.n->Status().Reason;
  EXPECT_EQ(h.n->State(), "connected");
  EXPECT_TRUE(h.n->TryOpen(dst, false, nullptr));
  EXPECT_TRUE(h.n->TrySendDatagram(1, dst, payload));
  // A datagram the session cannot carry is refused with the session's own
  // error.
  std::vector<uint8_t> huge(handshake::DefaultMaxDatagram + 1);
  EXPECT_TRUE(errs::Is(h.n->TrySendDatagram(1, dst, huge).error(), session::ErrDatagram));
}

// A node that is down and then back: while it refuses, each transport slot
// waits 100 ms doubling (each wait ±20 %) before its next dial, so a dead
// node is not hammered; once it answers, the next dial its wait allows
// connects. The k-th round dials no earlier than 0.08 s × (2^k - 1), and the
// wait in force when the node comes back is at most 1.2 × the last one.
TEST(NodeStates, BackAfterAnOutage) {
  struct Case {
    const char* name;
    rt::Duration outage;
    int maxDials;         // rounds in the outage × two carriers per round
    rt::Duration within;  // the longest wait in force, with room for the loop
  } cases[] = {
      {"three seconds", 3s, 6 * 2, 5s},            // rounds to about 3.1 s; a 3.2 s wait
      {"twenty seconds", 20s, 8 * 2, 16s + 500ms},  // rounds to about 12.7 s; a 12.8 s wait
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    harness h([](Options& o) { std::static_pointer_cast<countingDialer>(o.Dialer)->refuse = true; });
    const auto down = h.clock.Now();
    ASSERT_TRUE(eventually([&] { return h.dialer->dials >= 1; }));
    h.advance(tc.outage);
    EXPECT_EQ(h.n->State(), "connecting");
    EXPECT_LE(h.dialer->dials.load(), tc.maxDials) << "a dead node dialed more often than its back-off allows";
    h.dialer->refuse = false;
    const auto back = h.clock.Now();
    ASSERT_GE(back - down, tc.outage);
    const auto until = back + tc.within + 2s;
    while (h.dialer->firstAnswered.load() == rt::TimePoint{} && h.clock.Now() < until) {
      h.clock.Advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(h.dialer->firstAnswered.load(), rt::TimePoint{}) << "not dialed again";
    EXPECT_LE(h.dialer->firstAnswered.load() - back, tc.within);
    ASSERT_TRUE(h.usable(false)) << h.n->Status().Reason;
    EXPECT_EQ(h.n->State(), "connected");
  }
}

// What the node's refusal of a new session leaves behind.
TEST(NodeStates, Refusals) {
  struct Case {
    const char* name;
    Error enroll, attach;
    std::string state, reason;
    std::optional<rt::Duration> redial;  // none: never on its own
  } cases[] = {
      {"device limit", handshake::ErrDeviceLimit, {}, "refused", "the node has reached its device limit", 300s},
      {"locked", handshake::ErrLocked, {}, "refused", "the node does not accept new devices", 300s},
      {"revoked", {}, handshake::ErrRevoked, "revoked", std::string(revokedReason), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    harness h({}, [&](registry& r) {
      r.enrollErr = tc.enroll;
      r.attachErr = tc.attach;
    });
    ASSERT_TRUE(h.state(tc.state)) << h.n->State() << ": " << h.n->Status().Reason;
    EXPECT_EQ(h.n->Status().Reason, tc.reason);
    EXPECT_TRUE(h.n->Rejected());
    const bool revoked = tc.state == "revoked";
    EXPECT_EQ(errs::Is(h.n->TryOpen(dst, false, nullptr).error(), ErrRevoked), revoked);
    EXPECT_EQ(errs::Is(h.n->TrySendDatagram(1, dst, payload).error(), ErrRevoked), revoked);
    EXPECT_TRUE(eventually([&] { return h.revokedCalls.load() == (revoked ? 1 : 0); }));
    const int dials = h.dialer->dials;
    h.node.reg->clear();
    if (tc.redial) {
      h.advance(*tc.redial - 1s);
      EXPECT_TRUE(h.quiet());
      EXPECT_EQ(h.dialer->dials.load(), dials) << "dialed during the refusal's wait";
      h.advance(2s);
      EXPECT_TRUE(h.usable());
      continue;
    }
    h.advance(1h);
    EXPECT_EQ(h.dialer->dials.load(), dials) << "a revoked device dialed again";
    // Asked for, it connects again.
    h.n->Retry();
    EXPECT_TRUE(h.usable());
    EXPECT_FALSE(h.n->Rejected());
  }
}

// Retry during a refusal's wait dials at once.
TEST(NodeStates, RetryWhileRefused) {
  harness h({}, [](registry& r) { r.enrollErr = handshake::ErrDeviceLimit; });
  ASSERT_TRUE(h.state("refused"));
  h.node.reg->clear();
  EXPECT_TRUE(h.quiet());
  h.n->Retry();
  EXPECT_TRUE(h.usable());
}

// The node ends the session: what the connection does next follows the code.
TEST(NodeStates, SessionEndedByTheNode) {
  struct Case {
    const char* name;
    wire::ErrorCode code;
    std::string state;
    std::optional<rt::Duration> redial;  // none: never on its own
  } cases[] = {
      {"closed", wire::CodeSessionClosed, "reconnecting", 0s},
      {"replaced", wire::CodeReplaced, "replaced", 60s},
      {"revoked", wire::CodeRevoked, "revoked", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    harness h;
    ASSERT_TRUE(h.usable());
    const int dials = h.dialer->dials;
    h.node.end(tc.code);
    ASSERT_TRUE(eventually([&] { return !h.n->Health().first; }));
    if (tc.redial == 0s) {
      // Straight back: a new session, once the short back-off of the slot
      // whose carriers closed young has passed.
      EXPECT_TRUE(eventually([&] {
        h.advance(200ms);
        return h.node.count() == 2 && h.n->Health().first;
      }));
      continue;
    }
    ASSERT_TRUE(h.state(tc.state));
    EXPECT_TRUE(h.n->Rejected());
    if (!tc.redial) {
      h.advance(1h);
      EXPECT_EQ(h.dialer->dials.load(), dials);
      EXPECT_EQ(h.revokedCalls.load(), 1);
      continue;
    }
    h.advance(*tc.redial - 1s);
    EXPECT_TRUE(h.quiet());
    h.advance(2s);
    ASSERT_TRUE(h.usable());
    // Replaced again soon after: the wait doubles.
    h.node.end(tc.code);
    ASSERT_TRUE(h.state(tc.state));
    const int again = h.dialer->dials;
    h.advance(2 * *tc.redial - 1s);
    EXPECT_EQ(h.dialer->dials.load(), again);
    h.advance(2s);
    EXPECT_TRUE(h.usable());
  }
}

// Not wanted and without streams, the session is closed as idle; wanted
// again, it comes back.
TEST(NodeStates, IdleCloseAndBack) {
  harness h;
  ASSERT_TRUE(h.usable());
  h.n->SetWanted(false);
  h.advance(200ms);
  ASSERT_TRUE(h.state("idle"));
  auto first = h.node.all().front();
  ASSERT_TRUE(eventually([&] { return first->Done().IsClosed(); }));
  const auto* ce = errs::As<session::CloseError>(first->Err());
  ASSERT_NE(ce, nullptr) << first->Err().Message();
  EXPECT_EQ(ce->Code, wire::CodeIdle);
  EXPECT_TRUE(h.quiet());
  h.n->SetWanted(true);
  // Its carriers closed young and unused, so their slot waits out a short
  // back-off first.
  h.advance(1s);
  EXPECT_TRUE(eventually([&] { return h.node.count() == 2 && h.n->Health().first; }));
}

// A removed local address closes the carriers bound to it, and new ones
// take their place in the same session; any other address changes nothing.
TEST(NodeStates, AddressRemoval) {
  harness h;
  ASSERT_TRUE(h.usable());
  ASSERT_TRUE(eventually([&] { return h.n->Status().Carriers == 2; }));
  const int dials = h.dialer->dials;
  h.n->AddressRemoved(asio::ip::make_address("192.0.2.9"));
  h.advance(200ms);
  EXPECT_TRUE(h.quiet());
  EXPECT_EQ(h.dialer->dials.load(), dials);
  h.n->AddressRemoved(asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(eventually([&] { return h.log->Count("a local address was removed; closing the carriers bound to it") == 1; }));
  ASSERT_TRUE(eventually([&] {
    h.advance(200ms);
    return h.dialer->dials >= dials + 2 && h.n->Status().Carriers == 2;
  }));
  EXPECT_EQ(h.node.count(), 1u) << "the session did not survive its carriers";
  ASSERT_TRUE(h.usable());
  EXPECT_TRUE(h.n->TryOpen(dst, false, nullptr));
}

// One network at a time (the test may move to another), with no verdict on
// it yet; counts the loop's questions.
class countingMemory final : public ModeMemory {
 public:
  std::pair<ModeRecord, bool> Load(const NetworkID&, std::string_view) override { return {ModeRecord{}, false}; }
  NetworkID Network(const asio::ip::address&) override {
    calls++;
    NetworkID id;
    id.Bytes.fill(network.load());
    return id;
  }
  void Store(const NetworkID&, std::string_view, const ModeRecord&) override {}
  std::atomic<int> calls{0};
  std::atomic<uint8_t> network{1};
};

// Two UDP ports of the node where nothing answers.
struct silentUDP {
  asio::io_context io;
  asio::ip::udp::socket a{io, {asio::ip::address_v4::loopback(), 0}}, b{io, {asio::ip::address_v4::loopback(), 0}};
  bool bothTried() { return a.available() > 0 && b.available() > 0; }
};

// A node offering UDP on two silent ports beside its stream port: the
// stream carrier wins the connect round, UDP handshakes go unanswered on
// both ports, and the racing round's deadline (3 s after the first attempt
// on loopback) is pending.
struct racing {
  silentUDP udp;
  countingMemory memory;
  harness h{[this](Options& o) {
    o.Link.Transports.push_back({link::UDP, udp.a.local_endpoint().port()});
    o.Link.Transports.push_back({link::UDP, udp.b.local_endpoint().port()});
    o.Memory = &memory;
    o.NodeID = "node-1";
  }};
  rt::TimePoint start = h.clock.Now();

  ::testing::AssertionResult ready() {
    if (!h.usable(false)) return ::testing::AssertionFailure() << "no session: " << h.n->Status().Reason;
    if (!eventually([&] { return udp.bothTried(); })) return ::testing::AssertionFailure() << "UDP not tried on both ports";
    auto st = h.n->Status();
    if (st.Mode != "udp") return ::testing::AssertionFailure() << "mode " << st.Mode << ": " << st.ModeReason;
    return ::testing::AssertionSuccess();
  }
  // The loop's next wake-up, once it sleeps again.
  std::optional<rt::Duration> nextWake() {
    std::optional<rt::Duration> in;
    eventually([&] {
      auto due = h.clock.NextDue();
      if (due) in = *due - h.clock.Now();
      return in.has_value();
    });
    return in;
  }
};

// The loop wakes at the racing round's deadline, not at its next 200 ms
// turn, and the unanswered UDP gives way to the stream carrier then.
TEST(NodeStates, UDPGivesWayAtTheRaceDeadline) {
  racing r;
  ASSERT_TRUE(r.ready());
  r.h.clock.Advance(2900ms);
  EXPECT_TRUE(eventually([&] { return r.nextWake() == 100ms; }));
  EXPECT_EQ(r.h.n->Status().Mode, "udp");
  r.h.clock.Advance(100ms);
  EXPECT_TRUE(eventually([&] { return r.h.n->Status().Mode == "tcp"; }));
  EXPECT_EQ(r.h.n->Status().ModeReason, "udp handshake unanswered on 2 ports while tcp answered");
}

// The session ends inside the race window and no connect round follows
// (replaced): once the deadline has passed the loop still sleeps its full
// turn, instead of waking at once again and again to ask the network
// identity.
TEST(NodeStates, ARoundEndsWithItsSession) {
  racing r;
  ASSERT_TRUE(r.ready());
  r.h.node.end(wire::CodeReplaced);
  ASSERT_TRUE(r.h.state("replaced"));
  r.h.clock.Advance(5s);
  EXPECT_TRUE(eventually([&] { return r.nextWake() == maintainEvery; }));
  const int calls = r.memory.calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(r.memory.calls - calls, 1) << "the loop runs without waiting";
}

// A node answering UDP on four ports beside its stream port. Once udp is
// blocked, every new UDP socket of the device reaches a silent port
// instead, as on a path that drops UDP, while the carriers already up keep
// their way to the node: what a device sees just after its default route
// moved, its old uplink still in place.
struct udpNode {
  silentUDP silent;
  countingMemory memory;
  std::atomic<bool> blocked{false};
  harness h;

  explicit udpNode(std::string mode)
      : h([this, mode](Options& o) {
            o.Memory = &memory;
            o.NodeID = "node-1";
            o.Mode = mode;
            // Two carriers on four ports: two ports stay free for the
            // carriers that replace them.
            o.UDPCarriers = 2;
            o.DialUDP = [this, to = silent.a.local_endpoint()](asio::any_io_executor ex, const carrier::UDPAddr& addr) {
              return carrier::dialOutbound(std::move(ex), blocked ? to : addr);
            };
          },
          {}, 4) {}

  int liveUDP() {
    int n = 0;
    for (const auto& c : h.n->Status().CarrierList) n += c.Kind == kindUDP && !c.Draining;
    return n;
  }
  // Steps the clock by d in short steps, opening a stream and writing to it
  // at each (the node resets it), so that the UDP carriers up are
  // acknowledged as time goes by.
  void carry(rt::Duration d) {
    for (rt::Duration done{0}; done < d; done += 100ms) {
      if (auto st = h.n->TryOpen(dst, false, nullptr))
        (void)rt::testing::RunOn(h.loops.At(0).get_executor(), (*st)->Write(payload));
      std::this_thread::sleep_for(5ms);
      h.clock.Advance(100ms);
    }
  }
};

// Whether UDP works is a verdict per network, and the carriers speak only
// for the network they were dialed on. The device's UDP carriers are up and
// acknowledged throughout; new UDP handshakes go unanswered from the event
// on. After a move to another network the old carriers settle nothing
// there: the race goes on, for the new network's own handshakes to decide.
// A mode decided anew on the same network (forced "udp", then automatic
// again) keeps what those carriers show: UDP answered there.
TEST(NodeStates, UDPEvidenceBelongsToItsNetwork) {
  struct Case {
    const char* name;
    std::string mode;  // the carriers mode the connection starts in
    bool moves;        // the network changes; else the mode is decided anew
    bool answered;     // the carriers up settle the race for UDP
  } cases[] = {
      {"moved to another network", "", true, false},
      {"decided anew on the same network", "udp", false, true},
  };
  const std::string answered = "udp answered on this network";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    udpNode w(tc.mode);
    auto& h = w.h;
    ASSERT_TRUE(eventually([&] {
      h.clock.Advance(20ms);
      auto st = h.n->Status();
      return st.Mode == "udp" && !st.Racing && w.liveUDP() >= 2;
    }, 20s)) << h.n->Status().ModeReason << ", " << w.liveUDP() << " UDP carriers";
    const std::string first = h.n->Status().Network;
    EXPECT_EQ(h.n->Status().ModeReason, tc.mode.empty() ? answered : "carriers.mode is udp");

    w.blocked = true;
    if (tc.moves) {
      w.memory.network = 2;
      h.n->RouteChanged();
      ASSERT_TRUE(eventually([&] {
        h.clock.Advance(20ms);
        return h.n->Status().Network != first;
      })) << "the network never changed";
    } else {
      Tunables t;
      t.Carriers = 2;
      t.UDPCarriers = 2;
      h.n->SetTunables(t);
    }
    if (tc.answered) {
      EXPECT_TRUE(eventually([&] {
        w.carry(100ms);
        auto st = h.n->Status();
        return st.Mode == "udp" && !st.Racing && st.ModeReason == answered;
      })) << h.n->Status().Mode << ": " << h.n->Status().ModeReason;
      EXPECT_EQ(h.n->Status().Network, first);
      continue;
    }
    // Long enough for an acknowledgement on every carrier up.
    w.carry(5s);
    auto st = h.n->Status();
    EXPECT_NE(st.ModeReason, answered);
    EXPECT_TRUE(st.Racing || st.Mode == "tcp") << st.Mode << ": " << st.ModeReason;
    for (const auto& r : h.log->Find("udp answered; this network keeps udp mode"))
      EXPECT_NE(r.Get("network"), st.Network) << "the old network's carriers settled the new one";
  }
}

// Ten node connections, each with streams whose writers wait for the
// window of a node that reads nothing, cancelled together as the engine
// closes them: every Run returns well inside the watchdog's deadline, and
// the writers end with them. The time taken is printed.
TEST(NodeStates, BusyConnectionsCloseTogether) {
  constexpr int count = 10, streams = 4;
  std::vector<std::unique_ptr<harness>> hs;
  for (int i = 0; i < count; i++) hs.push_back(std::make_unique<harness>());
  std::vector<std::future<void>> writers;
  std::atomic<int> wrote{0};
  for (auto& h : hs) {
    ASSERT_TRUE(h->usable()) << h->n->Status().Reason;
    for (int j = 0; j < streams; j++) {
      auto st = h->n->TryOpen(dst, false, nullptr);
      ASSERT_TRUE(st) << st.error().Message();
      auto write = [](session::StreamPtr st, std::atomic<int>* wrote) -> asio::awaitable<void> {
        std::vector<uint8_t> chunk(64 << 10, 'x');
        for (bool first = true;; first = false) {
          auto r = co_await st->Write(chunk);
          if (!r) co_return;
          if (first) (*wrote)++;
        }
      };
      writers.push_back(asio::co_spawn(h->loops.At(0), write(*st, &wrote), asio::use_future));
    }
  }
  // Every writer is under way; a moment more and each waits for window.
  ASSERT_TRUE(eventually([&] { return wrote == count * streams; }));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  for (auto& h : hs) h->cancel();
  for (auto& h : hs) ASSERT_EQ(h->ran.wait_for(10s), std::future_status::ready) << "a node connection held on";
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& w : writers) EXPECT_EQ(w.wait_for(10s), std::future_status::ready) << "a writer outlived its node";
  std::printf("%d busy node connections closed in %lld ms\n", count,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace nodetest
}  // namespace vrx::client
