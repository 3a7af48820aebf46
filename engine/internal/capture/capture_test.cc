// The capture in process: packets go in through a fake adapter and what it
// writes back is read there; the engine's side is scripted.
#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/internal/capture/capture.h"
#include "engine/internal/dns/server.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/testing.h"

namespace vrx::capture {
namespace {

using rt::testing::A;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Takes either address family; the packet builders below look at the result's v6 flag to choose
// the header form, so one helper serves both.
IPAddr ip(const char* s) { return fromAsio(A(s)); }

// Polls done until it holds or limit passes. The limit is only patience:
// a loaded machine may take seconds for what a quiet one does at once.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so one that already holds succeeds even with a zero
  // limit, and it is asked once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The sleep lets the loop's thread run. done itself runs on the test's thread, so it must take
    // whatever lock guards the state it reads.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// --- packets a test sends ---

std::vector<uint8_t> v4Header(const char* src, const char* dst, uint8_t proto, size_t payload) {
  // The vector starts zeroed, so the fragment field, the header checksum and the payload stay
  // zero. The Classify table depends on this: its rows expect a kind for packets whose header
  // checksum was never filled in.
  std::vector<uint8_t> p(20 + payload);
  // Version 4 and a header of 5 words, which is 20 bytes without options. withUDP and the ICMP
  // cases write at offset 20 because of it.
  p[0] = 0x45;
  // The total length counts the header too, high byte first: a payload of 20 gives 40, stored as 0
  // and 40.
  p[2] = uint8_t((20 + payload) >> 8);
  p[3] = uint8_t(20 + payload);
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  return p;
}

// Builds for either family. The 60 spare bytes exceed the 48 that an IPv6 and a UDP header need
// together; the length buildUDP returns then cuts the buffer to the real packet.
std::vector<uint8_t> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               std::vector<uint8_t> payload) {
  std::vector<uint8_t> out(60 + payload.size());
  size_t n = buildUDP(out, ip(src), sport, ip(dst), dport, payload, 7);
  out.resize(n);
  return out;
}

// The five data bytes and the identifier 0x1234 are fixed, so tests can compare an answer byte by
// byte and tell requests apart by seq alone. A ttl other than the builder's own takes effect for
// IPv4 only; for an IPv6 source it is ignored.
std::vector<uint8_t> echoRequest(const char* src, const char* dst, uint16_t seq, uint8_t ttl = 64) {
  std::vector<uint8_t> out(100);
  std::vector<uint8_t> data{1, 2, 3, 4, 5};
  std::span<const uint8_t> body(data);
  IPAddr s = ip(src);
  size_t n = buildICMP(out, s, ip(dst), s.v6 ? icmpv6EchoRequest : icmpv4EchoRequest, 0,
                       {0x12, 0x34, uint8_t(seq >> 8), uint8_t(seq)}, {&body, 1}, 9);
  out.resize(n);
  if (!s.v6 && ttl != out[8]) {
    out[8] = ttl;
    // The checksum covers the TTL, so changing the TTL means computing it again. The field has to
    // be zero while summing, since it lies inside the 20 bytes that are summed.
    out[10] = out[11] = 0;
    uint16_t c = uint16_t(~tcpip::FoldSum(tcpip::SumBytes({out.data(), 20})));
    out[10] = uint8_t(c >> 8);
    out[11] = uint8_t(c);
  }
  return out;
}

// The tuple is written from the sender's side: local is the application, remote the server it
// wants to reach.
std::vector<uint8_t> synPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  tcpip::Segment seg;
  seg.tuple.local = ip(src);
  seg.tuple.localPort = sport;
  seg.tuple.remote = ip(dst);
  seg.tuple.remotePort = dport;
  // appTCP starts sending at 1001, the number after this SYN, so the two values must change
  // together.
  seg.seq = 1000;
  seg.flags = tcpip::flagSYN;
  seg.window = 65535;
  seg.opt.mss = 1400;
  // The header length depends on the options, here the MSS, so the buffer is sized from seg.opt
  // and then cut to what BuildSegment wrote.
  std::vector<uint8_t> out(tcpip::HeaderLen(seg.tuple.local.v6, seg.opt));
  out.resize(tcpip::BuildSegment(out, seg, {}, 1));
  return out;
}

// --- the fake adapter ---

class fakeDevice final : public tun::Device {
 public:
  asio::awaitable<Error> Close() override {
    // Two things end here. The flag makes later writes fail, and closing the channel wakes a Read
    // that is waiting. The flag comes first, so once a reader sees the end, writes are already
    // refused.
    closed_ = true;
    in_.Close();
    co_return Error{};
  }
  int MTU() const override { return 1500; }
  // Delivers one packet per call and returns; the caller reads again for the next. Packets are
  // asked for before the closed state, and after each wake-up both are looked at again.
  asio::awaitable<Error> Read(PacketFn fn) override {
    for (;;) {
      if (auto p = in_.TryReceive()) {
        fn(*p, false);
        co_return Error{};
      }
      if (in_.Closed()) co_return tun::ErrClosed;
      co_await in_.Ready();
    }
  }
  // Runs on the capture's side while the test thread searches out_ in Take, hence the lock. The
  // bytes are copied because the span belongs to the caller.
  Error Write(std::span<const uint8_t> p) override {
    if (closed_) return tun::ErrClosed;
    std::lock_guard l(mu_);
    out_.emplace_back(p.begin(), p.end());
    return {};
  }

  // A full queue fails the test here instead of losing a packet that a later count would miss.
  // ASSERT returns only from Inject, so the test body itself goes on.
  void Inject(std::vector<uint8_t> p) { ASSERT_TRUE(in_.TrySend(p)); }
  // Waits until a written packet passes keep and takes it.
  std::optional<std::vector<uint8_t>> Take(const std::function<bool(const std::vector<uint8_t>&)>& keep,
                                           std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Looks at least once, whatever the limit. Tests that expect silence pass a short limit, as
    // they always wait it out.
    do {
      {
        // Held for one search only and released before the sleep; otherwise Write would block the
        // capture's loop while the test waits.
        std::lock_guard l(mu_);
        for (auto it = out_.begin(); it != out_.end(); ++it)
          if (keep(*it)) {
            // Only the matching packet leaves the queue. Packets that keep rejects stay in order
            // for a later Take, which is why a test can wait for an RST first and then check that
            // no SYN was written.
            auto p = std::move(*it);
            out_.erase(it);
            return p;
          }
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

 private:
  rt::Chan<std::vector<uint8_t>> in_{100000};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> out_;
  std::atomic<bool> closed_{false};
};

// Accepts the oldest packet still queued, so it fits only where the test has already taken or
// ruled out everything else.
bool anyPacket(const std::vector<uint8_t>&) { return true; }

// --- the engine's side, scripted ---

class fakeNames final : public Names {
 public:
  // A fake address held for name, or a real address a DNS answer named.
  void Set(const char* addr, std::string name, bool fake) {
    // The address always resolves back to the name. Only a fake one also enters the reverse map
    // that FakeOf reads, so a learnt real address is never handed out as a fake.
    std::lock_guard l(mu_);
    byAddr_[A(addr)] = {name, fake, true};
    if (fake) fakeOf_[name] = A(addr);
  }
  void Unknown(const char* addr) {
    std::lock_guard l(mu_);
    // Marked fake but without a name. RefusalsAreResets connects to such an address and expects
    // the UnknownFake counter to rise.
    byAddr_[A(addr)] = {"", true, false};
  }
  std::optional<dns::FakeAddrs> FakeOf(std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = fakeOf_.find(std::string(name));
    if (it == fakeOf_.end()) return std::nullopt;
    // Only an IPv4 address may be set as fake: to_v4 throws for an IPv6 one. The second slot, for
    // the other family, stays empty.
    return dns::FakeAddrs{it->second.to_v4(), std::nullopt};
  }
  dns::LookupResult Lookup(const asio::ip::address& a) override {
    std::lock_guard l(mu_);
    auto it = byAddr_.find(a);
    // An address nobody set gives a default result, with no name, which is how most destinations
    // in these tests appear.
    return it == byAddr_.end() ? dns::LookupResult{} : it->second;
  }
  void Touch(const asio::ip::address& a) override { touched++; }
  // Atomic because the test thread reads it without taking mu_.
  std::atomic<int> touched{0};

 private:
  std::mutex mu_;
  std::map<asio::ip::address, dns::LookupResult> byAddr_;
  std::map<std::string, asio::ip::address> fakeOf_;
};

// Keeps every query's callback for the test to answer, whenever it likes.
class fakeResolver final : public Resolver {
 public:
  // The respond callback is only stored, so a query stays in flight for as long as the test likes.
  // That is what lets the tests fill the capture's limits exactly.
  bool Query(std::span<const uint8_t> q, bool tcp, Respond respond) override {
    std::lock_guard l(mu);
    // A refused query leaves no trace: it is not counted and its callback is not kept.
    if (refuse) return false;
    queries.emplace_back(q.begin(), q.end());
    pending.push_back(std::move(respond));
    return true;
  }
  std::mutex mu;
  bool refuse = false;
  // Runs in step with pending: the query at index i is answered by the callback at index i. Both
  // grow under mu, and entries are not removed while a test runs.
  std::vector<std::vector<uint8_t>> queries;
  std::vector<Respond> pending;
  size_t Count() {
    std::lock_guard l(mu);
    return queries.size();
  }
};

class fakePinger final : public Pinger {
 public:
  // Accepts every request and leaves it unanswered. As with the resolver, reqs and dones share
  // their index, so dones[0] completes reqs[0].
  bool Echo(const outbound::EchoRequest& req, std::function<void(outbound::EchoReply)> done) override {
    std::lock_guard l(mu);
    reqs.push_back(req);
    dones.push_back(std::move(done));
    return true;
  }
  std::mutex mu;
  std::vector<outbound::EchoRequest> reqs;
  std::vector<std::function<void(outbound::EchoReply)>> dones;
  size_t Count() {
    std::lock_guard l(mu);
    return reqs.size();
  }
};

class fakeDatagrams final : public inbound::Datagrams {
 public:
  // The port is the application's source port, not the destination's; the tests use it to find the
  // upstream that belongs to a given socket.
  explicit fakeDatagrams(uint16_t p) : port(p) {}
  const uint16_t port;
  void Close() override { closed = true; }
  void Send(const wire::Addr& dst, std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    sent.emplace_back(dst, std::vector<uint8_t>(p.begin(), p.end()));
  }
  // Returns a copy, so the test can inspect it without the lock while the loop goes on sending.
  std::vector<std::pair<wire::Addr, std::vector<uint8_t>>> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::pair<wire::Addr, std::vector<uint8_t>>> sent;
  std::atomic<bool> closed{false};
};

// The router's side of associations: opens are held until released, and
// refused while err is set.
struct router {
  std::mutex mu;
  Error err;
  // Null means an opening is decided at once. The Associate callback copies this pointer when it
  // is called, so a gate set later does not hold openings already under way.
  std::shared_ptr<rt::Latch> gate;
  std::vector<std::shared_ptr<fakeDatagrams>> made;
  // Filled before the opening is decided, so a port appears here even when its association is
  // refused or still waiting at the gate.
  std::map<uint16_t, inbound::ReplierPtr> repliers;  // by the application's port
  // Counts openings asked for, including refused ones. The tests read it to show that datagrams of
  // one socket share a single opening.
  std::atomic<int> calls{0};

  // Waits for the upstream of the application's port.
  std::shared_ptr<fakeDatagrams> Made(uint16_t port, size_t sent = 0) {
    std::shared_ptr<fakeDatagrams> found;
    // The result of the wait is not needed: a null found already tells the caller that time ran
    // out.
    eventually([&] {
      std::lock_guard l(mu);
      // There is no break, so if a port was opened more than once the newest upstream wins. Sent()
      // takes the upstream's own lock while this one is held; take them in this order in new code
      // too.
      for (auto& d : made)
        if (d->port == port && d->Sent().size() >= sent) found = d;
      return found != nullptr;
    });
    return found;
  }
  inbound::ReplierPtr Replier(uint16_t port) {
    inbound::ReplierPtr found;
    // A port opened again overwrites its entry, so this gives the replier of the latest opening.
    eventually([&] {
      std::lock_guard l(mu);
      if (auto it = repliers.find(port); it != repliers.end()) found = it->second;
      return found != nullptr;
    });
    return found;
  }
};

// A direct connection that takes whatever is written and ends when closed.
class sinkConn final : public netconn::Conn {
 public:
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    // Neither data nor an end of stream ever comes from this side. The read parks here until
    // Close, so a connection over it stays up until the capture ends it.
    co_await closed_.Wait();
    co_return netconn::ErrClosed;
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>>) override { co_return Result<void>{}; }
  // Deadlines are accepted and ignored; a pending read is released by Close alone.
  Result<void> SetReadDeadline(netconn::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(netconn::TimePoint) override { return {}; }
  Result<void> Close() override {
    closed_.Close();
    return {};
  }
  netconn::Addr LocalAddr() const override { return {}; }
  netconn::Addr RemoteAddr() const override { return {}; }

 private:
  rt::Latch closed_;
};

// Runs a real Capture on its own loop against the fakes above. The test thread injects packets and
// scripts decisions while the capture works on the loop's thread, so state used by both sits
// behind a mutex, an atomic or a channel. Time is a fake clock that moves only when a test
// advances it. The usual order is options(), changes to them, start(), traffic, and a stop() that
// TearDown supplies if the test did not.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_shared<fakeDevice>();
    names_ = std::make_shared<fakeNames>();
    resolver_ = std::make_shared<fakeResolver>();
    pinger_ = std::make_shared<fakePinger>();
    router_ = std::make_shared<router>();
    budget_ = bufpool::NewBudget(64 << 20);
    // Three kinds of address: a fake one with a name, a fake one without, and a real one whose
    // name was learnt. The mixed case is deliberate input: one test checks where it is kept and
    // where it is lowered.
    names_->Set("198.18.1.5", "Example.COM", true);
    names_->Unknown("198.18.1.9");
    names_->Set("93.184.216.34", "real.example", false);
  }
  void TearDown() override {
    // stop() clears cap_, so a test that already stopped its capture is not stopped twice, which
    // would read the used-up future again.
    if (cap_) stop();
    // The fakes keep the callbacks a real router, server and pinger drop
    // once done, and with them the capture.
    router_->repliers.clear();
    router_->made.clear();
    resolver_->pending.clear();
    pinger_->dones.clear();
    // The loops go last, after Run has ended on them and the stored callbacks are gone.
    loops_.reset();
  }

  // A fresh set each time, so a test can change fields before start(). The Dispatch callback
  // captures the fixture itself, so no capture may outlive it.
  Options options() {
    Options o;
    o.Device = dev_;
    o.Addr4 = tun::ParsePrefix("198.18.0.1/30").value();
    o.Addr6 = tun::ParsePrefix("fd58:a6c2:93d1::1/126").value();
    o.Names = names_;
    o.Resolver = resolver_;
    o.Pinger = pinger_;
    o.Budget = budget_;
    o.Clock = &clock_;
    // Records what the capture asks for, then waits for the test to queue an outcome. Outcomes are
    // not tied to connections: whichever waiting call receives first gets the next one, so tests
    // with several connections queue identical outcomes or go one at a time.
    o.Dispatch = [this](Context ctx, flow::Meta m, inbound::LookupPtr) -> asio::awaitable<std::pair<inbound::Upstream, Error>> {
      {
        std::lock_guard l(metaMu_);
        metas_.push_back(m);
      }
      for (;;) {
        // The channel is tried before waiting, so an outcome queued before the SYN arrives is used
        // at once.
        if (auto got = dispatch_.TryReceive()) co_return *got;
        // Without this exit a connection the test never decides would keep stop() waiting.
        if (ctx.IsDone()) co_return std::pair{inbound::Upstream{}, ctx.Err()};
        co_await (dispatch_.Ready() || ctx.Done());
      }
    };
    // The callback owns the router through this copy and does not reach through the fixture.
    auto r = router_;
    o.Associate = [r](Context ctx, flow::Meta m, inbound::LookupPtr, inbound::ReplierPtr rep)
        -> asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> {
      r->calls++;
      std::shared_ptr<rt::Latch> gate;
      {
        std::lock_guard l(r->mu);
        // Copied under the lock and awaited after it is released. Holding a mutex across a
        // co_await would block the test thread when it comes to open the gate.
        gate = r->gate;
        r->repliers[m.Source.Port] = rep;
      }
      if (gate) co_await gate->Wait();
      std::lock_guard l(r->mu);
      // Read after the gate, so what counts is the err in force when the opening is released, not
      // when it was asked for.
      if (r->err) co_return std::pair{inbound::DatagramsPtr{}, r->err};
      auto d = std::make_shared<fakeDatagrams>(m.Source.Port);
      r->made.push_back(d);
      co_return std::pair{inbound::DatagramsPtr(d), Error{}};
    };
    return o;
  }

  void start(Options o, const std::function<void(Capture&)>& tweak = nullptr) {
    cap_ = Capture::New(std::move(o)).value();
    // Tweaks go between New and Run: limits and timeouts are changed before the loop's thread
    // starts to read them.
    if (tweak) tweak(*cap_);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    run_ = asio::co_spawn(loops_->Next(), cap_->Run(ctx), asio::use_future);
  }
  void start() { start(options()); }
  void stop() {
    cancel_();
    // Checked before get(), which would otherwise block for ever on a Run that does not end. On
    // failure ASSERT leaves stop() and cap_ stays set.
    ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);  // patience only
    // A cancelled Run is expected to report success, so any error here fails the test that stopped
    // it.
    Error err = run_.get();
    EXPECT_FALSE(err) << err.Message();
    cap_.reset();
  }
  // Waits until the capture's counters satisfy f.
  bool waitStats(const std::function<bool(const Stats&)>& f) {
    return eventually([&] { return f(cap_->Stats()); });
  }

  std::unique_ptr<rt::Loops> loops_ = std::make_unique<rt::Loops>(1, 1);
  rt::FakeClock clock_;
  std::shared_ptr<fakeDevice> dev_;
  std::shared_ptr<fakeNames> names_;
  std::shared_ptr<fakeResolver> resolver_;
  std::shared_ptr<fakePinger> pinger_;
  std::shared_ptr<router> router_;
  std::shared_ptr<bufpool::Budget> budget_;
  // Capacity 4096 lets a test queue all its outcomes ahead of the traffic, as the one with 1000
  // handshakes does.
  rt::Chan<std::pair<inbound::Upstream, Error>> dispatch_{4096};
  std::mutex metaMu_;
  std::vector<flow::Meta> metas_;
  std::shared_ptr<Capture> cap_;
  std::future<Error> run_;
  rt::CancelFunc cancel_;
};

// Writes a fixed source address and a hop limit of 64; next names whatever rest begins with.
std::vector<uint8_t> v6Packet(uint8_t next, std::vector<uint8_t> rest, const char* dst = "2001:db8::2") {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  // Unlike the IPv4 total length, this field leaves out the 40-byte header: 20 bytes of rest are
  // stored as 20. An empty rest stores 0, which is what the jumbogram row uses.
  p[4] = uint8_t(rest.size() >> 8);
  p[5] = uint8_t(rest.size());
  p[6] = next;
  p[7] = 64;
  inet_pton(AF_INET6, "2001:db8::1", &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// n destination-options headers of 8 bytes, then a 20-byte TCP header.
std::vector<uint8_t> v6Extensions(int n) {
  std::vector<uint8_t> rest;
  for (int i = 0; i < n; i++) {
    // Each header names the one after it. For n = 2 the fixed header says 60, the first extension
    // says 60 and the second says TCP.
    uint8_t next = i + 1 < n ? 60 : protoTCP;
    // The length byte 0 means 8 bytes in all, as it counts further units of 8. The 1 and 4 that
    // follow are a padding option with four bytes of filler, which completes the 8.
    rest.insert(rest.end(), {next, 0, 1, 4, 0, 0, 0, 0});
  }
  rest.resize(rest.size() + 20);
  return v6Packet(n ? 60 : protoTCP, rest);
}

// Needs an IPv4 packet with a 20-byte header, since ports and length go to fixed offsets 20 to 25.
// len is written as given, even when it disagrees with the bytes present; the table uses that for
// its bad lengths.
std::vector<uint8_t> withUDP(std::vector<uint8_t> p, uint16_t sport, uint16_t dport, uint16_t len) {
  p[22 - 2] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
  p[24] = uint8_t(len >> 8), p[25] = uint8_t(len);
  return p;
}

// One row per rule of the classifier. Near misses stand side by side, so that moving a limit by
// one fails a row: 7 and 8 extension headers, or UDP lengths 7, 12 and 13 over 12 bytes.
TEST(Classify, Table) {
  auto tcp4 = v4Header("10.0.0.1", "1.2.3.4", protoTCP, 20);
  auto trailing = tcp4;
  trailing.resize(tcp4.size() + 10);
  auto shortHeader = tcp4;
  // A header length of 4 words is 16 bytes, less than the smallest IPv4 header.
  shortHeader[0] = 0x44;
  auto tooLong = tcp4;
  // Claims 100 bytes where only 40 are present.
  tooLong[3] = 100;
  auto mf = [](std::vector<uint8_t> p) {
    // Sets the more-fragments bit and leaves the offset zero, so this is a first fragment that
    // still carries the transport header.
    p[6] = 0x20;
    return p;
  };
  // The 12 bytes are the 8-byte UDP header and 4 of data, so a valid datagram ends at 20 + 12 =
  // 32, the end its row expects.
  auto udp = [](const char* dst, uint16_t dport, uint16_t len = 12, uint16_t sport = 5000) {
    return withUDP(v4Header("10.0.0.1", dst, protoUDP, 12), sport, dport, len);
  };
  auto icmp = [](uint8_t type, uint8_t code) {
    auto p = v4Header("10.0.0.1", "1.2.3.4", protoICMP, 8);
    p[20] = type;
    p[21] = code;
    return p;
  };
  auto v6icmp = v6Packet(protoICMPv6, {icmpv6EchoRequest, 0, 0, 0, 0, 0, 0, 0});
  // A later fragment: what follows the fragment header is not a UDP header.
  auto laterFragment = v6Packet(44, {protoUDP, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0});
  struct {
    const char* name;
    std::vector<uint8_t> pkt;
    kind want;
    // Zero means the row does not check the end. Where it is set, it shows that the packet ends at
    // its stated length: the row with 10 trailing bytes must still end at 40.
    size_t end = 0;
  } cases[] = {
      {"empty", {}, kindDrop},
      {"version 5", std::vector<uint8_t>(40, 0x50), kindDrop},
      {"IPv4 header below 20", shortHeader, kindDrop},
      {"total length beyond the bytes", tooLong, kindDrop},
      {"bytes behind the total length", trailing, kindTCP, 40},
      {"TCP fragment", mf(tcp4), kindTCP},
      {"IPv6 jumbogram", v6Packet(protoTCP, {}), kindDrop},
      {"7 extension headers", v6Extensions(7), kindTCP},
      {"8 extension headers", v6Extensions(8), kindDrop},
      {"UDP", udp("1.2.3.4", 443), kindUDP, 32},
      {"UDP to port 53 anywhere", udp("9.9.9.9", 53), kindDNS},
      {"UDP length 7", udp("1.2.3.4", 443, 7), kindDrop},
      {"UDP length beyond", udp("1.2.3.4", 443, 13), kindDrop},
      {"UDP source port 0", udp("1.2.3.4", 443, 12, 0), kindDrop},
      {"UDP destination port 0", udp("1.2.3.4", 0), kindDrop},
      {"UDP fragment", mf(udp("1.2.3.4", 443)), kindUDPFragment},
      {"IPv6 later fragment", laterFragment, kindUDPFragment},
      {"echo request", icmp(icmpv4EchoRequest, 0), kindEcho},
      {"echo with code 1", icmp(icmpv4EchoRequest, 1), kindICMPOther},
      {"echo reply", icmp(icmpv4EchoReply, 0), kindICMPOther},
      {"ICMP fragment", mf(icmp(icmpv4EchoRequest, 0)), kindICMPOther},
      {"ICMPv6 echo", v6icmp, kindEcho},
      {"ICMPv6 inside IPv4", v4Header("10.0.0.1", "1.2.3.4", protoICMPv6, 8), kindOther},
      {"ICMP inside IPv6", v6Packet(protoICMP, std::vector<uint8_t>(8)), kindOther},
      {"multicast", v4Header("10.0.0.1", "224.0.0.1", protoTCP, 20), kindOther},
      {"broadcast", v4Header("10.0.0.1", "255.255.255.255", protoTCP, 20), kindOther},
      {"unspecified", v4Header("10.0.0.1", "0.0.0.0", protoTCP, 20), kindOther},
      {"IPv6 link-local", v6Packet(protoTCP, std::vector<uint8_t>(20), "fe80::1"), kindOther},
      {"IPv6 multicast", v6Packet(protoTCP, std::vector<uint8_t>(20), "ff02::1"), kindOther},
      {"other protocol", v4Header("10.0.0.1", "1.2.3.4", 47, 20), kindOther},
  };
  for (auto& c : cases) {
    // A fresh packet for each row, so nothing left by the row before can satisfy a check.
    packet p;
    EXPECT_EQ(classify(c.pkt, p), c.want) << c.name;
    if (c.end) {
      EXPECT_EQ(p.end, c.end) << c.name;
    }
  }
}

// Feeds the builders' output to the classifier for both families, so the other tests can rely on
// udpPacket and echoRequest producing packets the capture accepts.
TEST(Classify, BuiltPacketsReadBackWithValidChecksums) {
  for (const char* dst : {"1.2.3.4", "2001:db8::9"}) {
    // Source and destination must be of one family; a colon in the destination marks IPv6.
    IPAddr src = ip(std::string_view(dst).find(':') == std::string_view::npos ? "10.0.0.1" : "2001:db8::1");
    auto u = udpPacket(toAsio(src).to_string().c_str(), 4000, dst, 5353, {9, 8, 7});
    packet p;
    ASSERT_EQ(classify(u, p), kindUDP) << dst;
    EXPECT_EQ(p.srcPort, 4000);
    EXPECT_EQ(p.dstPort, 5353);
    EXPECT_EQ(p.end, u.size());
    // The UDP checksum also covers a pseudo header of both addresses, the protocol and the length.
    // Summed with the checksum field included, a valid packet folds to 0xffff.
    uint32_t sum = tcpip::PseudoSum(p.src, p.dst, protoUDP, uint32_t(p.end - p.l4));
    EXPECT_EQ(tcpip::FoldSum(tcpip::SumBytes({u.data() + p.l4, p.end - p.l4}, sum)), 0xffff) << dst;
    auto e = echoRequest(toAsio(src).to_string().c_str(), dst, 1);
    ASSERT_EQ(classify(e, p), kindEcho) << dst;
    // ICMPv6 sums over a pseudo header too, while ICMP over IPv4 does not and starts from 0.
    uint32_t esum = p.v6 ? tcpip::PseudoSum(p.src, p.dst, protoICMPv6, uint32_t(p.end - p.l4)) : 0;
    EXPECT_EQ(tcpip::FoldSum(tcpip::SumBytes({e.data() + p.l4, p.end - p.l4}, esum)), 0xffff) << dst;
    // The IPv6 header carries no checksum of its own.
    if (!p.v6) {
      EXPECT_EQ(tcpip::FoldSum(tcpip::SumBytes({e.data(), 20})), 0xffff);
    }
  }
}

std::optional<tcpip::Segment> segmentOf(const std::vector<uint8_t>& p) {
  auto s = tcpip::ParseSegment(p);
  if (!s) return std::nullopt;
  return *s;
}

auto tcpTo(uint16_t appPort, uint8_t flags) {
  return [appPort, flags](const std::vector<uint8_t>& p) {
    auto s = segmentOf(p);
    // A parsed segment is seen from its receiver: in what the capture writes, local is the
    // application. This is the reverse of synPacket, where local is the sender. All bits in flags
    // must be set but others may be as well, so asking for SYN also matches a SYN-ACK.
    return s && s->tuple.localPort == appPort && (s->flags & flags) == flags;
  };
}

// The application must not see an open connection before the dispatcher has decided. The test
// holds the decision back, checks for silence, then supplies an upstream and expects the SYN-ACK.
TEST_F(CaptureTest, SynAckLeavesOnlyOnceTheDispatcherAccepts) {
  start();
  dev_->Inject(synPacket("198.18.0.2", 40000, "198.18.1.5", 443));
  // A connection is counted while still undecided. Waiting for the count proves that the SYN was
  // handled, so the silence checked next means something.
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Connections == 1; }));
  EXPECT_FALSE(dev_->Take(anyPacket, 100ms)) << "nothing may answer before the decision";
  {
    std::lock_guard l(metaMu_);
    ASSERT_EQ(metas_.size(), 1u);
    // The destination keeps the spelling it was registered with, while the Domain field next to it
    // is lowered.
    EXPECT_EQ(metas_[0].Dest.Domain, "Example.COM");
    EXPECT_EQ(metas_[0].Domain, "example.com");
    EXPECT_EQ(metas_[0].Dest.Port, 443);
    EXPECT_EQ(metas_[0].Inbound, flow::TUN);
  }
  EXPECT_GE(names_->touched.load(), 1);
  inbound::Upstream up;
  up.Conn = std::make_shared<sinkConn>();
  dispatch_.TrySend(std::pair{up, Error{}});
  EXPECT_TRUE(dev_->Take(tcpTo(40000, tcpip::flagSYN | tcpip::flagACK)));
}

// A node stream the node never confirms.
class silentStream final : public relay::SessionStream {
 public:
  asio::awaitable<Result<void>> WaitEstablished(Context ctx) override {
    // Ends only when the context does, so the capture's own timeout decides how long the handshake
    // is held.
    co_await ctx.Done();
    co_return ctx.Err();
  }
  void Reset(wire::ErrorCode code) override { reset = int(code.Value()); }
  asio::awaitable<void> Relay(Context, safe::Group&, netconn::ConnPtr, wire::ErrorCode) override { co_return; }
  asio::awaitable<void> RelayRequest(Context, safe::Group&, netconn::ConnPtr, wire::ErrorCode,
                                     relay::SendFunc) override {
    co_return;
  }
  // Stays at -1 until Reset is called, so the test can tell no reset from a reset with any code.
  std::atomic<int> reset{-1};
};

class countingCounter final : public inbound::Counter {
 public:
  void Add(int64_t, int64_t) override {}
  void Close() override { closed++; }
  // A count and not a flag, so that closing twice would show.
  std::atomic<int> closed{0};
};

// The dispatcher accepts, but the stream is never confirmed. The application must get an RST and
// no SYN-ACK, the stream must be reset as cancelled, and the counter closed exactly once.
TEST_F(CaptureTest, UnconfirmedStreamIsAResetNeverAnOpenConnection) {
  auto o = options();
  // Makes the capture wait for the stream's confirmation before it answers the SYN.
  o.WaitEstablished = [] { return true; };
  // Shortened because the fake clock is not moved in this test.
  start(std::move(o), [](Capture& c) { c.establishTimeout_ = 50ms; });
  auto stream = std::make_shared<silentStream>();
  auto counter = std::make_shared<countingCounter>();
  inbound::Upstream up;
  up.Stream = stream;
  up.Counter = counter;
  dispatch_.TrySend(std::pair{up, Error{}});
  dev_->Inject(synPacket("198.18.0.2", 43000, "93.184.216.34", 443));
  EXPECT_TRUE(dev_->Take(tcpTo(43000, tcpip::flagRST)));
  // Every SYN-ACK has the SYN bit, so this filter would catch one written at any time before, as
  // unmatched packets stay queued.
  EXPECT_FALSE(dev_->Take(tcpTo(43000, tcpip::flagSYN), 20ms));
  EXPECT_EQ(stream->reset.load(), int(wire::CodeCancelled.Value()));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Refused == 1 && s.Connections == 0; }));
  EXPECT_EQ(counter->closed.load(), 1);
}

// Goes through the ways a SYN can be turned down. Each must give an RST, no SYN-ACK, and an
// increase of its own counter.
TEST_F(CaptureTest, RefusalsAreResets) {
  start(options(), [](Capture& c) { c.maxConns_ = 2; });
  struct {
    const char* name;
    const char* dst;
    uint16_t port;
    uint64_t Stats::*counter;
  } cases[] = {
      {"own address", "198.18.0.1", 80, &Stats::OwnAddress},
      {"unknown fake address", "198.18.1.9", 80, &Stats::UnknownFake},
      {"dispatcher refuses", "93.184.216.34", 80, &Stats::Refused},
  };
  uint16_t port = 41000;
  for (auto& c : cases) {
    // Only this row reaches the dispatcher. An outcome queued for the others would stay in the
    // channel and be handed to a later connection.
    if (c.counter == &Stats::Refused) dispatch_.TrySend(std::pair{inbound::Upstream{}, inbound::ErrBlocked});
    dev_->Inject(synPacket("198.18.0.2", port, c.dst, c.port));
    EXPECT_TRUE(dev_->Take(tcpTo(port, tcpip::flagRST), 5s)) << c.name;
    EXPECT_EQ(cap_->Stats().*c.counter, 1u) << c.name;
    EXPECT_FALSE(dev_->Take(tcpTo(port, tcpip::flagSYN), 20ms)) << c.name;
    // A port for each row, so a packet left from one row cannot satisfy the next.
    port++;
  }
  // No upstream and no error is a refusal too.
  dispatch_.TrySend(std::pair{inbound::Upstream{}, Error{}});
  dev_->Inject(synPacket("198.18.0.2", port, "93.184.216.34", 80));
  EXPECT_TRUE(dev_->Take(tcpTo(port, tcpip::flagRST), 5s));
  // One from the table's last row and one from the empty outcome just above.
  EXPECT_EQ(cap_->Stats().Refused, 2u);
  // Two held in the dispatcher: the third is over the limit.
  dev_->Inject(synPacket("198.18.0.2", 42000, "93.184.216.34", 80));
  dev_->Inject(synPacket("198.18.0.2", 42001, "93.184.216.34", 80));
  // Both must be held before the third SYN is sent, or it might come in under the limit of 2.
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Connections == 2; }));
  dev_->Inject(synPacket("198.18.0.2", 42002, "93.184.216.34", 80));
  EXPECT_TRUE(dev_->Take(tcpTo(42002, tcpip::flagRST), 5s));
  EXPECT_EQ(cap_->Stats().ConnLimit, 1u);
}

// Datagrams that arrive while the association is opening are held, up to eight. The gate keeps it
// opening until all nine have been seen.
TEST_F(CaptureTest, NineDatagramsBeforeOpeningGiveEightInOrder) {
  router_->gate = std::make_shared<rt::Latch>();
  start();
  for (uint8_t i = 0; i < 9; i++) dev_->Inject(udpPacket("198.18.0.2", 5000, "198.18.1.5", 443, {i}));
  // Nine sent and eight held leaves one drop. Waiting for it shows that the whole burst was
  // handled before the gate opens.
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.UDPDropped == 1; }));
  eventually([&] { return router_->calls.load() != 0; });
  EXPECT_EQ(router_->calls.load(), 1) << "one opening for the socket";
  router_->gate->Close();
  // Waits until the eight held datagrams have gone out, so the one sent next takes the path of an
  // association that is already open.
  ASSERT_TRUE(router_->Made(5000, 8));
  dev_->Inject(udpPacket("198.18.0.2", 5000, "198.18.1.5", 443, {9}));
  auto d = router_->Made(5000, 9);
  ASSERT_TRUE(d);
  auto sent = d->Sent();
  // Payloads 0 to 7 were held, 8 was dropped, and 9 came after the opening: nine in all, with 9 at
  // index 8.
  ASSERT_EQ(sent.size(), 9u);
  for (uint8_t i = 0; i < 8; i++) EXPECT_EQ(sent[i].second, std::vector<uint8_t>{i});
  EXPECT_EQ(sent[8].second, std::vector<uint8_t>{9});
  EXPECT_EQ(sent[0].first.Domain, "Example.COM");
  EXPECT_EQ(budget_->Used(), 0) << "held datagrams give their bytes back";
}

// After a refusal the socket's datagrams are dropped for a second without asking the router again.
// The fake clock stands still between the first two, so the second surely falls within that
// second.
TEST_F(CaptureTest, RefusedAssociationRetriesAfterASecond) {
  router_->err = inbound::ErrBlocked;
  start();
  dev_->Inject(udpPacket("198.18.0.2", 5001, "93.184.216.34", 53000, {1}));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.UDPDropped == 1; }));
  dev_->Inject(udpPacket("198.18.0.2", 5001, "93.184.216.34", 53000, {2}));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.UDPDropped == 2; }));
  // Two drops but one call: the second datagram did not cause another opening.
  EXPECT_EQ(router_->calls.load(), 1);
  {
    std::lock_guard l(router_->mu);
    router_->err = Error{};
  }
  // Exactly one second is already enough for the next datagram to ask again.
  clock_.Advance(1s);
  dev_->Inject(udpPacket("198.18.0.2", 5001, "93.184.216.34", 53000, {3}));
  auto d = router_->Made(5001, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Sent()[0].second, std::vector<uint8_t>{3});
  EXPECT_EQ(d->Sent()[0].first.Domain, "real.example") << "a real address carries its learnt name";
  EXPECT_EQ(router_->calls.load(), 2);
}

// On the fake clock: ports 6000 to 6002 open at 0 s; at 10 s 6000 and 6002 are used again and 6003
// pushes out 6001. At 120 s a reply refreshes 6002. At 130 s 6000 and 6003 have been idle for 120
// s and end, leaving one. At 240 s 6002 has been idle for 120 s as well, and none is left.
TEST_F(CaptureTest, FullTableEvictsTheLeastRecentlyUsedAndIdleOnesEnd) {
  start(options(), [](Capture& c) { c.maxAssocs_ = 3; });
  for (uint16_t port : {6000, 6001, 6002}) dev_->Inject(udpPacket("198.18.0.2", port, "1.1.1.1", 9, {0}));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Associations == 3; }));
  // Waits until something is pending on the fake clock before moving it. The same wait comes
  // before each later step.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(10s);
  // 6000 and 6002 were used again, so 6001 is the oldest.
  dev_->Inject(udpPacket("198.18.0.2", 6000, "1.1.1.1", 9, {1}));
  dev_->Inject(udpPacket("198.18.0.2", 6002, "1.1.1.1", 9, {1}));
  dev_->Inject(udpPacket("198.18.0.2", 6003, "1.1.1.1", 9, {0}));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Evicted == 1; }));
  auto evicted = router_->Made(6001);
  ASSERT_TRUE(evicted);
  // The eviction is counted on the loop, and the upstream's closing may be seen a little later, so
  // it gets a wait of its own.
  eventually([&] { return bool(evicted->closed); });
  EXPECT_TRUE(evicted->closed) << "the evicted association's upstream is closed";
  EXPECT_FALSE(router_->Made(6000)->closed);
  wire::RawAddr from{wire::AddrIPv4, wire::IP::V4({1, 1, 1, 1}), {}, 9};
  std::vector<uint8_t> payload{1};
  // A replier can outlive its association. Once evicted it has to report failure and not write to
  // the adapter.
  EXPECT_FALSE(router_->Replier(6001)->Reply(from, payload));
  // A reply counts as use: 6002 stays while the others idle out.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(110s);
  EXPECT_TRUE(router_->Replier(6002)->Reply(from, payload));
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(10s);
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Associations == 1; }));
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(110s);
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Associations == 0; }));
}

// A reply names its source as the router knows it, here by domain. The application must see the
// address it sent to, so the name has to be turned back into the fake address.
TEST_F(CaptureTest, RepliesComeFromTheAddressTheApplicationUsed) {
  start();
  dev_->Inject(udpPacket("198.18.0.2", 7000, "198.18.1.5", 443, {1}));
  auto rep = router_->Replier(7000);
  ASSERT_TRUE(rep);
  std::vector<uint8_t> payload{7, 7};
  EXPECT_TRUE(rep->Reply({wire::AddrDomain, {}, "Example.COM", 443}, payload));
  auto got = dev_->Take(anyPacket);
  ASSERT_TRUE(got);
  packet p;
  ASSERT_EQ(classify(*got, p), kindUDP);
  EXPECT_EQ(toAsio(p.src), A("198.18.1.5"));
  EXPECT_EQ(p.srcPort, 443);
  EXPECT_EQ(p.dstPort, 7000);
  // Three replies that cannot be delivered: a name this socket never sent to, an IPv6 source for
  // an IPv4 socket, and a source port of 0. Each returns false and is counted.
  EXPECT_FALSE(rep->Reply({wire::AddrDomain, {}, "never.used", 443}, payload));
  EXPECT_FALSE(rep->Reply({wire::AddrIPv6, wire::IP::Parse("2001:db8::1").value(), {}, 443}, payload));
  EXPECT_FALSE(rep->Reply({wire::AddrIPv4, wire::IP::V4({1, 2, 3, 4}), {}, 0}, payload));
  EXPECT_EQ(cap_->Stats().ReplyDropped, 3u);
}

bool isEchoReply(const std::vector<uint8_t>& p) {
  packet k;
  // The classifier puts echo replies under kindICMPOther, so the type byte has to be read as well.
  // This recognises IPv4 replies only.
  return classify(p, k) == kindICMPOther && p[k.l4] == icmpv4EchoReply;
}

// Four parts in order: the adapter's own address answers itself; another goes to the pinger with
// its TTL and data; a completion arrives after the capture has stopped; and a second capture turns
// a router's report into an ICMP error, then meets the limit of requests in flight.
TEST_F(CaptureTest, EchoAnsweredLocallyOrThroughThePinger) {
  start();
  dev_->Inject(echoRequest("198.18.0.2", "198.18.0.1", 1));
  auto local = dev_->Take(isEchoReply);
  ASSERT_TRUE(local);
  packet p;
  classify(*local, p);
  EXPECT_EQ(toAsio(p.src), A("198.18.0.1"));
  EXPECT_EQ(p.ttl, replyTTL);
  // Skips type, code and checksum. What must come back unchanged is the identifier 0x1234, the
  // sequence number 1 and the five data bytes.
  EXPECT_EQ(std::vector<uint8_t>(local->begin() + p.l4 + 4, local->end()),
            (std::vector<uint8_t>{0x12, 0x34, 0, 1, 1, 2, 3, 4, 5}));

  dev_->Inject(echoRequest("198.18.0.2", "93.184.216.34", 2, 3));
  eventually([&] { return pinger_->Count() >= 1; });
  std::vector<std::function<void(outbound::EchoReply)>> dones;
  {
    std::lock_guard l(pinger_->mu);
    ASSERT_EQ(pinger_->reqs.size(), 1u);
    EXPECT_EQ(pinger_->reqs[0].TTL, 3);
    EXPECT_EQ(pinger_->reqs[0].Payload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The callbacks are copied so that they can be called without holding the pinger's lock.
    dones = pinger_->dones;
  }
  outbound::EchoReply r;
  r.Kind = outbound::EchoTimeExceeded;
  r.From = A("10.9.9.9");
  stop();
  // The pinger's completion outlives the capture; the write then fails.
  dones[0](r);

  // A router's report quotes the request as the application sent it.
  dev_ = std::make_shared<fakeDevice>();
  pinger_->dones.clear();
  pinger_->reqs.clear();
  start();
  dev_->Inject(echoRequest("198.18.0.2", "93.184.216.34", 3, 1));
  eventually([&] { return pinger_->Count() >= 1; });
  {
    std::lock_guard l(pinger_->mu);
    dones = pinger_->dones;
  }
  ASSERT_EQ(dones.size(), 1u);
  r.Kind = outbound::EchoUnreachable;
  r.Code = 13;
  dones[0](r);
  auto err = dev_->Take(anyPacket);
  ASSERT_TRUE(err);
  classify(*err, p);
  EXPECT_EQ(toAsio(p.src), A("10.9.9.9"));
  EXPECT_EQ((*err)[p.l4], icmpv4Unreachable);
  EXPECT_EQ((*err)[p.l4 + 1], 13);
  // 20 bytes of outer IP header, 8 of ICMP header, then the quote: the request's 20-byte IP header
  // and its first 8 bytes, 56 in all.
  EXPECT_EQ(err->size(), 20u + 8 + 28) << "IP header and 8 bytes quoted";
  // The quote starts 8 bytes after the ICMP header, and the TTL is byte 8 of the quoted IP header.
  // The request was sent with 1.
  EXPECT_EQ((*err)[p.l4 + 8 + 8], 1) << "the quoted TTL is the application's";

  // 64 in flight: the 65th is dropped.
  for (uint16_t i = 0; i < 65; i++) dev_->Inject(echoRequest("198.18.0.2", "93.184.216.34", 100 + i));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.EchoDropped == 1; }));
  // The request answered above freed its slot, so 64 of the 65 are accepted. With that earlier one
  // the pinger has seen 65.
  EXPECT_EQ(pinger_->Count(), 65u);
}

// Port 53 is taken over whatever server the application addressed, so the answer must seem to come
// from that server. The second half fills the limit of queries in flight.
TEST_F(CaptureTest, DNSQueriesAnsweredFromTheServerTheyWentTo) {
  start();
  dev_->Inject(udpPacket("198.18.0.2", 8000, "9.9.9.9", 53, {0xab, 0xcd}));
  eventually([&] { return resolver_->Count() != 0; });
  std::vector<Resolver::Respond> pending;
  {
    std::lock_guard l(resolver_->mu);
    ASSERT_EQ(resolver_->queries.size(), 1u);
    EXPECT_EQ(resolver_->queries[0], (std::vector<uint8_t>{0xab, 0xcd}));
    pending = resolver_->pending;
  }
  std::vector<uint8_t> answer{0xab, 0xcd, 0x81};
  // Called from the test thread and not from within Query, as a resolver that finishes later would
  // do.
  pending[0](answer);
  auto got = dev_->Take(anyPacket);
  ASSERT_TRUE(got);
  packet p;
  ASSERT_EQ(classify(*got, p), kindUDP);
  EXPECT_EQ(toAsio(p.src), A("9.9.9.9"));
  EXPECT_EQ(p.srcPort, 53);
  EXPECT_EQ(p.dstPort, 8000);

  // 256 in flight: the next is dropped; a refused query frees its slot.
  for (int i = 0; i < 257; i++) dev_->Inject(udpPacket("198.18.0.2", 8001, "198.18.0.2", 53, {1}));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.DNSDropped == 1; }));
  {
    std::lock_guard l(resolver_->mu);
    // The first query was answered and freed its slot. Of the 257 that follow, 256 fit and one is
    // dropped, which makes 1 + 256 callbacks.
    EXPECT_EQ(resolver_->pending.size(), 257u);
    pending = resolver_->pending;
  }
  stop();
  // Answers after the capture is gone are safe.
  for (size_t i = 1; i < pending.size(); i++) pending[i](answer);
}

// The process of every socket is unknown until the test lets it be found;
// then no application rule decides DNS.
class heldAppDNS final : public AppDNS {
 public:
  // The second value says whether the answer is known yet. While it is false the capture has to go
  // through Resolve, which parks until the latch closes; afterwards the first value stands: no
  // rule applies.
  std::pair<bool, bool> Decided(const flow::Meta&) override { return {false, found.IsClosed()}; }
  asio::awaitable<bool> Resolve(Context ctx, flow::Meta) override {
    asked++;
    co_await found.Wait();
    co_return false;
  }
  rt::Latch found;
  // Tells the test when the first query is already out waiting, which is the state it wants before
  // sending the rest.
  std::atomic<int> asked = 0;
};

// While a socket's process is unknown its queries are held, at most eight for a socket and for at
// most dnsWaits sockets. The reader must go on meanwhile, shown by a query to the adapter's
// address that gets through while the others wait.
TEST_F(CaptureTest, QueriesWaitForTheProcessWithoutHoldingUpTheReader) {
  auto app = std::make_shared<heldAppDNS>();
  auto o = options();
  o.AppDNS = app;
  start(std::move(o));
  // A failed check below must not leave the held queries waiting for ever.
  struct letGo {
    heldAppDNS& a;
    // Runs when the test body ends, also through a failed ASSERT, and so before TearDown stops the
    // capture. On the normal path the latch is closed already by then.
    ~letGo() { a.found.Close(); }
  } guard{*app};
  // One source port but two servers in turn: the limit and the order belong to the socket, not to
  // the server addressed.
  auto query = [&](uint8_t i) { dev_->Inject(udpPacket("198.18.0.2", 9000, i % 2 ? "9.9.9.9" : "8.8.8.8", 53, {i})); };
  // The first query is already out waiting for the decision when the
  // others come: it still counts, and the ninth is dropped.
  query(0);
  eventually([&] { return app->asked == 1; });
  // With query 0 this makes nine on one socket. Query 8 is the one over the limit.
  for (uint8_t i = 1; i < 9; i++) query(i);
  // To the adapter's own address: answered at once, never held.
  dev_->Inject(udpPacket("198.18.0.2", 9000, "198.18.0.2", 53, {99}));
  for (uint16_t port = 9001; port < 9001 + dnsWaits; port++) dev_->Inject(udpPacket("198.18.0.2", port, "8.8.8.8", 53, {200}));
  // Port 9000 already holds one of the 64 places. The loop adds 64 more sockets, so 63 fit and the
  // last is dropped; query 8 is the other drop.
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.DNSDropped == 2; })) << "the ninth query and the 65th socket";
  {
    std::lock_guard l(resolver_->mu);
    ASSERT_EQ(resolver_->queries.size(), 1u);
    // Only the query to the adapter's own address has reached the resolver so far; all the others
    // are still held.
    EXPECT_EQ(resolver_->queries[0], std::vector<uint8_t>{99});
  }
  app->found.Close();
  // The one answered at once, eight from port 9000, and one from each of the 63 other sockets: 72.
  eventually([&] { return resolver_->Count() >= 1 + 8 + 63; });
  std::lock_guard l(resolver_->mu);
  ASSERT_EQ(resolver_->queries.size(), 1u + 8 + 63);
  // The socket's queries go on in arrival order, whatever server each
  // addressed.
  std::vector<uint8_t> order;
  for (auto& q : resolver_->queries)
    if (q[0] < 8) order.push_back(q[0]);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(budget_->Used(), 0);
}

// A thread's time on a CPU and waiting for one, from the scheduler's
// statistics.
struct schedTimes {
  std::chrono::nanoseconds ran{0}, queued{0};
};
schedTimes threadTimes(pid_t tid) {
  // The first number of this Linux file is the time spent running, the second the time spent ready
  // but waiting for a CPU, both in nanoseconds.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ran = 0, queued = 0;
  in >> ran >> queued;
  // Fails the test where the kernel gives no such numbers, since zeros would make the thread look
  // idle.
  EXPECT_TRUE(in) << "no scheduler statistics for thread " << tid;
  return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(queued)};
}

// Leaves 1000 connections with the SYN-ACK sent and no ACK, then stops. Stopping must end them by
// work alone and not wait for handshakes to time out.
TEST_F(CaptureTest, StopEndsHandshakesThatNeverComplete) {
  start();
  for (int i = 0; i < 1000; i++) {
    inbound::Upstream up;
    up.Conn = std::make_shared<sinkConn>();
    // Queued ahead of the SYNs, so no connection has to wait for its decision.
    dispatch_.TrySend(std::pair{up, Error{}});
  }
  for (uint16_t i = 0; i < 1000; i++) dev_->Inject(synPacket("198.18.0.2", uint16_t(20000 + i), "93.184.216.34", 443));
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Connections == 1000; }));
  // Every SYN-ACK is out and no application answers.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(dev_->Take(tcpTo(uint16_t(20000 + i), tcpip::flagSYN | tcpip::flagACK)));
  // Stop is prompt when it only works: its loop never sits idle, waiting
  // for a timer or a handshake. On a loaded machine the work may wait
  // seconds for a CPU, and so may this thread before it asks for the stop
  // and after it is told: the scheduler's times tell those from idling.
  auto tid = asio::co_spawn(loops_->At(0), []() -> asio::awaitable<pid_t> { co_return ::gettid(); }, asio::use_future).get();
  auto loopBefore = threadTimes(tid), selfBefore = threadTimes(::gettid());
  auto began = std::chrono::steady_clock::now();
  stop();
  auto took = std::chrono::steady_clock::now() - began;
  auto loopAfter = threadTimes(tid), selfAfter = threadTimes(::gettid());
  auto loopRan = loopAfter.ran - loopBefore.ran;
  // What both threads spent working or queued for a CPU. If stopping took 2 s, of which 1.8 s are
  // accounted for here, the 0.2 s left count as idle and pass. The threads' times may overlap, so
  // the difference can even be negative.
  auto busy = loopRan + (loopAfter.queued - loopBefore.queued) + (selfAfter.ran - selfBefore.ran) +
              (selfAfter.queued - selfBefore.queued);
  EXPECT_LT(loopRan, 3s) << "the work of ending 1000 handshakes";
  EXPECT_LT(took - busy, 1s) << "idle while stopping";
}

// One SYN more than MaxDeciding while nothing is decided. The extra one must be dropped in
// silence, unlike a refusal, which is answered with an RST.
TEST_F(CaptureTest, RequestsBeyondTheDecidingLimitAreDropped) {
  start();
  // The dispatcher decides nothing, so every request stays pending.
  for (uint16_t i = 0; i <= MaxDeciding; i++)
    dev_->Inject(synPacket("198.18.0.2", uint16_t(30000 + i), "93.184.216.34", 443));
  // The SYNs may come in several batches: the last one's drop is counted
  // at its batch's end, which may follow the start of the others' tasks.
  auto settled = [](const Stats& s) { return s.Connections == int64_t(MaxDeciding) && s.SYNDropped == 1; };
  // Both counts must hold in the same snapshot, as either can reach its value first.
  ASSERT_TRUE(waitStats(settled)) << "connections " << cap_->Stats().Connections << ", SYNs dropped "
                                  << cap_->Stats().SYNDropped;
  EXPECT_FALSE(dev_->Take(tcpTo(uint16_t(30000 + MaxDeciding), tcpip::flagRST), 50ms))
      << "a dropped SYN is not answered; the application sends it again";
}

// An application's TCP connection, played segment by segment through the
// adapter; it acknowledges what it takes.
class appTCP {
 public:
  appTCP(fakeDevice& dev, uint16_t port) : dev_(dev), port_(port) {}

  bool Open() {
    dev_.Inject(synPacket("198.18.0.2", port_, server_, 53));
    auto sa = dev_.Take(tcpTo(port_, tcpip::flagSYN | tcpip::flagACK));
    if (!sa) return false;
    // The SYN takes up one sequence number, so the next byte expected is one past it.
    ack_ = segmentOf(*sa)->seq + 1;
    Send(tcpip::flagACK, {});
    return true;
  }
  // Sends one segment from the application's side with the current seq_ and ack_. A window of 0
  // tells the capture to send no more data.
  void Send(uint8_t flags, const std::vector<uint8_t>& payload, uint16_t window = 65535) {
    tcpip::Segment seg;
    seg.tuple.local = ip("198.18.0.2");
    seg.tuple.localPort = port_;
    seg.tuple.remote = ip(server_);
    seg.tuple.remotePort = 53;
    seg.seq = seq_;
    seg.ack = ack_;
    seg.flags = flags;
    seg.window = window;
    std::span<const uint8_t> parts[1] = {payload};
    std::vector<uint8_t> out(tcpip::HeaderLen(false, seg.opt) + payload.size());
    // An empty payload is passed as no parts at all, and the header alone is built.
    out.resize(tcpip::BuildSegment(out, seg, {parts, payload.empty() ? 0u : 1u}, 1));
    dev_.Inject(out);
    // Data moves the number by its length and a FIN by one. A SYN is not covered here, because
    // Open sends it through synPacket.
    seq_ += uint32_t(payload.size()) + ((flags & tcpip::flagFIN) ? 1 : 0);
  }
  // Framed queries: each 2-byte length and its message.
  void Queries(const std::vector<std::vector<uint8_t>>& msgs) {
    std::vector<uint8_t> b;
    for (auto& m : msgs) {
      // DNS over TCP puts a two-byte length before each message, high byte first. An empty message
      // becomes the bytes 0, 0, which one test uses to send a zero length.
      b.push_back(uint8_t(m.size() >> 8));
      b.push_back(uint8_t(m.size()));
      b.insert(b.end(), m.begin(), m.end());
    }
    // All messages go out in a single segment, so the capture has to split them by their lengths.
    Send(tcpip::flagPSH | tcpip::flagACK, b);
  }
  // The capture's next n bytes, or fewer when its side ends first.
  std::vector<uint8_t> Recv(size_t n, std::chrono::milliseconds limit = 5s) {
    std::vector<uint8_t> got;
    while (got.size() < n && !fin_) {
      // Takes every segment for this port, pure acknowledgements included; the limit starts again
      // for each one.
      auto p = dev_.Take([this](const std::vector<uint8_t>& p) { return segmentOf(p) && segmentOf(p)->tuple.localPort == port_; },
                         limit);
      if (!p) break;
      auto s = segmentOf(*p);
      if (s->flags & tcpip::flagRST) {
        fin_ = true;
        break;
      }
      // Only the segment that continues the stream is taken. A repeated or early one adds nothing
      // but is still acknowledged below. A segment is taken whole, so the result can be longer
      // than n.
      if (s->seq == ack_ && !s->payload.empty()) {
        got.insert(got.end(), s->payload.begin(), s->payload.end());
        ack_ += uint32_t(s->payload.size());
      }
      // ack_ already includes this segment's data, so this holds only when nothing before the FIN
      // is missing. With seq 500 and 5 bytes, ack_ is 505 here and becomes 506, as the FIN counts
      // for one.
      if (s->seq + s->payload.size() == ack_ && (s->flags & tcpip::flagFIN)) {
        ack_++;
        fin_ = true;
      }
      Send(tcpip::flagACK, {});
    }
    return got;
  }
  // The capture ended its side (FIN or reset) within limit.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    // The length can never be reached, so this reads until the end or until limit passes without a
    // segment. Data that arrives meanwhile is discarded; call Recv first for what matters.
    Recv(SIZE_MAX, limit);
    return fin_;
  }

 private:
  fakeDevice& dev_;
  const uint16_t port_;
  const char* server_ = "9.9.9.9";
  // One past the sequence number synPacket uses.
  uint32_t seq_ = 1001;
  uint32_t ack_ = 0;
  bool fin_ = false;
};

std::vector<uint8_t> framed(std::vector<uint8_t> m) {
  // Both length bytes are computed before the insertion changes the size. The three bytes a0 05 81
  // become 00 03 a0 05 81, which is why the tests ask Recv for 5.
  m.insert(m.begin(), {uint8_t(m.size() >> 8), uint8_t(m.size())});
  return m;
}

class DNSOverTCP : public CaptureTest {
 protected:
  Resolver::Respond pending(size_t i) {
    std::lock_guard l(resolver_->mu);
    // at() throws for a query that never came. The callback is returned as a copy, so it is called
    // after the lock is released.
    return resolver_->pending.at(i);
  }
  bool queries(size_t n) {
    // Waits for at least n and then demands exactly n, so a query let through too early fails the
    // test too.
    eventually([&] { return resolver_->Count() >= n; });
    return resolver_->Count() == n;
  }
  // Moves the fake clock a second at a time until the capture holds no
  // connection; the seconds that took, or -1.
  int secondsUntilClosed(int limit) {
    for (int s = 0; s <= limit; s++) {
      // Gives the loop up to 50 ms of real time for each fake second, to act on the timers that
      // second set off. The number returned is how often the clock was moved.
      for (int i = 0; i < 10; i++) {
        if (cap_->Stats().Connections == 0) return s;
        std::this_thread::sleep_for(5ms);
      }
      clock_.Advance(1s);
    }
    return -1;
  }
};

// A connection has 16 tokens, one for each query in flight. The next query waits until an answer
// returns one, and only for a limited time.
TEST_F(DNSOverTCP, SixteenInFlightAndTheSeventeenthWaitsForAToken) {
  start();
  appTCP app(*dev_, 44000);
  ASSERT_TRUE(app.Open());
  std::vector<std::vector<uint8_t>> msgs;
  for (uint8_t i = 0; i < 17; i++) msgs.push_back({0xa0, i});
  app.Queries(msgs);
  ASSERT_TRUE(queries(16));
  // Real time for a 17th query to appear, if the limit were not kept.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resolver_->Count(), 16u) << "the 17th waits";
  // Answers leave in the order the server finishes them.
  pending(5)(std::vector<uint8_t>{0xa0, 5, 0x81});
  EXPECT_EQ(app.Recv(5), framed({0xa0, 5, 0x81}));
  ASSERT_TRUE(queries(17));
  // The waiting query goes on once the answer to query 5 has freed a token.
  EXPECT_EQ(resolver_->queries[16], (std::vector<uint8_t>{0xa0, 16}));
  pending(0)(std::vector<uint8_t>{0xa0, 0, 0x81});
  EXPECT_EQ(app.Recv(5), framed({0xa0, 0, 0x81}));

  // 16 unanswered again: one more that gets no token within 30 s ends the
  // connection.
  app.Queries({{0xa0, 17}, {0xa0, 18}});
  // 17 queries were sent on and two answered, leaving 15 in flight. The first of the new pair
  // takes the last token, making 18 in all, and the second one waits.
  ASSERT_TRUE(queries(18));
  int took = secondsUntilClosed(60);
  EXPECT_GE(took, 30);
  EXPECT_TRUE(app.Ended());
  // Answers that arrive after the connection has ended must still give back what they held. 0 and
  // 5 were answered above.
  for (size_t i = 1; i < 18; i++)
    if (i != 5) pending(i)(std::vector<uint8_t>{0xa0, 1});
  EXPECT_EQ(budget_->Used(), 0);
}

// Three ways a connection ends: at once on a zero length, after the last answer when the
// application has closed its side, and after 5 s when an answer does not come.
TEST_F(DNSOverTCP, ZeroLengthEndsAtOnceAndAHalfCloseLingersForAnswers) {
  start();
  // A zero length: closed at once, the query in flight not waited for.
  appTCP zero(*dev_, 44100);
  ASSERT_TRUE(zero.Open());
  // The bytes on the wire are 00 02 b0 01 00 00: one query, then the zero length.
  zero.Queries({{0xb0, 1}, {}});
  ASSERT_TRUE(queries(1));
  EXPECT_TRUE(zero.Ended());
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Connections == 0; }));
  pending(0)(std::vector<uint8_t>{0xb0, 1, 0x81});

  // Queries, then the application's FIN: answers still come, then the end.
  appTCP half(*dev_, 44101);
  ASSERT_TRUE(half.Open());
  half.Queries({{0xb1, 1}, {0xb1, 2}});
  half.Send(tcpip::flagFIN | tcpip::flagACK, {});
  // The resolver counts across connections: index 0 belongs to the one before, 1 and 2 to this
  // one.
  ASSERT_TRUE(queries(3));
  // The second query is answered first, to show that answers are not put back into the order
  // asked.
  pending(2)(std::vector<uint8_t>{0xb1, 2, 0x81});
  EXPECT_EQ(half.Recv(5), framed({0xb1, 2, 0x81}));
  EXPECT_FALSE(half.Ended(50ms)) << "one answer still to come";
  pending(1)(std::vector<uint8_t>{0xb1, 1, 0x81});
  EXPECT_EQ(half.Recv(5), framed({0xb1, 1, 0x81}));
  EXPECT_TRUE(half.Ended());

  // An answer that never comes is waited for 5 s.
  appTCP never(*dev_, 44102);
  ASSERT_TRUE(never.Open());
  never.Queries({{0xb2, 1}});
  never.Send(tcpip::flagFIN | tcpip::flagACK, {});
  ASSERT_TRUE(queries(4));
  // The connection is still held although the application has closed its side; only then does
  // measuring the wait make sense.
  ASSERT_TRUE(waitStats([](const Stats& s) { return s.Connections == 1; }));
  int took = secondsUntilClosed(30);
  EXPECT_GE(took, 5);
  EXPECT_LT(took, 30);
  EXPECT_TRUE(never.Ended());
  pending(3)(std::vector<uint8_t>{0xb2, 1, 0x81});
  auto data = [](const std::vector<uint8_t>& p) {
    auto s = segmentOf(p);
    // Asks for payload, because bare acknowledgements or a FIN for this port may still be queued
    // and are not what is looked for.
    return s && s->tuple.localPort == 44102 && !s->payload.empty();
  };
  EXPECT_FALSE(dev_->Take(data, 50ms)) << "a late answer is not written";
  EXPECT_EQ(budget_->Used(), 0);
}

// With the window at 0, answers cannot leave. The connection must be cut by the write deadline and
// its bytes returned to the budget.
TEST_F(DNSOverTCP, AnApplicationThatTakesNoAnswerIsCutAfterTheWriteDeadline) {
  start();
  appTCP app(*dev_, 44200);
  ASSERT_TRUE(app.Open());
  app.Queries({{0xc0, 1}, {0xc0, 2}});
  // The application's window closes: answers pile up in the stack until a
  // write cannot finish.
  app.Send(tcpip::flagACK, {}, 0);
  ASSERT_TRUE(queries(2));
  // The largest message a two-byte length can describe; two of them are more than the stack takes
  // while the window is shut.
  std::vector<uint8_t> big(65535, 0xc0);
  pending(0)(big);
  pending(1)(big);
  std::this_thread::sleep_for(50ms);
  // Still open, as the fake clock has not moved: it is the deadline that cuts the connection, not
  // the full buffer.
  EXPECT_EQ(cap_->Stats().Connections, 1);
  int took = secondsUntilClosed(30);
  EXPECT_GE(took, 5);
  EXPECT_LT(took, 30);
  EXPECT_EQ(budget_->Used(), 0);
}

// --- against the kernel: a TUN device in a namespace, curl, dig, ping and
// a UDP socket as the applications, a real server behind a veth ---

namespace nt = netnstest;

// Answers every A query with 10.77.0.2, later, from the loop.
class loopResolver final : public Resolver {
 public:
  explicit loopResolver(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool Query(std::span<const uint8_t> q, bool tcp, Respond respond) override {
    std::vector<uint8_t> a(q.begin(), q.end());
    // Questions start after the 12-byte DNS header. The loop steps from label to label until the
    // zero that ends the name. For a.test it goes 12, 14, 19; adding 5 for that zero, the type and
    // the class gives 24, the end of the question.
    size_t off = 12;
    while (off < a.size() && a[off]) off += a[off] + 1;
    off += 5;
    // Too short to hold the question the walk led to, so it is refused and not answered.
    if (a.size() < off) return false;
    // Cuts off whatever follows the question, such as dig's extra record; the counts written below
    // then match the bytes.
    a.resize(off);
    // Marks the message as a response. The next byte sets recursion available and a result code of
    // no error.
    a[2] |= 0x80;
    a[3] = 0x80;
    // One answer, and no authority or additional records.
    a[6] = 0, a[7] = 1, a[8] = a[9] = a[10] = a[11] = 0;
    // The name is a pointer back to offset 12, then come type A, class IN, a lifetime of 60 s, 4
    // bytes of data and the address 10.77.0.2.
    a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 0, 2});
    // Posted so that respond does not run inside Query; the answer is copied into the handler
    // because a ends with this call.
    asio::post(ex_, [a, respond] { respond(a); });
    return true;
  }

 private:
  asio::any_io_executor ex_;
};

// Echoes answered by the destination, or a router's report for TTL 1.
class loopPinger final : public Pinger {
 public:
  explicit loopPinger(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool Echo(const outbound::EchoRequest& req, std::function<void(outbound::EchoReply)> done) override {
    {
      std::lock_guard l(mu);
      dsts.push_back(req.Dst);
    }
    outbound::EchoReply r;
    // A TTL of 1 would expire at the first router, so the report comes from a made-up router
    // address of the same family. Anything higher is answered by the destination itself.
    r.Kind = req.TTL <= 1 ? outbound::EchoTimeExceeded : outbound::EchoReplied;
    r.From = req.TTL > 1 ? req.Dst : req.Dst.is_v6() ? A("2001:db8:77::fe") : A("10.77.0.254");
    asio::post(ex_, [r, done] { done(r); });
    return true;
  }
  std::mutex mu;
  std::vector<asio::ip::address> dsts;

 private:
  asio::any_io_executor ex_;
};

// Sends every datagram straight back, from where it was addressed.
class echoDatagrams final : public inbound::Datagrams {
 public:
  explicit echoDatagrams(inbound::ReplierPtr r) : r_(std::move(r)) {}
  // Lets go of the replier, after which Send does nothing.
  void Close() override { r_.reset(); }
  void Send(const wire::Addr& dst, std::span<const uint8_t> p) override {
    if (r_) r_->Reply({dst.IP.Is4() ? wire::AddrIPv4 : wire::AddrIPv6, dst.IP, {}, dst.Port}, p);
  }

 private:
  inbound::ReplierPtr r_;
};

// One fake address, 198.18.5.5 for pinged.test; every other address real.
class oneFake final : public Names {
 public:
  std::optional<dns::FakeAddrs> FakeOf(std::string_view) override { return std::nullopt; }
  dns::LookupResult Lookup(const asio::ip::address& a) override {
    if (a == A("198.18.5.5")) return {"pinged.test", true, true};
    return {};
  }
  void Touch(const asio::ip::address&) override {}
};

// The DNS server's answers handed back later, as the capture expects of its
// resolver, even when the server has one at once.
class serverResolver final : public Resolver {
 public:
  serverResolver(std::shared_ptr<dns::Server> s, asio::any_io_executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  bool Query(std::span<const uint8_t> q, bool tcp, Respond respond) override {
    // The answer is copied before it is posted, because the handler runs after the server's
    // callback has returned and its span may be gone. The result of Query is passed on unchanged.
    return s_->Query(q, tcp, [ex = ex_, respond](std::span<const uint8_t> a) {
      asio::post(ex, [respond, b = std::vector<uint8_t>(a.begin(), a.end())] { respond(b); });
    });
  }

 private:
  std::shared_ptr<dns::Server> s_;
  asio::any_io_executor ex_;
};

// dnsmasq at 127.0.0.1:5300, asked directly.
class dnsmasqUpstream final : public dns::Upstream {
 public:
  asio::awaitable<Result<dns::Bytes>> Exchange(Context ctx, dns::Bytes q) override {
    return outbound::ExchangeServers(std::move(ctx), std::move(q), {{A("127.0.0.1"), 5300}}, false);
  }
};

class KernelCapture : public ::testing::Test {
 protected:
  // How the scripted router opens associations.
  enum assocMode : int { openAtOnce, openLate, refuseFirst };

  void SetUp() override {
    // Skipping leaves the members empty. gtest still calls TearDown after this, which is why it
    // checks each pointer before using it.
    if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
    app_ = nt::Namespace::New("capapp").value();
    srv_ = nt::Namespace::New("capsrv").value();
    ASSERT_TRUE(nt::Link(*app_, "veth0", *srv_, "veth1"));
    ASSERT_TRUE(app_->IP("addr add 10.77.0.1/24 dev veth0"));
    ASSERT_TRUE(app_->IP("link set veth0 up"));
    ASSERT_TRUE(srv_->IP("addr add 10.77.0.2/24 dev veth1"));
    ASSERT_TRUE(srv_->IP("link set veth1 up"));
    // Entered before the loops are made, because a new thread starts in the network namespace of
    // its creator. The adapter, and the sockets opened on the loops, must belong to the
    // application's namespace.
    in_ = std::make_unique<nt::Enter>(*app_);
    ASSERT_TRUE(in_->ok());
    loops_ = std::make_unique<rt::Loops>(2, 1);
    ex_ = loops_->Next();
    tun::Options to;
    to.Name = "vrx0";
    to.MTU = offload_ ? 9000 : 1500;
    to.Offload = offload_;
    to.Addr4 = tun::ParsePrefix("198.18.0.1/30").value();
    to.Addr6 = tun::ParsePrefix("fd58:a6c2:93d1::1/126").value();
    auto a = tun::Open(to, ex_, std::make_shared<tun::RecordingDNS>());
    ASSERT_TRUE(a) << a.error().Message();
    std::shared_ptr<tun::Adapter> adapter = std::move(*a);
    ASSERT_TRUE(app_->IP("route add 192.0.2.0/24 dev vrx0"));
    ASSERT_TRUE(app_->IP("route add 198.18.0.0/15 dev vrx0"));
    ASSERT_TRUE(app_->IP("-6 route add 2001:db8:77::/64 dev vrx0"));
    if (real_) {
      // The other namespace routes: it holds 192.0.2.9 itself and sends the
      // rest of 192.0.2.0/24 back, so an echo with TTL 1 expires there.
      ASSERT_TRUE(app_->IP("route add default via 10.77.0.2"));
      ASSERT_TRUE(srv_->Run("sysctl -qw net.ipv4.ip_forward=1 && ip addr add 192.0.2.9/32 dev lo && "
                            "ip route add 192.0.2.0/24 via 10.77.0.1"));
    }

    Options o;
    o.Device = adapter;
    o.Addr4 = to.Addr4;
    o.Addr6 = to.Addr6;
    o.Names = std::make_shared<oneFake>();
    o.Resolver = std::make_shared<loopResolver>(ex_);
    pinger_ = std::make_shared<loopPinger>(ex_);
    o.Pinger = pinger_;
    if (real_) {
      // The real pinger, leaving by the interface the route view picks with
      // the adapter excluded, and the real DNS server forwarding to dnsmasq.
      view_ = std::make_unique<routes::View>([] { return routes::ReadSystem(); });
      ASSERT_TRUE(view_->Refresh());
      view_->Exclude(if_nametoindex("vrx0"));
      // A plain pointer held by the pinger's callback: view_ must stay until the pinger is closed,
      // which TearDown does first.
      auto* view = view_.get();
      outPinger_ = std::make_shared<outbound::Pinger>(
          ex_, [view](outbound::EchoRequest req) { return outbound::icmpEcho(*view, std::move(req)); });
      o.Pinger = OutboundPinger(outPinger_);
      auto dm = nt::Process::Start(*app_, {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                           "--no-resolv", "--no-hosts", "--pid-file=", "--bind-interfaces",
                                           "--listen-address=127.0.0.1", "--port=5300", "--user=", "--local=/test/",
                                           "--local-ttl=300", "--host-record=c.test,192.0.2.10",
                                           "--host-record=d.test,192.0.2.11"});
      ASSERT_TRUE(dm) << dm.error().Message();
      dnsmasq_ = std::move(*dm);
      // The first query must not arrive before dnsmasq has its socket.
      awaitListening(*app_, "-lunH 'sport = :5300'");
      dns::ResolverOptions ro;
      // Every name and every address is decided as direct, so all queries go to the one upstream
      // set below.
      ro.Decider = {[](std::string_view) { return std::pair{dns::Decision{dns::RouteDirect, ""}, false}; },
                    [](std::string_view, const dns::Addr&) { return dns::Decision{dns::RouteDirect, ""}; }};
      ro.Network = std::make_shared<dnsmasqUpstream>();
      ro.Executor = ex_;
      dnsResolver_ = std::make_shared<dns::Resolver>(std::move(ro));
      dnsServer_ = std::make_shared<dns::Server>(dns::ServerOptions{nullptr, dnsResolver_, nullptr, ex_});
      o.Resolver = std::make_shared<serverResolver>(dnsServer_, ex_);
    }
    o.ResolveName = [](Context, std::string, std::string name)
        -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      // Any other name gives an empty list, not an error.
      if (name != "pinged.test") co_return std::vector<asio::ip::address>{};
      co_return std::vector<asio::ip::address>{A("192.0.2.60")};
    };
    o.Budget = bufpool::NewBudget(64 << 20);
    o.Dispatch = [](Context ctx, flow::Meta m, inbound::LookupPtr) -> asio::awaitable<std::pair<inbound::Upstream, Error>> {
      // Whatever address was asked for, port 80 leads to the one web server behind the veth, and
      // every other port is refused. The client can therefore use addresses that no host holds.
      if (m.Dest.Port != 80) co_return std::pair{inbound::Upstream{}, inbound::ErrBlocked};
      auto c = co_await netconn::DialTCP(ctx, "10.77.0.2:8080");
      if (!c) co_return std::pair{inbound::Upstream{}, c.error()};
      inbound::Upstream up;
      up.Conn = *c;
      co_return std::pair{up, Error{}};
    };
    o.Associate = [this](Context, flow::Meta, inbound::LookupPtr, inbound::ReplierPtr r) {
      return associate(this, std::move(r));
    };
    cap_ = Capture::New(std::move(o)).value();
    // CI fills a smaller table; VRX_CAPTURE_ASSOCIATIONS=4096 fills the
    // real one.
    cap_->maxAssocs_ = 256;
    // Must agree with the Offload option given to the adapter above, so both come from offload_.
    cap_->largeSegments_ = offload_;
    if (const char* n = std::getenv("VRX_CAPTURE_ASSOCIATIONS")) cap_->maxAssocs_ = size_t(std::atoi(n));
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    run_ = asio::co_spawn(ex_, cap_->Run(ctx), asio::use_future);
  }
  void TearDown() override {
    if (cap_) {
      // The capture stops first, while everything it calls still exists.
      cancel_();
      EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(run_.get());
      cap_.reset();
    }
    // This and the two DNS steps below need a running loop to finish their work, so they come
    // before loops_ is reset.
    if (outPinger_) rt::testing::RunOn(ex_, outPinger_->Close());
    if (dnsServer_) dnsServer_->CloseBlocking();
    if (dnsResolver_) dnsResolver_->CloseBlocking();
    loops_.reset();
    dnsmasq_.reset();
    // The test thread leaves the namespace before the namespaces themselves are removed.
    in_.reset();
    server_.reset();
    if (!dir_.empty()) (void)nt::Sh("rm -rf " + dir_);
    srv_.reset();
    app_.reset();
  }
  // A web server behind the veth, serving one file of random bytes.
  void serve() {
    // The process id keeps test runs going on at the same time from sharing a directory.
    dir_ = "/tmp/capture-test-" + std::to_string(::getpid());
    ASSERT_TRUE(nt::Sh("mkdir -p " + dir_ + " && head -c 300000 /dev/urandom > " + dir_ + "/file"));
    auto s = nt::Process::Start(*srv_, {"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "10.77.0.2",
                                        "--directory", dir_});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    awaitListening(*srv_, "-ltnH 'sport = :8080'");
  }
  // Waits until ss with these arguments lists a socket in ns.
  static void awaitListening(const nt::Namespace& ns, const std::string& ssArgs) {
    // 500 rounds of 10 ms, about 5 s without the commands' own time. Running out is not reported
    // here; the check that needs the socket fails instead.
    for (int i = 0; i < 500; i++) {
      auto l = ns.Run("ss " + ssArgs);
      // The callers pass -H, so ss prints no heading and any output at all is a socket.
      if (l && !l->empty()) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string run(const std::string& cmd) {
    auto r = app_->Run(cmd + " 2>&1; echo rc=$?");
    return r ? *r : r.error().Message();
  }
  // Each ping command's output holds its expected text.
  struct pingRow {
    const char* ping;
    const char* want;
  };
  void expectPings(std::initializer_list<pingRow> rows) {
    for (auto& r : rows) {
      std::string out = run(r.ping);
      EXPECT_NE(out.find(r.want), std::string::npos) << r.ping << "\n" << out;
    }
  }
  // Static, with the fixture as a parameter, because a coroutine keeps its parameters in its own
  // frame but not the captures of a lambda. The lambda that calls it may then go away while the
  // opening waits.
  static asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> associate(KernelCapture* t, inbound::ReplierPtr r) {
    int n = ++t->associations_;
    int mode = t->assocMode_.load();
    // n starts at 1 after a test sets associations_ to 0, so only the first opening after such a
    // reset is refused.
    if (mode == refuseFirst && n == 1) co_return std::pair{inbound::DatagramsPtr{}, inbound::ErrBlocked};
    if (mode == openLate) {
      asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
      co_await late.async_wait(asio::use_awaitable);
    }
    co_return std::pair{inbound::DatagramsPtr(std::make_shared<echoDatagrams>(r)), Error{}};
  }

  // Both flags are read by SetUp, so a derived fixture sets them before calling the base version.
  bool real_ = false;  // the real pinger and DNS server
  bool offload_ = false;
  std::atomic<int> assocMode_{openAtOnce};
  std::atomic<int> associations_{0};
  std::unique_ptr<nt::Namespace> app_, srv_;
  std::unique_ptr<nt::Process> server_, dnsmasq_;
  std::unique_ptr<routes::View> view_;
  std::shared_ptr<outbound::Pinger> outPinger_;
  std::shared_ptr<dns::Resolver> dnsResolver_;
  std::shared_ptr<dns::Server> dnsServer_;
  std::unique_ptr<nt::Enter> in_;
  std::unique_ptr<rt::Loops> loops_;
  asio::any_io_executor ex_;
  std::string dir_;
  std::shared_ptr<Capture> cap_;
  std::shared_ptr<loopPinger> pinger_;
  std::future<Error> run_;
  rt::CancelFunc cancel_;
};

TEST_F(KernelCapture, CurlThroughTheStackAndARefusal) {
  serve();
  std::string want = run("sha256sum < " + dir_ + "/file | cut -c1-64");
  EXPECT_EQ(run("curl -s --max-time 10 http://192.0.2.80/file | sha256sum | cut -c1-64"), want);
  // A refused flow is a reset on the SYN: connection refused, at once.
  std::string refused = run("curl -s --max-time 5 http://192.0.2.81:81/");
  // curl exits with 7 when it cannot connect. A SYN left unanswered would end in its timeout and
  // another code.
  EXPECT_NE(refused.find("rc=7"), std::string::npos) << refused;
  EXPECT_GE(cap_->Stats().Refused, 1u);
}

TEST_F(KernelCapture, DatagramsAndQueriesReachRealApplications) {
  std::string udp = run(
      "/usr/bin/python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3); "
      "s.sendto(b'hello', ('192.0.2.7', 7000)); d, a = s.recvfrom(100); print(d.decode(), a[0], a[1])\"");
  // The application checks the source as well: the echo must come from the address and port it
  // sent to.
  EXPECT_NE(udp.find("hello 192.0.2.7 7000"), std::string::npos) << udp;

  std::string one = run("dig +short +time=2 +tries=1 @198.18.0.2 a.test");
  EXPECT_EQ(one, "10.77.0.2\nrc=0\n");
  std::string tcp = run("dig +tcp +keepopen +short +time=2 +tries=1 @198.18.0.2 a.test b.test c.test");
  // One kept-open connection carries all three queries, so this also tests splitting messages and
  // keeping the connection between them.
  EXPECT_EQ(tcp, "10.77.0.2\n10.77.0.2\n10.77.0.2\nrc=0\n");
}

// Echoes of both families: answered for the adapter's own address, through
// the pinger otherwise, a router's report for -t 1; a fake address has its
// name resolved, the real address pinged, and the reply comes from the
// address the application used.
TEST_F(KernelCapture, EchoesOfBothFamiliesAndToAFakeAddress) {
  expectPings({
      {"ping -n -c 1 -W 2 198.18.0.2", "bytes from 198.18.0.2:"},
      {"ping -n -c 1 -W 2 192.0.2.9", "bytes from 192.0.2.9:"},
      {"ping -n -c 1 -W 2 -t 1 192.0.2.9", "From 10.77.0.254 icmp_seq=1 Time to live exceeded"},
      {"ping -6 -n -c 1 -W 2 fd58:a6c2:93d1::2", "bytes from fd58:a6c2:93d1::2:"},
      {"ping -6 -n -c 1 -W 2 2001:db8:77::9", "bytes from 2001:db8:77::9:"},
      {"ping -6 -n -c 1 -W 2 -t 1 2001:db8:77::9", "From 2001:db8:77::fe icmp_seq=1 Time exceeded"},
      {"ping -n -c 1 -W 2 198.18.5.5", "bytes from 198.18.5.5:"},
  });
  std::lock_guard l(pinger_->mu);
  ASSERT_FALSE(pinger_->dsts.empty());
  // The last ping went to the fake address, and what reached the pinger is the real address its
  // name resolves to.
  EXPECT_EQ(pinger_->dsts.back(), A("192.0.2.60"));
}

// Associations of real sockets: nine datagrams sent before the association
// opens give the first eight back, in order; a refused association drops
// what comes for a second and is then asked for again; one socket more than
// the table holds evicts the least recently used association.
TEST_F(KernelCapture, AssociationsOfRealSockets) {
  const std::string py = "/usr/bin/python3 -c \"import socket,time\n"
                         "def sock():\n s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(0.5); return s\n"
                         "def got(s):\n out=[]\n try:\n  while True: out.append(s.recv(100).decode())\n"
                         " except socket.timeout: return ' '.join(out)\n";
  assocMode_ = openLate;
  // The sockets wait 0.5 s for each datagram, longer than the 300 ms the opening takes.
  std::string held = run(py + "s=sock()\nfor i in range(9): s.sendto(b'%d'%i, ('192.0.2.7', 7000))\nprint(got(s))\"");
  EXPECT_EQ(held, "0 1 2 3 4 5 6 7\nrc=0\n");
  EXPECT_EQ(cap_->Stats().UDPDropped, 1u);

  assocMode_ = refuseFirst;
  associations_ = 0;
  // Sent at about 0, 0.3 and 1.3 s: the first meets the refusal, the second falls within the
  // second after it, and the third causes a new opening. Two openings are therefore counted.
  std::string retried = run(py +
                            "s=sock()\ns.sendto(b'refused', ('192.0.2.7', 7000)); time.sleep(0.3)\n"
                            "s.sendto(b'within', ('192.0.2.7', 7000)); time.sleep(1)\n"
                            "s.sendto(b'after', ('192.0.2.7', 7000)); print(got(s))\"");
  EXPECT_EQ(retried, "after\nrc=0\n");
  EXPECT_EQ(associations_.load(), 2);

  // The adapter's queue takes the whole burst.
  ASSERT_TRUE(app_->IP("link set vrx0 txqueuelen 8192"));
  assocMode_ = openAtOnce;
  associations_ = 0;
  auto before = cap_->Stats();
  // One socket more than fits: with a table of 256 this makes 257.
  const uint64_t table = cap_->maxAssocs_, sockets = table + 1;
  std::string many = run(py +
                         "import resource\nresource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))\n"
                         "ss=[sock() for i in range(" + std::to_string(sockets) + ")]\n"
                         // Ports below the ephemeral range: a port the system
                         // hands out may be one an earlier socket of this test
                         // used, whose association is still in the table.
                         "for i, s in enumerate(ss): s.bind(('0.0.0.0', 20000 + i))\n"
                         "for s in ss: s.sendto(b'x', ('192.0.2.7', 7000))\n"
                         "end=time.time()+10\nn=0\nfor s in ss:\n s.settimeout(max(0.001, end-time.time()))\n"
                         " try: s.recv(100); n+=1\n except socket.timeout: pass\n"
                         "print(n)\"");
  EXPECT_EQ(many, std::to_string(sockets) + "\nrc=0\n");
  auto after = cap_->Stats();
  // Each socket opened one association, so none of them shared an entry left from the parts above.
  EXPECT_EQ(uint64_t(associations_.load()), sockets);
  // Associations left from the parts above count too. If 2 remain, 257 new ones in a table of 256
  // push out 257 + 2 - 256 = 3.
  EXPECT_EQ(after.Evicted - before.Evicted, sockets + uint64_t(before.Associations) - table);
  EXPECT_EQ(uint64_t(after.Associations), table);
}

// The device with checksum and segmentation offload: the kernel hands the
// stack super-segments and takes its long segments back, at MTU 9000.
class KernelCaptureOffload : public KernelCapture {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which takes the MTU, the adapter's options and the capture's
    // large segments from it.
    offload_ = true;
    KernelCapture::SetUp();
  }
};

TEST_F(KernelCaptureOffload, BytesArriveWholeBothWays) {
  serve();
  std::string want = run("sha256sum < " + dir_ + "/file | cut -c1-64");
  EXPECT_EQ(run("curl -s --max-time 10 http://192.0.2.80/file | sha256sum | cut -c1-64"), want);
  // Port 8080 must be free before the hashing server can listen on it.
  server_.reset();
  // The other way: 4 MB from the application, hashed by a server that
  // answers with the digest of everything it read.
  auto s = nt::Process::Start(
      *srv_, {"/usr/bin/python3", "-c",
              "import hashlib, socket\n"
              "l = socket.create_server(('10.77.0.2', 8080))\n"
              "c, _ = l.accept()\n"
              "h = hashlib.sha256()\n"
              "while (b := c.recv(1 << 16)): h.update(b)\n"
              "c.sendall(h.hexdigest().encode())\n"
              "c.close()\n"});
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);
  awaitListening(*srv_, "-ltnH 'sport = :8080'");
  // Closing the sending side tells the server that the data is complete. The digest then comes
  // back over the half that is still open, so this also tests a half close through the stack.
  std::string up = run(
      "/usr/bin/python3 -c \"import hashlib, os, socket\n"
      "d = os.urandom(4 << 20)\n"
      "c = socket.create_connection(('192.0.2.80', 80), timeout=10)\n"
      "c.sendall(d); c.shutdown(socket.SHUT_WR)\n"
      "got = b''\n"
      "while (b := c.recv(100)): got += b\n"
      "print('same' if got.decode() == hashlib.sha256(d).hexdigest() else 'differs')\"");
  EXPECT_NE(up.find("same"), std::string::npos) << up;
  // No segment may have been dropped for its size, which retransmission could otherwise hide from
  // the digests.
  EXPECT_EQ(cap_->Stats().TooLarge, 0u);
}

// The real pinger and the real DNS server behind the capture.
class KernelCaptureReal : public KernelCapture {
 protected:
  void SetUp() override {
    // Returns before the base SetUp, so nothing has been made and TearDown finds only empty
    // members.
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    real_ = true;
    KernelCapture::SetUp();
  }
};

// The system's echo leaves by the veth, not back into the adapter: the
// other namespace answers for its own address, and reports an echo with
// TTL 1 that it would have to route on.
TEST_F(KernelCaptureReal, EchoThroughARouter) {
  // The first address is held by the other namespace itself. The second would have to be routed on
  // with a TTL of 1, so that namespace reports it from its veth address.
  expectPings({
      {"ping -n -c 1 -W 2 192.0.2.9", "bytes from 192.0.2.9:"},
      {"ping -n -c 1 -W 2 -t 1 192.0.2.99", "From 10.77.0.2 icmp_seq=1 Time to live exceeded"},
  });
}

// dig asks the capture's DNS address; the engine's DNS server forwards to
// dnsmasq, over UDP and over one kept-open TCP connection.
TEST_F(KernelCaptureReal, DigThroughTheDNSServer) {
  // Asked first so that the second query for c.test, over TCP, can be answered from the cache.
  EXPECT_EQ(run("dig +short +time=2 +tries=1 @198.18.0.2 c.test"), "192.0.2.10\nrc=0\n");
  EXPECT_EQ(run("dig +tcp +keepopen +short +time=2 +tries=1 @198.18.0.2 d.test c.test"),
            "192.0.2.11\n192.0.2.10\nrc=0\n");
  std::string nx = run("dig +time=2 +tries=1 @198.18.0.2 nx.test");
  // dnsmasq is told that .test is local, so a name without a record ends there as not existing.
  // The full output is needed, as +short does not show the status.
  EXPECT_NE(nx.find("status: NXDOMAIN"), std::string::npos) << nx;
  auto st = dnsServer_->Stats();
  // c.test, d.test and nx.test each had to be forwarded once. The repeated c.test is the cached
  // one.
  EXPECT_GE(st.Forwarded, 3u);
  EXPECT_GE(st.Cached, 1u);
}

}  // namespace
}  // namespace vrx::capture
