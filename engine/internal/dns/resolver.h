// The policy-driven resolver: decides for every DNS question the engine
// meets which kind of answer it gets and which DNS server answers it, asks
// that server through a cache of answers, and serves the engine's own name
// lookups and classifications. The routing policy reaches it through plain
// function objects (Decider), so this package knows nothing of the rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/dns/answer.h"
#include "engine/internal/dns/table.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/atomicshared.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::dns {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using Addr = boost::asio::ip::address;

inline const Error ErrNoUpstream = errs::New("dns: no upstream to forward to");
inline const Error ErrPanicked = errs::New("dns: the upstream panicked");
inline const Error ErrServerFailed = errs::New("dns: the server answered with an error");
inline const Error ErrBusy = errs::New("dns: too many queries waiting for an answer");
inline const Error ErrUnreachable = errs::New("dns: no server could be sent the query");

enum Route : uint8_t { RouteNone = 0, RouteNode = 1, RouteDirect = 2, RouteBlock = 3 };
enum Outcome : uint8_t {
  OutcomeNone = 0,
  OutcomeFake,
  OutcomeReal,
  OutcomeEmpty,
  OutcomeNXDomain,
  OutcomeBlocked,
  OutcomeRefused,
  OutcomeFailed,
};
enum Source : uint8_t { SourceNone = 0, SourceApp = 1, SourceEngine = 2 };

std::string_view RouteText(Route r);
std::string_view OutcomeText(Outcome o);
std::string_view SourceText(Source s);

inline constexpr std::string_view serverNetwork = "network";
inline constexpr std::string_view serverNode = "node";
inline constexpr std::string_view serverRoute = "route";

inline constexpr int cacheMax = 4096;
inline constexpr std::chrono::hours staleFor{1};
inline constexpr std::chrono::seconds exchangeTimeout{4};
inline constexpr int queryBufferSize = 287;
inline constexpr int journalMax = 1000;
inline constexpr std::chrono::minutes journalAge{10};
inline constexpr size_t journalAddrs = 8;
inline constexpr size_t journalErr = 256;
inline constexpr int classMax = 4096;
inline constexpr int classRunning = 64;
inline constexpr std::chrono::seconds classWait{2};
inline constexpr std::chrono::seconds classMin{60};
inline constexpr std::chrono::hours classMaxKept{1};
inline constexpr std::chrono::seconds classFailed{5};
inline constexpr uint32_t loopbackTTL = 60;
inline constexpr uint32_t blockTTL = 60;
inline constexpr uint64_t networkGen = 1;

// A DNS server as the resolver reaches it. The query is a whole message of
// the resolver's (one question, an OPT record announcing EDNSSize); the
// answer must answer that very query. Exchange returns when ctx ends, is
// called from many tasks at once, and fails with an error wrapping
// ErrNoUpstream when it asked no server. "The same upstream" is the same
// object.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) = 0;
};
using UpstreamPtr = std::shared_ptr<Upstream>;

// The network's own DNS servers (the "network" upstream the engine gives).
UpstreamPtr NetworkServers();

struct Decision {
  dns::Route Route = RouteNone;
  std::string Rule;  // the deciding routing rule; empty for the default
};

// The routing policy: the route of a name taken as a flow's destination,
// and whether the rules would need its address to decide; and the same with
// the address known. Called from many tasks at once.
struct Decider {
  std::function<std::pair<Decision, bool>(std::string_view name)> Decide;
  std::function<Decision(std::string_view name, const Addr& addr)> DecideAddr;
};

// One DNS rule.
struct Rule {
  std::string ID;
  std::string Server;
  bool Block = false;
};

struct Config {
  std::vector<Rule> Rules;
  // The position of the first rule whose domains hold the name; negative
  // for none.
  std::function<int(std::string_view)> Match;
  std::string Default;      // "" or "route": the name's route chooses
  std::string RouteDirect;  // "": "network"
  std::string RouteNode;    // "": "node"
  std::map<std::string, UpstreamPtr> Servers;
};

// The system's own name lookup, for names that go to the network's servers:
// (ctx, "ip" | "ip4" | "ip6", name).
using NetworkLookupFn =
    std::function<asio::awaitable<Result<std::vector<Addr>>>(Context, std::string, std::string)>;

struct ResolverOptions {
  dns::Decider Decider;  // none: every name goes through the node
  UpstreamPtr Network;
  NetworkLookupFn NetworkLookup;
  std::function<bool()> IPv6;  // none: AAAA routed direct is forwarded
  logx::Logger* Log = nullptr;
  // Where classifications started without a caller's task run; without it
  // only Classify (which runs them on its caller's executor) classifies.
  asio::any_io_executor Executor;
  rt::Clock* Clock = nullptr;  // the real clock when unset
  int ClassMax = classMax;     // classifications kept; tests keep fewer
};

// One query of the journal.
struct Entry {
  uint64_t ID = 0;
  rt::WallTime At{};
  dns::Source Source = SourceNone;
  std::string Name;
  uint16_t Type = 0;
  std::string Rule, Server;
  dns::Route Route = RouteNone;
  std::string RouteRule;
  std::optional<Addr> Classified;
  Outcome Answer = OutcomeNone;
  std::vector<Addr> Addrs;
  uint32_t TTL = 0;
  bool Cached = false, Stale = false;
  rt::Duration Took{};
  std::string Err;
};

struct JournalView {
  int64_t Total = 0;
  std::vector<Entry> Entries;  // newest first
};

// An answer kept by the cache: the bytes and their reading.
struct storedMsg {
  Bytes bytes;
  upstreamMsg u;  // its span points into bytes
  // Its addresses, read once when it is stored rather than at every use.
  Result<Answer> answer = Answer{};
};
using msgRef = std::shared_ptr<const storedMsg>;

// The result of fetch.
struct fetched {
  msgRef m;
  rt::Duration age{};
  bool cached = false, stale = false, asked = false;
  Error err;

  const upstreamMsg& u() const { return m->u; }
};

// The answer cache: least recently used answers go first; an answer lives
// for its lifetime and, for use when its server fails, an hour past it.
class answerCache {
 public:
  struct cached {
    msgRef m;
    rt::Duration age{};
    bool fresh = false, usable = false;
  };
  explicit answerCache(int max = cacheMax) : max_(max) {}
  cached get(std::string_view key, uint64_t gen, rt::TimePoint now);
  void put(std::string key, std::string server, uint64_t gen, msgRef m, rt::TimePoint now);
  // Drops every entry for which keep(server, gen) is false.
  void keep(const std::function<bool(const std::string&, uint64_t)>& keep);
  size_t size() const;

 private:
  struct entry {
    std::string key, server;
    uint64_t gen = 0;
    msgRef m;
    rt::TimePoint stored;
  };
  mutable std::mutex mu_;
  int max_;
  std::list<entry> lru_;  // newest first
  std::unordered_map<std::string_view, std::list<entry>::iterator> byKey_;
};

std::string cacheKey(std::string_view server, std::string_view name, uint16_t qtype);
// The same key written over k, which keeps its storage.
void cacheKeyInto(std::string& k, std::string_view server, std::string_view name, uint16_t qtype);

class Resolver {
 public:
  struct serverRef {
    UpstreamPtr u;
    uint64_t gen = 0;
  };
  struct snapshot {
    std::vector<Rule> rules;
    std::function<int(std::string_view)> match;
    std::string def{serverRoute}, routeDirect{serverNetwork}, routeNode{serverNode};
    std::map<std::string, serverRef, std::less<>> servers;

    int index(std::string_view name) const;
  };
  enum kind : uint8_t { kindForward, kindFake, kindZero, kindNoData, kindRefused, kindPTR, kindLoopback, kindNXDomain };
  struct queryPlan {
    std::shared_ptr<const snapshot> s;
    std::string name;
    uint16_t qtype = 0;
    kind k = kindForward;
    bool blocked = false;
    std::string rule, server;
    Route route = RouteNone;
    std::string routeRule;
    std::optional<Addr> classified;
    std::optional<Addr> ptr;
    // What planning found before the route was decided.
    int ruleIndex = -1;
    bool local = false, nonexistent = false;
    Decision first;
  };

  explicit Resolver(ResolverOptions o);
  // Closes the resolver, blocking, when its owner did not (not on one of
  // its loops: Close there).
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void SetConfig(const Config& c);
  void SetTunnel(UpstreamPtr u);
  // Ends classifications, exchanges and lookups in flight and waits for the
  // resolver's tasks; the cache and journal stay readable.
  asio::awaitable<void> Close();
  void CloseBlocking();

  asio::awaitable<Result<std::vector<Addr>>> Lookup(Context ctx, std::string network, std::string host);
  asio::awaitable<std::optional<Addr>> Classify(Context ctx, std::string name);
  std::optional<Addr> Classified(std::string_view name);
  asio::awaitable<Entry> Check(Context ctx, std::string name, uint16_t qtype);
  JournalView Journal(std::string_view filter, int limit);

  // For the DNS server and the tests of this package.
  asio::awaitable<queryPlan> plan(Context ctx, std::string name, uint16_t qtype);
  // The plan without waiting: false when the route waits for the name's
  // classification, which planClassified then completes p with.
  bool planNow(std::string name, uint16_t qtype, queryPlan& p) const;
  asio::awaitable<void> planClassified(Context ctx, queryPlan& p);
  // A fresh answer from the cache at now, without asking: none (m empty)
  // when it has none.
  fetched cachedNow(const snapshot& s, std::string_view server, std::string_view name, uint16_t qtype,
                    rt::TimePoint now);
  asio::awaitable<fetched> fetch(Context ctx, std::shared_ptr<const snapshot> s, std::string server, std::string name,
                                 uint16_t qtype);
  std::pair<Decision, bool> decide(std::string_view name) const;
  Decision decideAddr(std::string_view name, const Addr& a) const;
  bool spawn(std::string name, asio::any_io_executor ex, safe::Group::TaskFn fn);
  std::function<void()> onClose(std::function<void()> cancel);
  void record(Entry e);
  void setTable(std::shared_ptr<Table> t) { table_.store(std::move(t)); }
  std::shared_ptr<Table> table() const { return table_.load(); }
  std::shared_ptr<const snapshot> current() const { return snap_.load(); }
  rt::Clock& clock() const { return *clock_; }
  logx::Logger& log() const { return *log_; }
  answerCache& cache() { return cache_; }

 private:
  struct classEntry {
    std::string name;
    std::optional<Addr> addr;
    bool running = true;
    bool filed = true;
    rt::TimePoint expires{};
    std::string server;
    uint64_t gen = 0;
    rt::Latch done;
  };
  using classRef = std::shared_ptr<classEntry>;
  struct classResult {
    classRef join;               // a running classification to wait for
    std::optional<Addr> addr;    // a finished one's address
  };
  struct lookedUp {
    std::vector<Addr> addrs;
    fetched f;
    Error err;
  };
  // The second type of a lookup, looked up on a task of its own.
  struct lookupSecond {
    lookedUp r;
    rt::Latch done;
    // Closes the latch however the lookup ends.
    struct closer {
      rt::Latch& l;
      ~closer() { l.Close(); }
    };
  };

  void planRoute(queryPlan& p, const Decision& d) const;
  std::pair<UpstreamPtr, uint64_t> upstreamOf(const snapshot& s, std::string_view server) const;
  uint64_t genOf(const snapshot& s, std::string_view server) const;
  // Marks the resolver closed and cancels everything it runs.
  void cancelAll();
  asio::awaitable<Result<msgRef>> exchange(Context ctx, UpstreamPtr u, std::string name, uint16_t qtype);
  // The classifier.
  std::pair<std::string, std::string> classSource(const snapshot& s, std::string_view name) const;
  classResult classification(const std::string& name, bool join, asio::any_io_executor ex);
  asio::awaitable<void> classify(classRef e);
  void dropClassifications(const std::function<bool(const classEntry&)>& drop);
  // Lookups.
  asio::awaitable<lookedUp> lookupType(Context ctx, std::shared_ptr<const snapshot> s, std::string server,
                                       std::string host, std::string name, uint16_t qtype);
  asio::awaitable<void> lookupTypes(Context ctx, std::shared_ptr<const snapshot> s, std::string server,
                                    std::string host, Entry* e, std::vector<uint16_t> types,
                                    Result<std::vector<Addr>>* out);
  void pruneLocked(rt::WallTime now);

  ResolverOptions opts_;
  rt::Clock* clock_;
  logx::Logger* log_;
  rt::AtomicShared<const snapshot> snap_;
  rt::AtomicShared<const serverRef> tunnel_;
  rt::AtomicShared<Table> table_;
  answerCache cache_;
  Context ctx_;
  std::function<void()> cancel_;

  std::mutex goMu_;  // guards closed_, the start of tasks and aborts_
  bool closed_ = false;
  safe::Group group_{"dns resolver"};
  std::map<uint64_t, std::function<void()>> aborts_;
  uint64_t abortSeq_ = 0;

  std::mutex mu_;  // orders SetConfig and SetTunnel
  uint64_t gens_ = 1;
  UpstreamPtr lastTunnel_;

  mutable std::mutex classMu_;
  std::unordered_map<std::string_view, std::list<classRef>::iterator> classByName_;
  std::list<classRef> classLRU_;  // newest first
  int classRunning_ = 0;

  mutable std::mutex journalMu_;
  std::vector<Entry> ring_;
  size_t head_ = 0, n_ = 0;
  uint64_t last_ = 0;
};

// Removes one trailing dot and lowers ASCII letters.
std::string normalize(std::string_view name);
bool sameUpstream(const UpstreamPtr& a, const UpstreamPtr& b);
// Notes the answer of f in e; for an address question, addrTTL (when
// given) receives the addresses' own TTL.
void fillAnswer(Entry& e, const fetched& f, uint32_t* addrTTL = nullptr);
std::vector<Addr> usableAddrs(const fetched& f);
// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t n);

}  // namespace vrx::dns
