/*
 * Drives the DNS server through Query and checks the bytes given to respond, along with the
 * server's counters, the resolver's journal and the fake address table. ServerRig joins a server
 * to the resolver, loops and clock of Rig; the last test builds a server with neither table nor
 * resolver. Time moves by hand: a test waits until the upstream has been asked or a timer is
 * pending, then advances the clock to bring about a timeout, an aged cache entry or a statistics
 * interval.
 */
#include "engine/internal/dns/server.h"

#include <fmt/format.h>

#include <future>

#include <boost/asio/post.hpp>

#include "engine/internal/dns/resolvertest.h"

namespace vrx::dns {
namespace {

using namespace std::chrono_literals;
using namespace resolvertest;

// A server over a resolver whose decider routes "block…" names to block
// and every other name through the node.
struct ServerRig : Rig {
  std::shared_ptr<Table> table;
  asio::any_io_executor ex;  // the server's loop
  std::unique_ptr<Server> server;

  // Passing nullopt for the table options leaves the server without a table. The loop is chosen
  // before the server is made, since the server is given it.
  explicit ServerRig(ResolverOptions o = {}, std::optional<TableOptions> to = faketable::engineOptions()) : Rig(std::move(o)) {
    if (to) table = std::make_shared<Table>(*to);
    ex = loops.Next();
    server = std::make_unique<Server>(ServerOptions{table, r, nullptr, ex, &clock});
  }
  // Runs before the members and the Rig base are destroyed, so the server closes while its table,
  // resolver, loops and clock still exist.
  ~ServerRig() { server->CloseBlocking(); }

  // Sends one query; the future holds what respond was given (empty for
  // nothing). respond must be called exactly once.
  std::future<Bytes> send(Bytes q, bool tcp = false) {
    // The callback shares ownership of the promise and the counter, because it may run after send
    // has returned.
    auto done = std::make_shared<std::promise<Bytes>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto f = done->get_future();
    bool ok = server->Query(q, tcp, [done, calls](std::span<const uint8_t> b) {
      // fetch_add returns the count before the call, so the first respond sees 0. A second one
      // fails here, and set_value would then throw.
      EXPECT_EQ(calls->fetch_add(1), 0) << "respond called twice";
      done->set_value(Bytes(b.begin(), b.end()));
    });
    EXPECT_TRUE(ok);
    return f;
  }
  Bytes ask(Bytes q, bool tcp = false) {
    auto f = send(std::move(q), tcp);
    // This waits in real time, whatever the rig's clock says. The empty result looks like a query
    // answered with nothing, so the failure recorded here tells the two apart.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return f.get();
  }
};

Bytes query(const char* name, uint16_t qtype, uint16_t edns = 0, uint16_t id = 0x4242) {
  Bytes q;
  EXPECT_TRUE(NewQuery(q, id, name, qtype, edns));
  return q;
}

Decider blockDecider() {
  return {[](std::string_view n) -> std::pair<Decision, bool> {
            return {{n.starts_with("block") ? RouteBlock : RouteNode, ""}, false};
          },
          {}};
}

TEST(DNSServer, RefusalsAndMalformedQueries) {
  ServerRig rig;
  // Ten bytes are less than the 12-byte DNS header, so respond gets an empty answer. The same
  // holds for the message below that is itself a response.
  EXPECT_TRUE(rig.ask(Bytes(10, 0)).empty());
  Bytes response = answerTo(query("a.test", TypeA), 0, 60, {A("192.0.2.1")});
  EXPECT_TRUE(rig.ask(response).empty());

  Bytes broken = query("a.test", TypeA);
  // Keeps the 12-byte header and two bytes of the question, the length 1 and the letter a. The
  // name is cut off, but the header is whole, so an error can be returned.
  broken.resize(14);
  auto r = rig.ask(broken);
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(ParseHeader(r)->Rcode(), RcodeFormErr);

  Bytes status = query("a.test", TypeA);
  // The opcode sits in bits 3 to 6 of this byte: 2 << 3 is 0x10.
  status[2] |= 0x10;  // opcode 2
  EXPECT_EQ(ParseHeader(rig.ask(status))->Rcode(), RcodeNotImp);

  Bytes v1 = query("a.test", TypeA, 1232);
  // Counts from the end of an OPT record without options: two bytes of length, two of flags, then
  // the version.
  v1[v1.size() - 5] = 1;  // the OPT record's version byte
  auto bad = rig.ask(v1);
  auto up = readUpstream(bad);
  ASSERT_TRUE(up);
  // BADVERS is 16, too large for the header's four bits. Its upper part travels in the OPT record,
  // so the code is read through readUpstream and not ParseHeader.
  EXPECT_EQ(up->rcode, RcodeBadVers);

  Bytes chaos = query("version.bind", 16);
  // Without an OPT record the question ends the message, so the last byte is the low half of the
  // class.
  chaos[chaos.size() - 1] = 3;  // class CH
  EXPECT_EQ(ParseHeader(rig.ask(chaos))->Rcode(), RcodeRefused);
  EXPECT_EQ(rig.server->Stats().Refused, 1u);
  EXPECT_EQ(rig.r->Journal("", 0).Total, 0);
}

TEST(DNSServer, SyntheticAnswers) {
  ResolverOptions o;
  o.Decider = blockDecider();
  ServerRig rig(std::move(o));
  Config c;
  c.Rules = {{"ads", "", true}};
  // Returns an index into Rules: 0 is the ads rule, -1 is no match.
  c.Match = [](std::string_view n) { return n == "ads.test" ? 0 : -1; };
  rig.r->SetConfig(c);

  struct Case {
    const char* name;
    uint16_t qtype;
    int rcode;
    std::optional<Addr> addr;  // the one answer record
    uint32_t ttl;
    Outcome outcome;
  };
  // Taken before the queries so that the expected addresses are known. Asking for the same name
  // again gives the same slot, as long as it has not been reused.
  auto fake = rig.table->Fake("block.test");
  const Case cases[] = {
      {"ads.test", TypeA, RcodeSuccess, A("0.0.0.0"), 60, OutcomeBlocked},
      {"ads.test", 15, RcodeSuccess, std::nullopt, 0, OutcomeBlocked},
      {"block.test", TypeA, RcodeSuccess, Addr(fake->V4), 1, OutcomeFake},
      {"block.test", TypeAAAA, RcodeSuccess, Addr(*fake->V6), 1, OutcomeFake},
      {"block.test", 15, RcodeRefused, std::nullopt, 0, OutcomeRefused},
      {"a.localhost", TypeAAAA, RcodeSuccess, A("::1"), 60, OutcomeReal},
      {"localhost", 16, RcodeSuccess, std::nullopt, 0, OutcomeEmpty},
      {"x.onion", TypeA, RcodeNXDomain, std::nullopt, 0, OutcomeNXDomain},
      {"plain.test", TypeA, RcodeServFail, std::nullopt, 0, OutcomeFailed},  // no tunnel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeName(c.qtype));
    auto r = rig.ask(query(c.name, c.qtype, 1232));
    auto up = readUpstream(r);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->rcode, c.rcode);
    auto a = ParseAnswer(r);
    ASSERT_TRUE(a);
    if (c.addr) {
      EXPECT_EQ(a->Addrs, std::vector{*c.addr});
      EXPECT_EQ(a->TTL, c.ttl);
    } else {
      EXPECT_EQ(ParseHeader(r)->ANCount, 0);
    }
    // A limit of 1 gives the entry of the query just asked, so it has to be read before the next
    // case runs.
    auto j = rig.r->Journal("", 1);
    ASSERT_EQ(j.Entries.size(), 1u);
    EXPECT_EQ(j.Entries[0].Answer, c.outcome);
    EXPECT_EQ(j.Entries[0].TTL, c.ttl);
    EXPECT_EQ(j.Entries[0].Source, SourceApp);
  }
  auto s = rig.server->Stats();
  EXPECT_EQ(s.Blocked, 2u);
  EXPECT_EQ(s.Fake, 2u);
  EXPECT_EQ(s.Failures, 1u);
  EXPECT_EQ(s.Forwarded, 0u) << "no tunnel: nothing asked";

  // Reverse lookups of the pool: a name handed out, and one never.
  auto b = fake->V4.to_bytes();
  std::string ptr = fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  auto r = rig.ask(query(ptr.c_str(), TypePTR));
  EXPECT_EQ(ParseHeader(r)->Rcode(), RcodeSuccess);
  EXPECT_EQ(ParseHeader(r)->ANCount, 1);
  r = rig.ask(query(fmt::format("{}.{}.{}.{}.in-addr.arpa", 200, b[2], b[1], b[0]).c_str(), TypePTR));
  EXPECT_EQ(ParseHeader(r)->Rcode(), RcodeNXDomain);
}

TEST(DNSServer, FakeAAAAWithoutAnIPv6Pool) {
  ResolverOptions o;
  o.Decider = blockDecider();
  auto to = faketable::engineOptions();
  to.Pool6.reset();
  ServerRig rig(std::move(o), to);
  auto r = rig.ask(query("block.test", TypeAAAA));
  // The name exists and has an IPv4 address, so a missing IPv6 address is a success without
  // records, not NXDOMAIN.
  EXPECT_EQ(ParseHeader(r)->Rcode(), RcodeSuccess);
  EXPECT_EQ(ParseHeader(r)->ANCount, 0);
  EXPECT_EQ(rig.r->Journal("", 1).Entries[0].Answer, OutcomeEmpty);
}

TEST(DNSServer, ForwardedAnswersAndTheirSize) {
  std::vector<Addr> many;
  // Thirty records come to more than 700 bytes: too many for the 512 of plain UDP, yet within the
  // 1232 that the later queries offer.
  for (int i = 1; i <= 30; ++i) many.push_back(A(fmt::format("192.0.2.{}", i).c_str()));
  ServerRig rig;
  auto node = answering(many, 300);
  rig.r->SetTunnel(node);
  Bytes q = query("big.test", TypeA);
  auto udp = rig.ask(q);
  EXPECT_TRUE(ParseHeader(udp)->Truncated());
  EXPECT_EQ(ParseHeader(udp)->ANCount, 0);
  auto tcp = rig.ask(q, true);
  EXPECT_GT(tcp.size(), 700u);
  EXPECT_FALSE(CheckAnswer(q, tcp));
  EXPECT_EQ(ParseAnswer(tcp)->Addrs.size(), 30u);
  auto edns = rig.ask(query("big.test", TypeA, 1232));
  EXPECT_FALSE(ParseHeader(edns)->Truncated());
  // A cached answer is given before Query returns, its TTL lowered by its
  // age.
  rig.clock.Advance(100s);
  // Uses send instead of ask so that the future can be tested without waiting. The TTL expected
  // below is 300 - 100 = 200.
  auto later = rig.send(query("big.test", TypeA, 1232));
  ASSERT_EQ(later.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ParseAnswer(later.get())->TTL, 200u);
  EXPECT_EQ(node->calls, 1) << "the rest from the cache";
  auto s = rig.server->Stats();
  EXPECT_EQ(s.Forwarded, 1u);
  EXPECT_EQ(s.Cached, 3u);
  EXPECT_EQ(s.Real, 4u);
  // The addresses are noted for the capture.
  EXPECT_EQ(rig.table->Lookup(A("192.0.2.7")).Name, "big.test");
}

// Asked on the server's own loop, a query that waits for its upstream has
// gone there when Query returns: its task starts in place, not after a
// turn of the loop.
TEST(DNSServer, AQueryAskedOnTheServersLoopGoesUpstreamBeforeQueryReturns) {
  ServerRig rig;
  auto hole = std::make_shared<FakeUpstream>();  // never answers
  rig.r->SetTunnel(hole);
  std::promise<int> asked;
  std::future<Bytes> answered;
  asio::post(rig.ex, [&] {
    // Both the query and the reading of the counter happen in one turn of the loop, so a count of
    // 1 means the upstream was called before Query returned.
    answered = rig.send(query("a.test", TypeA));
    asked.set_value(hole->calls.load());
  });
  EXPECT_EQ(asked.get_future().get(), 1);
  ASSERT_TRUE(hole->waitCalls(1));
  rig.clock.Advance(exchangeTimeout);
  EXPECT_EQ(ParseHeader(answered.get())->Rcode(), RcodeServFail);
  EXPECT_EQ(rig.server->Stats().Failures, 1u);
}

TEST(DNSServer, The257thQueryInFlightIsRefused) {
  ServerRig rig;
  auto hole = std::make_shared<FakeUpstream>();  // never answers
  rig.r->SetTunnel(hole);
  std::vector<std::future<Bytes>> waiting;
  for (int i = 0; i < MaxInFlight; ++i) waiting.push_back(rig.send(query(faketable::nth(i).c_str(), TypeA)));
  // A refused query returns false and its respond must stay uncalled. It counts as dropped, not as
  // a failure.
  EXPECT_FALSE(rig.server->Query(query("over.test", TypeA), false, [](auto) { ADD_FAILURE() << "responded"; }));
  EXPECT_EQ(rig.server->Stats().Dropped, 1u);
  ASSERT_TRUE(hole->waitCalls(MaxInFlight));
  rig.clock.Advance(exchangeTimeout);
  for (auto& w : waiting) EXPECT_EQ(ParseHeader(w.get())->Rcode(), RcodeServFail);
  EXPECT_EQ(rig.server->Stats().Failures, static_cast<uint64_t>(MaxInFlight));
  // Succeeds only if the timed-out queries gave back their places.
  rig.r->SetTunnel(answering({A("192.0.2.1")}));
  EXPECT_EQ(ParseHeader(rig.ask(query("next.test", TypeA)))->Rcode(), RcodeSuccess);
}

TEST(DNSServer, ACrashRespondsOnceWithNothing) {
  std::mutex mu;
  std::vector<std::string> crashes;
  // The handler can run on a loop's thread while the test's thread goes on, hence the mutex.
  safe::SetPanicHandler([&](std::string_view name, std::string_view, std::string_view) {
    std::lock_guard lock(mu);
    crashes.emplace_back(name);
  });
  ResolverOptions o;
  o.Decider.Decide = [](std::string_view) -> std::pair<Decision, bool> { throw std::runtime_error("decider bug"); };
  {
    // The inner scope closes the server before the handler is removed and before the locals it
    // refers to go away.
    ServerRig rig(std::move(o));
    EXPECT_TRUE(rig.ask(query("a.test", TypeA)).empty());
  }
  safe::SetPanicHandler(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(crashes, std::vector<std::string>{"dns query"});
}

TEST(DNSServer, StatisticsAreLoggedWhenTheyChange) {
  logx::CaptureLogger log;
  rt::Loops loops{1, 1};
  rt::FakeClock clock;
  Server s(ServerOptions{nullptr, nullptr, &log, loops.Next(), &clock});
  // Waits until the statistics timer is armed. A timer set after the clock had moved would count
  // from the later time and miss this interval.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(statsEvery);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(log.Count("dns server"), 0u) << "nothing changed";
  std::promise<void> done;
  ASSERT_TRUE(s.Query(query("localhost", TypeA), false, [&](auto) { done.set_value(); }));
  done.get_future().wait();
  clock.Advance(statsEvery);
  ASSERT_TRUE(clock.AwaitPending(1));
  // A second interval without new queries must add no record, so one record is expected after two
  // intervals.
  clock.Advance(statsEvery);
  ASSERT_TRUE(clock.AwaitPending(1));
  auto recs = log.Find("dns server");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "dns server");
  s.CloseBlocking();
  EXPECT_FALSE(s.Query(query("localhost", TypeA), false, [](auto) {}));
}

}  // namespace
}  // namespace vrx::dns
