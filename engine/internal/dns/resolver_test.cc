/*
 * Exercises the resolver stage by stage: planning a question, fetching through the answer cache,
 * looking up, classifying and journaling, and with them the datagram upstream that queries can be
 * sent through. Most resolver tests build a rig holding a resolver and a clock moved by hand,
 * attach scripted upstreams with SetTunnel or SetConfig, and then either run a coroutine to its
 * result or start it and collect a future. Time-dependent steps keep one order: start the work,
 * wait until its timers or upstream calls exist, and only then advance the clock, since a timer
 * armed after the advance would not fire. State captured by reference is declared before the
 * object that uses it, so it outlives that object.
 */
#include "engine/internal/dns/resolver.h"

#include <fmt/format.h>

#include "engine/internal/dns/packet.h"
#include "engine/internal/dns/resolvertest.h"
#include "engine/internal/outbound/dnsclient.h"

namespace vrx::dns {
namespace {

using namespace std::chrono_literals;
using namespace resolvertest;

constexpr uint16_t TypeMX = 15, TypeTXT = 16;

// Routes by the name's first label: "direct…", "block…", "need…" (the
// rules need the address: 192.0.2.0/24 goes direct), anything else through
// the node. The deciding rule is named after the route.
Decider labelDecider() {
  auto routeOf = [](std::string_view name) {
    if (name.starts_with("direct")) return RouteDirect;
    if (name.starts_with("block")) return RouteBlock;
    return RouteNone;  // read as the node
  };
  // The classifier lambda is captured by copy because the returned function objects outlive this
  // call.
  return {[=](std::string_view name) -> std::pair<Decision, bool> {
            Route r = routeOf(name);
            // A "need" name yields RouteNone together with true: the first decision stands for the
            // node, and the flag asks for a second decision once the address is known.
            return {{r, r == RouteNone ? "" : std::string(RouteText(r))}, name.starts_with("need")};
          },
          [](std::string_view, const Addr& a) -> Decision {
            if (a.is_v4() && (a.to_v4().to_uint() >> 8) == 0xC00002) return {RouteDirect, "by-address"};
            return {RouteNode, ""};
          }};
}

// DNS rules: "ads" blocks ads.test and secret.onion, "corp" sends corp.test
// and the single label "corpbox" to the corp server, "tunnel" sends
// "nodebox" to the node.
Config rulesConfig(UpstreamPtr corp) {
  Config c;
  // The order matters: Match below answers with positions in this list, so 0 is "ads", 1 is "corp"
  // and 2 is "tunnel".
  c.Rules = {{"ads", "", true}, {"corp", "corp", false}, {"tunnel", "node", false}};
  c.Match = [](std::string_view n) {
    if (n == "ads.test" || n == "secret.onion") return 0;
    if (n.ends_with("corp.test") || n == "corpbox") return 1;
    if (n == "nodebox") return 2;
    if (n == "outside.test") return 7;  // beyond the rules: none
    return -1;
  };
  // The same upstream object serves under two names, and "empty" shows that a configured server
  // may have no upstream at all. Planning deals in server names, so the table below can still tell
  // "corp" from "network".
  c.Servers = {{"corp", corp}, {"network", corp}, {"empty", nullptr}};
  return c;
}

// Plans each question of the table against one resolver and compares the whole plan, so a case
// fixes what is left empty as well as what is set.
TEST(ResolverPlan, RoutingTable) {
  bool ipv6 = true;
  ResolverOptions o;
  o.Decider = labelDecider();
  // Captured by reference, so that each case can switch IPv6 on or off without building a new
  // resolver.
  o.IPv6 = [&] { return ipv6; };
  Rig rig(std::move(o));
  auto table = std::make_shared<Table>(faketable::engineOptions());
  rig.r->setTable(table);
  // Hands out a fake address first, so that the table has an entry for its reverse name to be
  // found by.
  auto fake = table->Fake("named.test");
  ASSERT_TRUE(fake);
  // The classification of "need…" names asks the node.
  rig.r->SetTunnel(answering({A("192.0.2.7"), A("2001:db8::7")}));
  // Both upstreams have to be in place before the cases run: the "need" case really asks the node
  // while it is being planned.
  rig.r->SetConfig(rulesConfig(answering({A("198.51.100.1")})));

  using K = Resolver::kind;
  struct Case {
    std::string name;
    uint16_t qtype;
    K kind;
    std::string server, rule;
    Route route;
    const char* routeRule = "";
    bool ipv6 = true;
  };
  const std::string fakePTR = [&] {
    auto b = fake->V4.to_bytes();
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }();
  // Read each row as a question followed by its expected plan. An empty server goes with the kinds
  // that are answered without asking anyone, and RouteNone marks the reverse names for which no
  // route was decided.
  const Case cases[] = {
      {"plain.test", TypeA, K::kindForward, "node", "", RouteNode},
      {"plain.test", TypeMX, K::kindForward, "node", "", RouteNode},
      {"plain.test", TypeAAAA, K::kindNoData, "", "", RouteNode},
      {"plain.test", TypeHTTPS, K::kindNoData, "", "", RouteNode},
      {"direct.test", TypeA, K::kindForward, "network", "", RouteDirect, "direct"},
      {"direct.test", TypeAAAA, K::kindForward, "network", "", RouteDirect, "direct"},
      {"direct.test", TypeAAAA, K::kindNoData, "", "", RouteDirect, "direct", false},
      {"block.test", TypeA, K::kindFake, "", "", RouteBlock, "block"},
      {"block.test", TypeAAAA, K::kindFake, "", "", RouteBlock, "block"},
      {"block.test", TypeSVCB, K::kindNoData, "", "", RouteBlock, "block"},
      {"block.test", TypeMX, K::kindRefused, "", "", RouteBlock, "block"},
      // A blocking rule comes before everything the name is.
      {"ads.test", TypeA, K::kindZero, "", "ads", RouteNode},
      {"ads.test", TypeMX, K::kindNoData, "", "ads", RouteNode},
      {"secret.onion", TypeAAAA, K::kindZero, "", "ads", RouteNode},
      {"other.onion", TypeA, K::kindNXDomain, "", "", RouteNode},
      {"invalid", TypeA, K::kindNXDomain, "", "", RouteNode},
      {"localhost", TypeA, K::kindLoopback, "", "", RouteNode},
      {"a.b.localhost", TypeTXT, K::kindLoopback, "", "", RouteNode},
      // Single labels go to the network's servers, or to a rule's server
      // other than the node's.
      {"printer", TypeA, K::kindForward, "network", "", RouteNode},
      {"printer", TypeAAAA, K::kindForward, "network", "", RouteNode},
      {"corpbox", TypeA, K::kindForward, "corp", "corp", RouteNode},
      {"nodebox", TypeA, K::kindForward, "network", "", RouteNode},
      // A rule's server decides where, the route whether.
      {"www.corp.test", TypeA, K::kindForward, "corp", "corp", RouteNode},
      {"www.corp.test", TypeAAAA, K::kindNoData, "", "corp", RouteNode},
      {"direct.corp.test", TypeAAAA, K::kindForward, "corp", "corp", RouteDirect, "direct"},
      {"block.corp.test", TypeA, K::kindFake, "", "corp", RouteBlock, "block"},
      {"outside.test", TypeA, K::kindForward, "node", "", RouteNode},
      // Reverse names: the fake pool from the table, private addresses to
      // the network without a route, others as any name.
      {fakePTR, TypePTR, K::kindPTR, "", "", RouteNone},
      {"3.2.1.10.in-addr.arpa", TypePTR, K::kindForward, "network", "", RouteNone},
      {"4.4.8.8.in-addr.arpa", TypePTR, K::kindForward, "node", "", RouteNode},
      {"3.2.1.10.in-addr.arpa", TypeA, K::kindForward, "node", "", RouteNode},
      // The route decided by the first address.
      {"need.test", TypeA, K::kindForward, "network", "", RouteDirect, "by-address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + TypeName(c.qtype));
    // Must be set before planning, which reads it through the IPv6 option.
    ipv6 = c.ipv6;
    auto p = rig.plan(c.name, c.qtype);
    EXPECT_EQ(p.k, c.kind);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.rule, c.rule);
    EXPECT_EQ(p.route, c.route);
    EXPECT_EQ(p.routeRule, c.routeRule);
    // Only a blocking DNS rule sets this flag. block.test has RouteBlock and still expects false,
    // because there the routing policy blocks and the answer is a fake address.
    EXPECT_EQ(p.blocked, c.rule == "ads");
    if (c.name == "need.test") {
      EXPECT_EQ(p.classified, A("192.0.2.7"));
    } else {
      EXPECT_FALSE(p.classified);
    }
    if (c.kind == K::kindPTR) EXPECT_EQ(p.ptr, Addr(fake->V4));
  }
}

// Follows the two steps of choosing a server: the default is either a fixed server or "route", and
// "route" picks one of two servers by the name's route.
TEST(ResolverPlan, DefaultsAndServerChoice) {
  Decision said{RouteDirect, "r"};
  ResolverOptions o;
  // Reads the decision by reference, so changing it below changes the next plan. DecideAddr can
  // stay unset because the flag returned here is false.
  o.Decider.Decide = [&](std::string_view) { return std::pair{said, false}; };
  Rig rig(std::move(o));
  EXPECT_EQ(rig.plan("a.test", TypeA).server, "network");
  said.Route = RouteNode;
  EXPECT_EQ(rig.plan("a.test", TypeA).server, "node");

  Config c;
  c.Default = "route";
  // Neither name is among the configured servers, yet plans carry them: planning does not check
  // that a server exists, and a missing one shows up only when fetching.
  c.RouteDirect = "mine";
  c.RouteNode = "theirs";
  rig.r->SetConfig(c);
  EXPECT_EQ(rig.plan("a.test", TypeA).server, "theirs");
  said.Route = RouteDirect;
  EXPECT_EQ(rig.plan("a.test", TypeA).server, "mine");
  // The decision is still RouteDirect here, so getting "fixed" instead of "mine" shows that a
  // fixed default overrides the route.
  c.Default = "fixed";
  rig.r->SetConfig(c);
  EXPECT_EQ(rig.plan("a.test", TypeA).server, "fixed");
  // Without a decider every name goes through the node.
  Rig plain;
  auto p = plain.plan("a.test", TypeA);
  EXPECT_EQ(p.route, RouteNode);
  EXPECT_EQ(p.server, "node");
}

TEST(ResolverPlan, ClassificationPastItsWaitLeavesTheFirstDecision) {
  ResolverOptions o;
  o.Decider = labelDecider();
  Rig rig(std::move(o));
  auto hole = std::make_shared<FakeUpstream>();  // never answers
  rig.r->SetTunnel(hole);
  // Started rather than run, because the plan cannot finish until the clock moves.
  auto p = rig.start(rig.r->plan({}, "need.test", TypeA));
  // The plan's 2 s wait and the exchange's 4 s deadline.
  ASSERT_TRUE(rig.clock.AwaitPending(2));
  // Two seconds end the plan's wait but not the exchange, whose deadline is at four. The plan then
  // keeps its first decision, RouteNone read as the node, with no classified address.
  rig.clock.Advance(classWait);
  auto got = p.get();
  EXPECT_FALSE(got.classified);
  EXPECT_EQ(got.route, RouteNode);
  EXPECT_EQ(got.server, "node");
  // The classification outlives the plan that started it. This takes the clock to six seconds,
  // past the exchange's deadline, so that it can end.
  rig.clock.Advance(exchangeTimeout);
}

// Generations: a cached answer lives as long as its server's upstream.
TEST(ResolverConfig, CachedAnswersFollowTheirUpstream) {
  auto network = answering({A("192.0.2.1")});
  ResolverOptions o;
  o.Network = network;
  Rig rig(std::move(o));
  auto a = answering({A("192.0.2.2")});
  auto b = answering({A("192.0.2.3")});
  Config c;
  c.Servers = {{"a", a}};
  rig.r->SetConfig(c);
  // Asks as well as reports: a call that returns false has gone to the upstream and normally
  // leaves an answer for the next call, so the order of the calls below matters.
  auto cachedFrom = [&](const std::string& server) { return rig.fetch(server, "x.test", TypeA).cached; };
  EXPECT_FALSE(cachedFrom("a"));
  EXPECT_FALSE(cachedFrom("network"));
  EXPECT_TRUE(cachedFrom("a"));

  // An upstream is recognised by its object, so setting an equal configuration again keeps the
  // generation and the answers cached under it.
  rig.r->SetConfig(c);  // the same upstream object
  EXPECT_TRUE(cachedFrom("a"));
  // The same server name with another object is a new generation. The answer from the old one no
  // longer counts, and the new upstream is asked once.
  c.Servers = {{"a", b}};
  rig.r->SetConfig(c);
  EXPECT_FALSE(cachedFrom("a"));
  EXPECT_EQ(b->calls, 1);
  // Removing a server also drops its answers from the cache instead of leaving them to expire.
  c.Servers.clear();
  rig.r->SetConfig(c);
  EXPECT_EQ(rig.r->cache().size(), 1u);  // only the network's answer stays
  EXPECT_TRUE(cachedFrom("network"));
  // The network upstream was asked once in the whole test, so its answer survived three
  // configuration changes.
  EXPECT_EQ(network->calls, 1);
  auto f = rig.fetch("a", "x.test", TypeA);
  EXPECT_TRUE(errs::Is(f.err, ErrNoUpstream));
  // Tells a query that reached no server from one that was sent and failed.
  EXPECT_FALSE(f.asked);
}

// The tunnel's generation changes when a different upstream object arrives, not when the tunnel
// merely goes away, so a reconnect with the same object keeps its answers.
TEST(ResolverConfig, TunnelGenerations) {
  Rig rig;
  auto t1 = answering({A("192.0.2.1")});
  auto t2 = answering({A("192.0.2.2")});
  auto fromCache = [&] { return rig.fetch("node", "x.test", TypeA).cached; };
  auto f = rig.fetch("node", "x.test", TypeA);
  EXPECT_TRUE(errs::Is(f.err, ErrNoUpstream));
  EXPECT_FALSE(f.asked);

  rig.r->SetTunnel(t1);
  EXPECT_FALSE(fromCache());
  EXPECT_TRUE(fromCache());
  rig.r->SetTunnel(t1);
  EXPECT_TRUE(fromCache());
  // While there is no tunnel the last one is remembered, and setting that same object again is not
  // taken for a change.
  rig.r->SetTunnel(nullptr);
  rig.r->SetTunnel(t1);  // back after a gap: still the same generation
  EXPECT_TRUE(fromCache());
  rig.r->SetTunnel(t2);
  EXPECT_FALSE(fromCache());
  EXPECT_EQ(t2->calls, 1);
}

// The answer cache on its own: lifetime, stale window, eviction order.
TEST(AnswerCache, LeastRecentlyUsedGoesFirst) {
  answerCache c;
  rt::TimePoint now{};
  // One message serves for every entry. The cache reads its lifetime but does not parse its bytes,
  // so they can stay empty.
  auto m = std::make_shared<storedMsg>();
  m->u.ttl = 60s;
  // Fills the cache exactly to its limit. Nothing is evicted yet, and entry 0 is the oldest.
  for (int i = 0; i < cacheMax; ++i) c.put(cacheKey("s", faketable::nth(i), TypeA), "s", 2, m, now);
  // Reading moves entry 0 to the front, which leaves entry 1 as the oldest. The put that follows
  // goes one over the limit and must therefore evict entry 1, not entry 0.
  EXPECT_TRUE(c.get(cacheKey("s", faketable::nth(0), TypeA), 2, now).fresh);  // now the newest
  c.put(cacheKey("s", "new.test", TypeA), "s", 2, m, now);
  EXPECT_EQ(c.size(), static_cast<size_t>(cacheMax));
  EXPECT_TRUE(c.get(cacheKey("s", faketable::nth(0), TypeA), 2, now).usable);
  EXPECT_FALSE(c.get(cacheKey("s", faketable::nth(1), TypeA), 2, now).usable);
  EXPECT_TRUE(c.get(cacheKey("s", faketable::nth(2), TypeA), 2, now).usable);

  auto k = cacheKey("s", faketable::nth(3), TypeA);
  // With a 60 s lifetime an answer is fresh through second 59 and stale from second 60. It stays
  // usable for the stale hour, through second 3659, and is gone at 3660: both ends are exclusive.
  auto at = c.get(k, 2, now + 59s);
  EXPECT_TRUE(at.fresh);
  at = c.get(k, 2, now + 60s);
  EXPECT_FALSE(at.fresh);
  EXPECT_TRUE(at.usable);
  EXPECT_TRUE(c.get(k, 2, now + 60s + staleFor - 1s).usable);
  EXPECT_FALSE(c.get(k, 2, now + 60s + staleFor).usable);
  // The key matches and the entry is young, but it was stored under generation 2, so a reader of
  // generation 3 must not get it.
  EXPECT_FALSE(c.get(cacheKey("s", faketable::nth(4), TypeA), 3, now).usable) << "another generation";
}

// What fetch stores, serves and reports, on an upstream scripted per name.
TEST(ResolverFetch, StoresOnlyWhatMayBeStored) {
  Rig rig;
  // The name picks the behaviour. The lambda gets both the parsed question and the raw query,
  // since an answer has to be built from the query to match it.
  auto up = std::make_shared<FakeUpstream>([](const Query& q, std::span<const uint8_t> query)
                                               -> std::optional<Result<Bytes>> {
    if (q.Name == "servfail.test") return Result<Bytes>(answerTo(query, RcodeServFail, 0, {}));
    if (q.Name == "zero.test") return Result<Bytes>(answerTo(query, 0, 0, {A("192.0.2.1")}));
    // Two days, twice what the resolver keeps: the lifetime is cut to one day, 86400 s, as checked
    // below.
    if (q.Name == "long.test") return Result<Bytes>(answerTo(query, 0, 172800, {A("192.0.2.1")}));
    if (q.Name == "other.test") {
      Bytes a = answerTo(query, 0, 60, {A("192.0.2.1")});
      // Flips the high byte of the id, so the answer is well formed but belongs to no query that
      // was sent.
      a[0] ^= 0xFF;  // another query's id
      return Result<Bytes>(a);
    }
    if (q.Name == "crash.test") throw std::runtime_error("upstream bug");
    if (q.Name == "nxsoa.test") {
      // A negative answer takes its lifetime from the SOA record in the authority section. The
      // record's TTL is 900 and the SOA data says 300, and the smaller one counts. nx.test has no
      // SOA, hence no lifetime, and is not stored.
      Msg m(q.ID, flagQR | flagRD | RcodeNXDomain, q.Name.c_str(), q.Type, 0);
      m.rr("test", TypeSOA, 900, testmsg::soaData("ns.test", "admin.test", 300)).counts(0, 1, 0);
      return Result<Bytes>(m.b);
    }
    if (q.Name == "nx.test") return Result<Bytes>(answerTo(query, RcodeNXDomain, 0, {}));
    Bytes a = answerTo(query, 0, 300, {A("192.0.2.1")});
    // The third byte holds the upper half of the flags, so the flag is shifted down by 8 before it
    // is set. A truncated answer is incomplete and must not be cached.
    if (q.Name == "tc.test") a[2] |= flagTC >> 8;
    return Result<Bytes>(a);
  });
  rig.r->SetTunnel(up);
  // The first fetch gives the cache its chance to store, and the second tells whether it did.
  auto stored = [&](const std::string& name) {
    rig.fetch("node", name, TypeA);
    return rig.fetch("node", name, TypeA).cached;
  };
  EXPECT_FALSE(stored("zero.test"));
  EXPECT_FALSE(stored("tc.test"));
  EXPECT_FALSE(stored("nx.test"));
  EXPECT_TRUE(stored("nxsoa.test"));
  EXPECT_EQ(rig.fetch("node", "nxsoa.test", TypeA).u().ttl, 300s);
  EXPECT_EQ(rig.fetch("node", "long.test", TypeA).u().ttl, 86400s);

  auto f = rig.fetch("node", "servfail.test", TypeA);
  EXPECT_TRUE(errs::Is(f.err, ErrServerFailed));
  EXPECT_EQ(f.err.Message(), "dns: the server answered with an error: rcode 2");
  // The server was reached and its error code is kept in the message, so this counts as asked even
  // though no answer can be used.
  EXPECT_TRUE(f.asked);
  EXPECT_FALSE(stored("servfail.test"));

  f = rig.fetch("node", "other.test", TypeA);
  EXPECT_TRUE(errs::Is(f.err, ErrMalformed) || errs::Is(f.err, ErrMismatch)) << f.err.Message();

  // The counter does not belong to this resolver, so the test compares it with its value from
  // before the crash. The exception must arrive as an error of the fetch, counted once, and not
  // escape into the caller's task.
  uint64_t panics = safe::Panics();
  f = rig.fetch("node", "crash.test", TypeA);
  EXPECT_TRUE(errs::Is(f.err, ErrPanicked));
  EXPECT_TRUE(f.asked);
  EXPECT_EQ(safe::Panics(), panics + 1);
}

// The datagram upstream: ids, the choice among answers, and its limits.
struct Sent {
  PacketUpstream::Endpoint to;
  // A copy, because the send function gets only a span, which does not own the bytes.
  Bytes packet;
};

TEST(PacketUpstream, ErrorAnswersWaitForEveryServer) {
  rt::Loops loops{1, 1};
  // The second server is given as an IPv4-mapped IPv6 address. It is sent to as plain IPv4, and
  // answers from either form are accepted as its own.
  PacketUpstream::Endpoint s1{A("192.0.2.1"), 53}, s2{A("::ffff:192.0.2.2"), 5353};
  std::mutex mu;
  std::vector<Sent> sent;
  // Atomic because the test thread changes it while the send function may run on a loop's thread.
  std::atomic<bool> accept = true;
  auto up = std::make_shared<PacketUpstream>(std::vector{s1, s2}, [&](const auto& to, std::span<const uint8_t> p) {
    std::lock_guard lock(mu);
    sent.push_back({to, Bytes(p.begin(), p.end())});
    return accept.load();
  });
  // Waits up to about two seconds for n datagrams in total and returns the last two of them, one
  // per server. Here n is a running total: 2 for the first exchange and 4 for the second.
  auto waitSent = [&](size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (sent.size() >= n) return std::vector<Sent>(sent.begin() + (n - 2), sent.begin() + n);
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "not sent";
    return std::vector<Sent>{};
  };
  Bytes query;
  ASSERT_TRUE(NewQuery(query, 0x1234, "a.test", TypeA, EDNSSize));
  PacketUpstream::Endpoint v4s2{A("192.0.2.2"), 5353};

  // REFUSED from the first server is held back for the second's NOERROR.
  auto ex = asio::co_spawn(loops.Next(), up->Exchange({}, query), asio::use_future);
  auto out = waitSent(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, s1);
  EXPECT_EQ(out[1].to, v4s2);
  // Read from the wire, where the upstream uses an id of its own. The caller's 0x1234 must be put
  // back into the answer.
  uint16_t id = be16(out[0].packet, 0);
  EXPECT_EQ(out[1].packet, out[0].packet);
  up->Deliver({A("192.0.2.3"), 53}, answerTo(out[0].packet, 0, 60, {A("198.51.100.9")}));  // not a server
  up->Deliver({A("192.0.2.1"), 5353}, answerTo(out[0].packet, 0, 60, {A("198.51.100.9")}));  // wrong port
  up->Deliver(s1, answerTo(out[0].packet, RcodeRefused, 0, {}));
  up->Deliver({A("::ffff:192.0.2.2"), 5353}, answerTo(out[0].packet, 0, 60, {A("192.0.2.10")}));
  auto got = ex.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(be16(*got, 0), 0x1234) << "the caller's id, not " << id;
  EXPECT_EQ(ParseAnswer(*got)->Addrs, std::vector{A("192.0.2.10")});

  // Every server failing: the first failure is the answer.
  ex = asio::co_spawn(loops.Next(), up->Exchange({}, query), asio::use_future);
  out = waitSent(4);
  // First means first to arrive, not first in the list: the second server's SERVFAIL comes before
  // the first server's REFUSED and is returned. It is a result, not an error, because reading the
  // code is the caller's task.
  up->Deliver(v4s2, answerTo(out[0].packet, RcodeServFail, 0, {}));
  up->Deliver(s1, answerTo(out[0].packet, RcodeRefused, 0, {}));
  got = ex.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(ParseHeader(*got)->Rcode(), RcodeServFail);
  EXPECT_EQ(up->pending(), 0u);

  // When every send fails there is nothing to wait for, so the exchange ends with an error at once
  // instead of at its deadline.
  accept = false;
  got = asio::co_spawn(loops.Next(), up->Exchange({}, query), asio::use_future).get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), ErrUnreachable));
  EXPECT_EQ(got.error().Message(), "dns: no server could be sent the query: 2 servers");
}

// A query whose datagrams were lost goes out again, 1 s and then 2 s
// later; a server answering both copies with an error counts once.
TEST(PacketUpstream, UnansweredQueriesGoAgain) {
  rt::Loops loops{1, 1};
  rt::FakeClock clock;
  PacketUpstream::Endpoint s1{A("192.0.2.1"), 53}, s2{A("192.0.2.2"), 53};
  std::mutex mu;
  std::vector<Sent> sent;
  auto up = std::make_shared<PacketUpstream>(
      std::vector{s1, s2},
      [&](const auto& to, std::span<const uint8_t> p) {
        std::lock_guard lock(mu);
        sent.push_back({to, Bytes(p.begin(), p.end())});
        return true;
      },
      clock);
  auto sentNow = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  Bytes query;
  ASSERT_TRUE(NewQuery(query, 0x1234, "a.test", TypeA, EDNSSize));
  auto ex = asio::co_spawn(loops.Next(), up->Exchange({}, query), asio::use_future);
  // The deadline's timer and the wait for an answer.
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(sentNow(), 2u);
  // One millisecond short of the first resend nothing more may be sent. The next millisecond
  // brings the total from 2 to 4.
  clock.Advance(resendAfter - 1ms);
  EXPECT_EQ(sentNow(), 2u);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(sentNow(), 4u);
  // The second wait is twice the first, and one more round to both servers makes 6 datagrams.
  clock.Advance(2 * resendAfter);
  ASSERT_TRUE(clock.AwaitPending(2));
  ASSERT_EQ(sentNow(), 6u);
  Bytes packet;
  {
    std::lock_guard lock(mu);
    // Copies are byte for byte the same, id included, so an answer to any copy fits the exchange.
    for (auto& s : sent) EXPECT_EQ(s.packet, sent[0].packet);
    packet = sent[0].packet;
  }
  // Two errors from one server must not be taken for one error from each of two servers, which
  // would end the exchange with REFUSED.
  up->Deliver(s1, answerTo(packet, RcodeRefused, 0, {}));
  up->Deliver(s1, answerTo(packet, RcodeRefused, 0, {}));
  // Waits in real time, since nothing on the fake clock is due: the exchange has to be still open.
  EXPECT_EQ(ex.wait_for(20ms), std::future_status::timeout) << "the second server has not answered";
  up->Deliver(s2, answerTo(packet, 0, 60, {A("192.0.2.10")}));
  auto got = ex.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ParseAnswer(*got)->Addrs, std::vector{A("192.0.2.10")});
  EXPECT_EQ(up->pending(), 0u);

  // Never answered: the exchange ends at its deadline, its resends with it.
  ex = asio::co_spawn(loops.Next(), up->Exchange({}, query), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(2));
  // One jump to the deadline also passes every resend time. The exchange must end with the
  // deadline's error and take its pending entry and timers with it.
  clock.Advance(defaultTimeout);
  got = ex.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), rt::ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(up->pending(), 0u);
  EXPECT_EQ(clock.Pending(), 0u) << "no timer left behind";
}

TEST(PacketUpstream, The513thExchangeIsBusy) {
  rt::Loops loops{1, 1};
  auto up = std::make_shared<PacketUpstream>(std::vector<PacketUpstream::Endpoint>{{A("192.0.2.1"), 53}},
                                             [](const auto&, std::span<const uint8_t>) { return true; });
  Bytes query;
  ASSERT_TRUE(NewQuery(query, 7, "a.test", TypeA, EDNSSize));
  // All exchanges share this context, so a single cancel can release them, which the silent server
  // would not.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::vector<std::future<Result<Bytes>>> waiting;
  for (size_t i = 0; i < pendingMax; ++i) {
    waiting.push_back(asio::co_spawn(loops.Next(), up->Exchange(ctx, query), asio::use_future));
  }
  // Every slot has to be taken before the next exchange starts. Otherwise that one could get a
  // free slot and wait instead of failing.
  for (int i = 0; i < 2000 && up->pending() < pendingMax; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(up->pending(), pendingMax);
  auto busy = asio::co_spawn(loops.Next(), up->Exchange(ctx, query), asio::use_future).get();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errs::Is(busy.error(), ErrBusy));
  // Each waiter must end with the cancellation error and give its slot back, leaving none pending.
  cancel();
  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_TRUE(!r && errs::Is(r.error(), rt::ErrCanceled));
  }
  EXPECT_EQ(up->pending(), 0u);
}

// Lookups: both address types, one of them lost.
TEST(ResolverLookup, BothTypes) {
  ResolverOptions o;
  auto network = std::make_shared<FakeUpstream>([](const Query& q, std::span<const uint8_t> query)
                                                    -> std::optional<Result<Bytes>> {
    if (q.Name == "v4only.test" && q.Type == TypeAAAA) return std::nullopt;  // a black hole
    if (q.Name == "gone.test") return Result<Bytes>(answerTo(query, RcodeNXDomain, 0, {}));
    if (q.Name == "none.test") return Result<Bytes>(answerTo(query, 0, 0, {}));
    // Sent for both question types alike, IPv6 first and with an unspecified address. The lookups
    // below must keep the addresses of the asked type, put IPv4 first and drop 0.0.0.0.
    return Result<Bytes>(answerTo(query, 0, 120, {A("2001:db8::1"), A("192.0.2.1"), A("0.0.0.0")}));
  });
  o.Network = network;
  Rig rig(std::move(o));
  Config c;
  c.Rules = {{"ads", "", true}};
  c.Match = [](std::string_view n) { return n == "ads.test" ? 0 : -1; };
  rig.r->SetConfig(c);

  auto v4only = rig.start(rig.r->Lookup({}, "ip", "V4only.Test."));
  // Both types must have been asked before the clock moves, or the AAAA query would get its
  // deadline after the jump and hang.
  ASSERT_TRUE(network->waitCalls(2));
  rig.clock.Advance(exchangeTimeout);
  auto got = v4only.get();
  ASSERT_TRUE(got) << got.error().Message();
  // One type timing out does not fail the lookup: what the other type brought is returned.
  EXPECT_EQ(*got, std::vector{A("192.0.2.1")});

  got = rig.run(rig.r->Lookup({}, "ip", "both.test"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector{A("192.0.2.1"), A("2001:db8::1")}));

  struct Case {
    const char* network;
    const char* host;
    const char* err;
    bool notFound;
    Outcome journaled;  // OutcomeNone: nothing journaled
  };
  // Rows with OutcomeNone are settled from the arguments alone, an address literal, an unknown
  // network or an invalid name, and leave no journal entry. Only the unknown network is not
  // reported as not found, since it says nothing about the name.
  const Case cases[] = {
      {"ip", "gone.test", "lookup gone.test: no such host", true, OutcomeNXDomain},
      {"ip", "none.test", "lookup none.test: no such host", true, OutcomeEmpty},
      {"ip4", "ads.test", "lookup ads.test: blocked by a DNS rule", true, OutcomeBlocked},
      {"ip", "x.onion", "lookup x.onion: no such host", true, OutcomeNXDomain},
      {"ip6", "10.0.0.1", "lookup 10.0.0.1: no suitable address", true, OutcomeNone},
      {"tcp", "a.test", "lookup a.test: unknown network tcp", false, OutcomeNone},
      {"ip", "", "lookup : dns: invalid name", true, OutcomeNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The journal keeps entries from earlier cases, so a case that journals nothing is recognised
    // by an unchanged total.
    uint64_t before = rig.r->Journal("", 1).Total;
    auto r = rig.run(rig.r->Lookup({}, c.network, c.host));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    auto* e = errs::As<outbound::DNSError>(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->IsNotFound, c.notFound);
    auto j = rig.r->Journal("", 1);
    if (c.journaled == OutcomeNone) {
      EXPECT_EQ(j.Total, before);
    } else {
      ASSERT_EQ(j.Entries.size(), 1u);
      EXPECT_EQ(j.Entries[0].Name, c.host);
      EXPECT_EQ(j.Entries[0].Answer, c.journaled);
    }
  }
  // A mapped literal is unwrapped to IPv4 before its type is compared with the network asked for.
  got = rig.run(rig.r->Lookup({}, "ip4", "::ffff:10.0.0.1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector{A("10.0.0.1")});
  got = rig.run(rig.r->Lookup({}, "ip", "a.localhost"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector{A("127.0.0.1"), A("::1")}));

  // The filter ignores case, and a limit of 0 returns all matches. A lookup of two types leaves
  // one entry, filed under A, with no error even though AAAA was lost.
  auto j = rig.r->Journal("V4ONLY", 0);
  ASSERT_EQ(j.Entries.size(), 1u);
  EXPECT_EQ(j.Entries[0].Name, "v4only.test");
  EXPECT_EQ(j.Entries[0].Type, TypeA);
  EXPECT_EQ(j.Entries[0].Source, SourceEngine);
  EXPECT_EQ(j.Entries[0].Server, "network");
  EXPECT_EQ(j.Entries[0].Answer, OutcomeReal);
  EXPECT_EQ(j.Entries[0].TTL, 120u);
  EXPECT_TRUE(j.Entries[0].Err.empty());

  // The lost type alone: a temporary time-out.
  int calls = network->calls;
  auto lost = rig.start(rig.r->Lookup({}, "ip6", "v4only.test"));
  ASSERT_TRUE(network->waitCalls(calls + 1));
  rig.clock.Advance(exchangeTimeout);
  got = lost.get();
  ASSERT_FALSE(got);
  auto* e = errs::As<outbound::DNSError>(got.error());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsTimeout && e->IsTemporary && !e->IsNotFound);
  EXPECT_TRUE(errs::Is(got.error(), rt::ErrDeadlineExceeded));
  EXPECT_EQ(rig.r->Journal("v4only", 1).Entries[0].Answer, OutcomeFailed);
}

TEST(ResolverClassify, OneClassificationPerNameAndItsLimits) {
  std::atomic<bool> hold{true};
  auto node = std::make_shared<FakeUpstream>([&](const Query& q, std::span<const uint8_t> query)
                                                 -> std::optional<Result<Bytes>> {
    // While held, names get no answer, except free.test: it would be answered if asked, so its
    // absence later shows that it was not asked.
    if (hold && q.Name != "free.test") return std::nullopt;
    if (q.Name == "six.test") return Result<Bytes>(answerTo(query, 0, 20, {A("2001:db8::6")}));
    return Result<Bytes>(answerTo(query, 0, q.Name == "long.test" ? 7200 : 20, {A("192.0.2.1")}));
  });
  Rig rig;
  rig.r->SetTunnel(node);

  // Two waiters, one classification.
  auto first = rig.start(rig.r->Classify({}, "held.test"));
  auto second = rig.start(rig.r->Classify({}, "HELD.test."));
  ASSERT_TRUE(node->waitCalls(1));
  // 63 more run: the 65th is not started.
  for (int i = 1; i < classRunning; ++i) EXPECT_FALSE(rig.r->Classified(faketable::nth(i)));
  ASSERT_TRUE(node->waitCalls(classRunning));
  // At the limit a new name is turned away rather than queued, so the upstream's count stays at
  // 64.
  EXPECT_FALSE(rig.r->Classified("over.test"));
  EXPECT_FALSE(rig.r->Classified("free.test"));
  EXPECT_EQ(node->calls, classRunning);

  hold = false;
  // The upstream is released before the clock moves, so only the queries already swallowed can
  // fail.
  rig.clock.Advance(exchangeTimeout);  // the held ones fail and are remembered for 5 s
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // The failure is still remembered here, so this call asks nothing and the count does not rise.
  EXPECT_FALSE(rig.r->Classified("held.test"));
  EXPECT_EQ(node->calls, classRunning);
  rig.clock.Advance(classFailed);

  EXPECT_EQ(rig.run(rig.r->Classify({}, "held.test")), A("192.0.2.1"));
  // The upstream offers only an IPv6 address, so the classification settles on that, and its
  // single journal entry has type AAAA.
  EXPECT_EQ(rig.run(rig.r->Classify({}, "six.test")), A("2001:db8::6"));
  auto j = rig.r->Journal("six.test", 0);
  ASSERT_EQ(j.Entries.size(), 1u);
  EXPECT_EQ(j.Entries[0].Type, TypeAAAA);
  EXPECT_EQ(j.Entries[0].Classified, A("2001:db8::6"));
  EXPECT_EQ(j.Entries[0].Source, SourceEngine);
  EXPECT_EQ(rig.run(rig.r->Classify({}, "long.test")), A("192.0.2.1"));
  // The clock stands at 59 s after the classifications. TTL 20 is raised to 60 s, so the address
  // is there now and gone one second later.
  rig.clock.Advance(classMin - 1s);
  EXPECT_EQ(rig.r->Classified("held.test"), A("192.0.2.1"));  // TTL 20 kept for 60 s
  rig.clock.Advance(1s);
  EXPECT_FALSE(rig.r->Classified("held.test"));
  // 3600 - 60 - 1 = 3539 s more, on top of the 60 s passed, makes 3599: the last second of the
  // hour that a TTL of 7200 is cut to.
  rig.clock.Advance(classMaxKept - classMin - 1s);
  EXPECT_EQ(rig.r->Classified("long.test"), A("192.0.2.1"));  // TTL 7200 kept for an hour
  rig.clock.Advance(1s);
  EXPECT_FALSE(rig.r->Classified("long.test"));
}

TEST(ResolverClassify, EvictionSkipsRunningEntries) {
  std::atomic<bool> hold{true};
  auto node = std::make_shared<FakeUpstream>([&](const Query& q, std::span<const uint8_t> query)
                                                 -> std::optional<Result<Bytes>> {
    if (hold && q.Name.starts_with("run")) return std::nullopt;
    return Result<Bytes>(answerTo(query, 0, 300, {A("192.0.2.1")}));
  });
  // A small table: the eviction is the same at any size.
  constexpr int kept = 16;
  ResolverOptions o;
  o.ClassMax = kept;
  Rig rig(std::move(o));
  rig.r->SetTunnel(node);
  auto running = rig.start(rig.r->Classify({}, "run.test"));  // the oldest entry, running throughout
  ASSERT_TRUE(node->waitCalls(1));
  // The resolver is passed as a parameter, which is copied into the coroutine's frame, so it does
  // not depend on the lambda object staying alive.
  auto fill = [](Resolver* r) -> asio::awaitable<int> {
    int found = 0;
    for (int i = 0; i < kept; ++i) found += (co_await r->Classify({}, faketable::nth(i))).has_value();
    co_return found;
  };
  // Sixteen names join run.test, making 17 for a table of 16. The oldest is run.test, but a
  // running entry has waiters and is passed over, so the next oldest, name 0, goes.
  EXPECT_EQ(rig.run(fill(rig.r.get())), kept);
  // Filed: run.test and the finished entries, one more than the table
  // holds; the least recently used finished one went. (Classified answers
  // at once only from a filed entry.)
  EXPECT_TRUE(rig.r->Classified(faketable::nth(1)));
  // Checked after name 1, because asking for a name that is not filed starts a new classification,
  // which could push out another entry.
  EXPECT_FALSE(rig.r->Classified(faketable::nth(0)));
  EXPECT_FALSE(rig.r->Classified("run.test"));
  EXPECT_EQ(node->calls, kept + 1) << "run.test still running, not started again";
  // Lets the held query reach its deadline, so the first waiter gets its empty result.
  rig.clock.Advance(exchangeTimeout);
  EXPECT_FALSE(running.get());
}

TEST(ResolverJournal, RingPruningAndCut) {
  Rig rig;
  // One entry more than the ring holds: the first is overwritten, leaving ids 2 to 1001. The total
  // counts what is kept, not what was ever recorded.
  for (int i = 1; i <= journalMax + 1; ++i) {
    Entry e;
    e.Name = i % 2 ? "odd" + std::to_string(i) + ".test" : "even.test";
    rig.r->record(std::move(e));
  }
  auto v = rig.r->Journal("", 0);
  EXPECT_EQ(v.Total, journalMax);
  EXPECT_EQ(v.Entries.front().ID, static_cast<uint64_t>(journalMax + 1));
  EXPECT_EQ(v.Entries.back().ID, 2u);
  // The limit applies after the filter, newest first: 1001, 999, 997, 995, 993.
  v = rig.r->Journal("ODD", 5);
  ASSERT_EQ(v.Entries.size(), 5u);
  EXPECT_EQ(v.Entries[0].Name, "odd1001.test");
  EXPECT_EQ(v.Entries[4].Name, "odd993.test");

  rig.clock.Advance(journalAge);
  Entry late;
  late.Name = "late.test";
  late.Addrs = std::vector<Addr>(10, A("192.0.2.1"));
  // 255 bytes, then a 3-byte character over the 256th byte.
  late.Err = std::string(255, 'x') + "\xE2\x82\xAC" + std::string(42, 'y');
  rig.r->record(late);
  // The late entry has taken the place of id 2, so the total stays at 1000 while the other 999 are
  // exactly at the age limit.
  EXPECT_EQ(rig.r->Journal("", 0).Total, journalMax) << "exactly 10 min old stays";
  // One second more and all 999 are too old, leaving only the late entry, whose addresses and
  // error were shortened when it was recorded.
  rig.clock.Advance(1s);
  v = rig.r->Journal("", 0);
  ASSERT_EQ(v.Total, 1);
  EXPECT_EQ(v.Entries[0].Addrs.size(), journalAddrs);
  // A plain cut at 256 bytes would keep the first byte of the three-byte character, so the cut
  // moves back to 255.
  EXPECT_EQ(v.Entries[0].Err, std::string(255, 'x'));
  EXPECT_EQ(cutUTF8(std::string(300, 'z'), journalErr).size(), journalErr);
}

TEST(ResolverCheck, ReportsWithoutHandingOutOrJournaling) {
  ResolverOptions o;
  o.Decider = labelDecider();
  o.Network = answering({A("192.0.2.5")});
  Rig rig(std::move(o));
  auto table = std::make_shared<Table>(faketable::engineOptions());
  rig.r->SetTunnel(answering({A("192.0.2.7")}));
  rig.r->setTable(table);
  auto e = rig.run(rig.r->Check({}, "Block.test.", TypeA));
  // Check says that the name would get a fake address but allots none: the address list is empty
  // and the table still holds no names.
  EXPECT_EQ(e.Answer, OutcomeFake);
  EXPECT_EQ(e.TTL, 1u);
  EXPECT_TRUE(e.Addrs.empty());
  EXPECT_EQ(table->Names(), 0);
  e = rig.run(rig.r->Check({}, "direct.test", TypeA));
  EXPECT_EQ(e.Answer, OutcomeReal);
  EXPECT_EQ(e.Server, "network");
  EXPECT_EQ(e.Addrs, std::vector{A("192.0.2.5")});
  // An empty label makes the name invalid, and Check reports that inside the entry rather than as
  // a separate error.
  e = rig.run(rig.r->Check({}, "bad..name", TypeA));
  EXPECT_EQ(e.Answer, OutcomeFailed);
  EXPECT_EQ(e.Err, "dns: invalid name");
  EXPECT_EQ(rig.r->Journal("", 0).Total, 0);
}

// Configuration and tunnel changes while questions are planned, fetched
// and looked up on two loops (for the thread sanitizer).
TEST(ResolverConcurrency, ChangesDuringPlanningAndLookups) {
  ResolverOptions o;
  o.Decider = labelDecider();
  o.Network = answering({A("192.0.2.1"), A("2001:db8::1")});
  Rig rig(std::move(o));
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    auto a = answering({A("192.0.2.2")}), b = answering({A("192.0.2.3")});
    for (int i = 0; i < 200; ++i) {
      // Alternating between two upstream objects gives "corp" and "network" a new generation each
      // round, so cached answers are dropped while the workers use them.
      Config c = rulesConfig(i % 2 ? a : b);
      c.Default = i % 3 ? "route" : "corp";
      rig.r->SetConfig(c);
      rig.r->SetTunnel(i % 4 ? a : nullptr);
    }
    stop = true;
  });
  auto work = [](Resolver* r, int seed, std::atomic<bool>* stop) -> asio::awaitable<int> {
    int done = 0;
    // Runs as long as changes are being made, and at least 50 rounds should the changer finish
    // first. Two workers therefore give the 100 rounds expected below.
    for (int i = 0; !*stop || i < 50; ++i) {
      std::string name = std::vector<std::string>{"need", "direct", "plain", "www.corp"}[(i + seed) % 4] + ".test";
      auto p = co_await r->plan({}, name, i % 2 ? TypeA : TypeMX);
      // Fetches with the snapshot the plan was made from, so the server name still belongs to its
      // configuration even if a newer one has been set since.
      if (p.k == Resolver::kindForward) co_await r->fetch({}, p.s, p.server, p.name, p.qtype);
      co_await r->Lookup({}, "ip", name);
      r->Classified(name);
      ++done;
    }
    co_return done;
  };
  auto w1 = rig.start(work(rig.r.get(), 0, &stop));
  auto w2 = rig.start(work(rig.r.get(), 1, &stop));
  // The workers loop until the changer raises the stop flag, so it is joined first and their
  // results are collected afterwards.
  changer.join();
  EXPECT_GE(w1.get() + w2.get(), 100);
  // Each round makes one lookup, which journals one entry, and the rig's clock stands still, so
  // none of them ages out before this check.
  EXPECT_GE(rig.r->Journal("", 0).Total, 100);
}

}  // namespace
}  // namespace vrx::dns
