/*
 * Finds the process that owns a socket by gathering lookups per table kind and reading that table
 * once for a whole batch. The Start functions normalise and vet the addresses, enqueue puts the
 * lookup on its kind's pending list, and run waits for the spacing nextStart asks before it swaps
 * the list out and hands it to answer. There the addresses become map keys, the snapshot is
 * scanned for their PIDs, and a process younger than the snapshot must pass recheck. The pending
 * lists, their earliest deadlines and closed_ are shared under mu_. A lookup that was counted ends
 * through Resolver::complete, which gives its place back.
 */
#include "engine/internal/procinfo/procinfo.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::procinfo {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

flow::AddrPort plain(const flow::AddrPort& a) {
  flow::AddrPort p{a.IP.Unmap(), a.Port};
  if (p.IP.Is6() && !p.IP.Zone().empty()) p.IP = wire::IP::V6(p.IP.As16());
  return p;
}

bool isUnspecified(const wire::IP& ip) {
  auto b = ip.As16();
  if (ip.Is4()) {
    auto v = ip.As4();
    return v == std::array<uint8_t, 4>{};
  }
  return b == std::array<uint8_t, 16>{};
}

bool isMulticast(const wire::IP& ip) { return ip.Is4() ? (ip.As4()[0] & 0xf0) == 0xe0 : ip.As16()[0] == 0xff; }

bool isLoopback(const wire::IP& ip) {
  if (ip.Is4()) return ip.As4()[0] == 127;
  auto b = ip.As16();
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return b == one;
}

// Validity and port come first, so the byte checks run on a valid address.
bool usable(const flow::AddrPort& a) {
  return a.IP.IsValid() && a.Port != 0 && !isUnspecified(a.IP) && !isMulticast(a.IP);
}

}  // namespace

// What one batch looks for and finds.
struct tcpKey {
  // local is the end held by the process looked for, so the two ends of one connection within this
  // machine are two different keys.
  flow::AddrPort local, remote;
  bool operator==(const tcpKey&) const = default;
};
struct addrHash {
  size_t operator()(const flow::AddrPort& a) const noexcept {
    auto b = a.IP.As16();
    size_t h = a.Port * 0x9e3779b97f4a7c15ull;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h ^ size_t(a.IP.Is4());
  }
  size_t operator()(const tcpKey& k) const noexcept { return (*this)(k.local) * 31 + (*this)(k.remote); }
};

// Collects the PIDs of the rows that match one key. Several rows with the same PID still name one
// owner; a second PID makes the key ambiguous for good.
struct owner {
  uint32_t pid = 0;
  bool seen = false;
  bool ambiguous = false;
  void add(uint32_t p) {
    if (!seen) {
      pid = p;
      seen = true;
    } else if (p != pid) {
      ambiguous = true;
    }
  }
  // An ambiguous key counts as found, with PID 0. That ends the lookup with the empty Process,
  // where not found would send an IPv4 lookup on to the IPv6 table.
  std::pair<uint32_t, bool> answer() const { return ambiguous ? std::pair{0u, true} : std::pair{pid, seen}; }
};

// What a batch knows of one PID. While suspect is set, proc is still empty and h is an open
// handle, listed in held as well, through which recheck describes the very same process.
struct ident {
  flow::Process proc;
  handle h = 0;
  uint64_t created = 0;
  bool suspect = false;
};


std::string_view baseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The state of one kind. started, pending and oldest belong to the
// resolver's mu; the rest to the batcher's own task.
struct batcher {
  explicit batcher(kind k) : k(k) {}

  kind k;
  rt::Signal wake;
  rt::Signal sooner;  // a lookup came whose deadline is the earliest pending
  bool started = false;
  std::vector<LookupPtr> pending;
  rt::TimePoint oldest = rt::TimePoint::max();  // the earliest deadline pending
  // Emptied storage of an earlier batch, swapped in as the next pending list so that its capacity
  // is reused.
  std::vector<LookupPtr> spare;
  std::vector<uint8_t> buf;
  size_t used = 0;
  // Since when the table has filled less than a quarter of buf; unset while it fills more.
  std::optional<rt::TimePoint> oversized;
  rt::TimePoint last{};
  bool ran = false;
  // How long the last table read took, a failed one included; nextStart derives the spacing from
  // it.
  rt::Duration dur{0};
  bool failing = false;
  std::unordered_map<tcpKey, owner, addrHash> tcp;
  std::unordered_map<flow::AddrPort, owner, addrHash> udp;
  std::unordered_map<uint32_t, ident> idents;
  std::vector<std::pair<LookupPtr, uint32_t>> suspects;
  std::vector<handle> held;

  void answer(Resolver& r, std::vector<LookupPtr>& batch);
  rt::TimePoint nextStart(rt::TimePoint oldestDeadline) const;
  Result<table> snapshot(Resolver& r);
  void trim(rt::TimePoint now);
  void want(const Lookup& l);
  void scan(const table& t);
  std::pair<uint32_t, bool> ownerOf(const Lookup& l) const;
  ident identify(Resolver& r, uint32_t pid, uint64_t t0);
  flow::Process describe(Resolver& r, uint32_t pid, handle h, uint64_t created);
  void recheck(Resolver& r);
  void releaseAll(Resolver& r);
};

// Lookup

flow::Process Lookup::Process() const { return done_.IsClosed() ? result_ : flow::Process{}; }

// The exchange lets one caller through, so result_ has a single writer. It is written before done_
// closes, and readers look at it after that, which is why the two steps must keep this order.
bool Lookup::complete(flow::Process p) {
  bool was = false;
  if (!finished_.compare_exchange_strong(was, true)) return false;
  result_ = std::move(p);
  done_.Close();
  return true;
}

asio::awaitable<flow::Process> Lookup::Wait(Context ctx) {
  if (done_.IsClosed()) co_return result_;
  // A deadline already past returns here without sleeping. The lookup itself stays open and is
  // finished by its batch later.
  if (!clock_ || clock_->Now() >= deadline_) co_return flow::Process{};
  co_await (done_.Wait() || ctx.Done() || clock_->SleepUntil(deadline_));
  co_return Process();
}

// One shared instance, completed directly and not through the Resolver, because it never took a
// place in the pending count.
LookupPtr unknownLookup() {
  static const LookupPtr unknown = [] {
    auto l = std::make_shared<Lookup>();
    l->complete({});
    return l;
  }();
  return unknown;
}

// processCache

std::optional<flow::Process> processCache::get(uint32_t pid, uint64_t created) {
  std::lock_guard lock(mu_);
  auto it = index_.find(pid);
  // An entry with another creation time describes an earlier or later process under the same PID,
  // so it is a miss.
  if (it == index_.end() || it->second->created != created) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->proc;
}

// Keeps one entry per PID: a new creation time overwrites the old one. When full, the node at the
// back is reused, and its old PID must leave the index first. Splicing moves nodes without
// invalidating the iterators the index holds.
void processCache::put(uint32_t pid, uint64_t created, const flow::Process& p) {
  std::lock_guard lock(mu_);
  auto it = index_.find(pid);
  std::list<entry>::iterator e;
  if (it != index_.end()) {
    e = it->second;
  } else if (recent_.size() < size_) {
    e = recent_.emplace(recent_.end());
  } else {
    e = std::prev(recent_.end());
    index_.erase(e->pid);
  }
  e->pid = pid;
  e->created = created;
  e->proc = p;
  index_[pid] = e;
  recent_.splice(recent_.begin(), recent_, e);
}

// Resolver

Result<std::unique_ptr<Resolver>> Resolver::New(Context ctx, Options o) {
  auto src = newSystemSource();
  if (!src) return errs::Errorf("procinfo: %w", src.error());
  return std::make_unique<Resolver>(std::move(ctx), std::move(o), std::move(*src));
}

Resolver::Resolver(Context ctx, Options o, std::unique_ptr<source> src)
    : src_(std::move(src)),
      log_(o.Log ? o.Log : &logx::Discard()),
      clock_(o.Clock ? o.Clock : &rt::RealClock()),
      bound_(o.Bound),
      ex_(o.Executor) {
  auto [c, cancel] = rt::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  // The slot is the kind's own value, by which enqueue finds it.
  for (size_t i = 0; i < kinds; i++) batchers_[i] = std::make_unique<batcher>(kind(i));
}

// The loops use the batchers and the source, so they must have ended before the members go;
// lookups they left pending are then finished so that nobody waits on them.
Resolver::~Resolver() {
  cancel_();
  group_.WaitBlocking();
  finishPending();
}

LookupPtr Resolver::StartLocalTCP(Resolver* r, const flow::AddrPort& app, const flow::AddrPort& remote) {
  if (!r) return unknownLookup();
  return r->startTCP(plain(app), plain(remote));
}

LookupPtr Resolver::StartTCP(Resolver* r, const flow::AddrPort& client, const flow::AddrPort& listener) {
  if (!r) return unknownLookup();
  auto c = plain(client), l = plain(listener);
  if (!isLoopback(c.IP) && c.IP != l.IP) return unknownLookup();
  return r->startTCP(c, l);
}

LookupPtr Resolver::StartLocalUDP(Resolver* r, const flow::AddrPort& src) {
  if (!r) return unknownLookup();
  return r->startUDP(plain(src));
}

LookupPtr Resolver::StartUDP(Resolver* r, const flow::AddrPort& src) {
  if (!r) return unknownLookup();
  auto s = plain(src);
  if (!isLoopback(s.IP)) return unknownLookup();
  return r->startUDP(s);
}

LookupPtr Resolver::startTCP(const flow::AddrPort& app, const flow::AddrPort& remote) {
  if (!usable(app) || !usable(remote) || app.IP.Is4() != remote.IP.Is4()) return unknownLookup();
  return start(app.IP.Is4() ? kind::tcp4 : kind::tcp6, app, remote);
}

LookupPtr Resolver::startUDP(const flow::AddrPort& src) {
  if (!usable(src)) return unknownLookup();
  return start(src.IP.Is4() ? kind::udp4 : kind::udp6, src, {});
}

LookupPtr Resolver::start(kind k, const flow::AddrPort& local, const flow::AddrPort& remote) {
  // Counting before comparing keeps concurrent starts within the limit: with 8192 open the next
  // one sees 8193, takes its count back and is refused.
  if (pending_.fetch_add(1) + 1 > maxPending) {
    pending_.fetch_sub(1);
    return unknownLookup();
  }
  auto l = std::make_shared<Lookup>();
  l->clock_ = clock_;
  l->deadline_ = clock_->Now() + bound_;
  l->kind_ = k;
  // An IPv4 flow may belong to a dual-stack socket, which is listed in the IPv6 table, so a miss
  // is worth a second table. An IPv6 flow has no such second place.
  l->tryOther_ = local.IP.Is4();
  l->local_ = local;
  l->remote_ = remote;
  if (!enqueue(l)) complete(*l, {});
  return l;
}

bool Resolver::enqueue(const LookupPtr& l) {
  batcher* b = batchers_[size_t(l->kind_)].get();
  {
    std::lock_guard lock(mu_);
    // Tested under the lock with which finishPending sets closed_, so no lookup can join a list
    // after its final sweep.
    if (closed_ || ctx_.IsDone()) return false;
    if (!b->started) {
      b->started = true;
      auto name = gofmt::Sprintf("procinfo %s", String(b->k));
      group_.Loop(ctx_, name, ex_, [this, b](Context c) { return run(c, b); });
    }
    b->pending.push_back(l);
    // The batcher may be sleeping towards a later start; sooner makes it work the start out again.
    // A lookup sent on from another table keeps its old deadline and can well be the earliest.
    if (l->deadline_ < b->oldest) {
      b->oldest = l->deadline_;
      b->sooner.Notify();
    }
  }
  b->wake.Notify();
  return true;
}

// The count drops for the call that really finished the lookup, so completing one twice is
// harmless.
void Resolver::complete(Lookup& l, flow::Process p) {
  if (l.complete(std::move(p))) pending_.fetch_sub(1);
}

asio::awaitable<void> Resolver::run(Context ctx, batcher* b) {
  std::vector<LookupPtr> batch;
  while (!ctx.IsDone()) {
    auto woke = co_await (b->wake.Ready() || ctx.Done());
    if (woke.index() != 0) co_return;
    b->wake.TryTake();
    // Skipped before the first batch, which starts at once. Each pass reads oldest again, as a
    // lookup may have arrived during the sleep.
    while (b->ran) {
      rt::TimePoint oldest;
      {
        std::lock_guard lock(mu_);
        oldest = b->oldest;
      }
      auto at = b->nextStart(oldest);
      if (at <= clock_->Now()) break;
      // A lookup whose deadline comes sooner may move the start earlier.
      auto slept = co_await (b->sooner.Ready() || clock_->SleepUntil(at) || ctx.Done());
      if (slept.index() == 2) co_return;
      b->sooner.TryTake();
    }
    {
      std::lock_guard lock(mu_);
      batch.swap(b->pending);
      b->pending.swap(b->spare);
      b->oldest = rt::TimePoint::max();
    }
    // A wake can outlast its lookups when an earlier batch already took them; then no table is
    // read.
    if (!batch.empty()) {
      b->last = clock_->Now();
      b->ran = true;
      answerContained(b, batch);
    }
    batch.clear();
    b->spare.swap(batch);
  }
}

void Resolver::answerContained(batcher* b, std::vector<LookupPtr>& batch) {
  auto name = gofmt::Sprintf("procinfo %s snapshot", String(b->k));
  // If the call reports a failure, what answer left open is finished here. Lookups already
  // completed are unaffected, and releaseAll finds nothing to do if the handles are gone.
  if (safe::Call(name, [&] { b->answer(*this, batch); })) {
    for (auto& l : batch) complete(*l, {});
    b->releaseAll(*this);
  }
}

asio::awaitable<void> Resolver::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Cancelled after closed_ is set, and waited for before the sweep, so a batch in progress still
  // ends its own lookups.
  cancel_();
  co_await group_.Wait();
  finishPending();
}

void Resolver::finishPending() {
  std::vector<LookupPtr> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& b : batchers_) {
      left.insert(left.end(), b->pending.begin(), b->pending.end());
      b->pending.clear();
    }
  }
  // Completed outside mu_, because closing a latch can wake waiters.
  for (auto& l : left) complete(*l, {});
}

// batcher

// The gap after a snapshot grows with its cost (ten times its duration,
// 50 ms to 1 s), so that a large table is not read continuously. Left
// alone, a gap of a second would outlast the lookups it gathers: one that
// came while the last snapshot ran would be answered after its deadline.
// So the next batch starts early enough for the earliest deadline waiting
// to be met by a snapshot and, for a process newer than it, a second one;
// and never sooner than one snapshot's length after the last began, so
// reading the table takes at most half the time.
rt::TimePoint batcher::nextStart(rt::TimePoint oldestDeadline) const {
  // With dur at 150 ms the gap would be 1.5 s and is cut to 1 s. A deadline 1075 ms after last
  // moves the start to 1075 - 300 = 775 ms, above the floor of 150 ms.
  auto gap = std::clamp(dur * gapFactor, rt::Duration(snapshotGap), rt::Duration(maxGap));
  auto at = last + gap;
  if (oldestDeadline != rt::TimePoint::max()) at = std::min(at, oldestDeadline - 2 * dur);
  return std::max(at, last + std::max(rt::Duration(snapshotGap), dur));
}

void batcher::answer(Resolver& r, std::vector<LookupPtr>& batch) {
  // Taken before the table is read, so that a process created during the read counts as newer than
  // the snapshot.
  uint64_t t0 = r.src_->now();
  auto began = r.clock_->Now();
  struct releaser {
    batcher* b;
    Resolver& r;
    ~releaser() { b->releaseAll(r); }
  } rel{this, r};
  // The keys are entered first, so that the source can skip what nobody
  // asked for.
  tcp.clear();
  udp.clear();
  idents.clear();
  for (auto& l : batch) want(*l);
  auto t = snapshot(r);
  if (!t) {
    dur = r.clock_->Now() - began;
    // Logged on the change from working to failing, not for each failed batch.
    if (!failing) {
      failing = true;
      r.log_->Warn("process attribution: connection table unavailable", "table", String(k), "err", t.error());
    }
    for (auto& l : batch) r.complete(*l, {});
    return;
  }
  if (failing) {
    failing = false;
    r.log_->Info("process attribution: connection table available again", "table", String(k));
  }
  scan(*t);
  dur = r.clock_->Now() - began;
  auto now = r.clock_->Now();
  for (auto& l : batch) {
    auto [pid, found] = ownerOf(*l);
    // Late lookups end empty even when their owner was found.
    if (now > l->deadline_) {
      r.complete(*l, {});
    } else if (found) {
      auto it = idents.find(pid);
      if (it == idents.end()) {
        // Each PID is opened once per batch, however many lookups it owns.
        it = idents.emplace(pid, identify(r, pid, t0)).first;
        if (it->second.suspect) held.push_back(it->second.h);
      }
      if (it->second.suspect) {
        suspects.emplace_back(l, pid);
      } else {
        r.complete(*l, it->second.proc);
      }
    } else if (l->tryOther_) {
      // Cleared before queueing again, so a lookup visits at most two tables. It keeps its
      // deadline and its place in the pending count.
      l->tryOther_ = false;
      l->kind_ = other(l->kind_);
      if (!r.enqueue(l)) r.complete(*l, {});
    } else {
      r.complete(*l, {});
    }
  }
  if (!suspects.empty()) recheck(r);
}

void batcher::want(const Lookup& l) {
  if (isTCP(k)) {
    tcp.emplace(tcpKey{l.local_, l.remote_}, owner{});
    return;
  }
  udp.emplace(l.local_, owner{});
  // The wildcard follows the table's family, not the lookup's: an IPv4 address asked of the IPv6
  // table must match a socket bound to ::.
  flow::AddrPort wild{is6(k) ? wire::IP::V6({}) : wire::IP::V4({}), l.local_.Port};
  udp.emplace(wild, owner{});
}

void batcher::scan(const table& t) {
  for (size_t i = 0, n = t.Size(); i < n; i++) {
    row rw = t.At(i);
    // PID 0 means the row has no known owner; adding it would turn a real owner elsewhere under
    // the key into an ambiguous one.
    if (rw.pid == 0) continue;
    if (isTCP(k)) {
      if (auto it = tcp.find(tcpKey{rw.local, rw.remote}); it != tcp.end()) it->second.add(rw.pid);
    } else if (auto it = udp.find(rw.local); it != udp.end()) {
      it->second.add(rw.pid);
    }
  }
}

std::pair<uint32_t, bool> batcher::ownerOf(const Lookup& l) const {
  if (isTCP(k)) {
    auto it = tcp.find(tcpKey{l.local_, l.remote_});
    return it == tcp.end() ? std::pair{0u, false} : it->second.answer();
  }
  // A socket bound to the exact address wins over a wildcard one on the same port. The wildcard is
  // consulted when the exact key matched no row.
  if (auto it = udp.find(l.local_); it != udp.end()) {
    if (it->second.ambiguous) return {0, true};
    if (it->second.seen) return {it->second.pid, true};
  }
  flow::AddrPort wild{is6(k) ? wire::IP::V6({}) : wire::IP::V4({}), l.local_.Port};
  auto it = udp.find(wild);
  return it == udp.end() ? std::pair{0u, false} : it->second.answer();
}

ident batcher::identify(Resolver& r, uint32_t pid, uint64_t t0) {
  ident id;
  // The ambiguous case from owner::answer: the empty ident leads to the empty Process.
  if (pid == 0) return id;
  auto h = r.src_->open(pid);
  if (!h) {
    if (errs::Is(h.error(), errDenied)) {
      if (auto img = r.src_->imageByID(pid)) {
        id.proc = {pid, img->first, img->second};
      } else {
        r.log_->Debug("process image unknown", "pid", pid, "err", img.error());
        id.proc.PID = pid;
      }
    } else {
      r.log_->Debug("process not opened", "pid", pid, "err", h.error());
    }
    return id;
  }
  auto created = r.src_->created(*h);
  if (!created) {
    r.log_->Debug("process creation time unknown", "pid", pid, "err", created.error());
    r.src_->release(*h);
    return id;
  }
  if (*created > t0) {
    // Created after the snapshot began: its PID may have been taken over
    // from the row's real owner, so a second snapshot must confirm it.
    id.h = *h;
    id.created = *created;
    id.suspect = true;
    return id;
  }
  id.proc = describe(r, pid, *h, *created);
  r.src_->release(*h);
  return id;
}

flow::Process batcher::describe(Resolver& r, uint32_t pid, handle h, uint64_t created) {
  // The creation time was read through the open handle, so a hit cannot be another process that
  // had this PID.
  if (auto hit = r.cache_.get(pid, created)) return *hit;
  auto path = r.src_->image(h);
  if (!path) {
    r.log_->Debug("process image unknown", "pid", pid, "err", path.error());
    // Not cached, so a later batch tries to read the path again.
    return flow::Process{pid, "", ""};
  }
  flow::Process p{pid, *path, std::string(baseName(*path))};
  r.cache_.put(pid, created, p);
  return p;
}

// Reads the table again for the suspects alone and accepts a PID that still holds the same key. If
// the read fails, the cleared maps stay without owners and all suspects end empty.
void batcher::recheck(Resolver& r) {
  tcp.clear();
  udp.clear();
  for (auto& [l, pid] : suspects) want(*l);
  if (auto t = snapshot(r); !t) {
    r.log_->Debug("process attribution: connection table not read again", "table", String(k), "err", t.error());
  } else {
    scan(*t);
  }
  auto now = r.clock_->Now();
  for (auto& [l, pid] : suspects) {
    auto [again, found] = ownerOf(*l);
    if (!found || again != pid || now > l->deadline_) {
      r.complete(*l, {});
      continue;
    }
    // The first lookup of a PID describes it; the others reuse the result.
    ident& id = idents[pid];
    if (id.suspect) {
      id.proc = describe(r, pid, id.h, id.created);
      id.suspect = false;
    }
    r.complete(*l, id.proc);
  }
}

void batcher::releaseAll(Resolver& r) {
  for (handle h : held) r.src_->release(h);
  held.clear();
  suspects.clear();
}

void batcher::trim(rt::TimePoint now) {
  if (buf.size() > firstTable && buf.size() / 4 > used) {
    if (!oversized) {
      oversized = now;
    } else if (now - *oversized >= shrinkAfter) {
      // A quarter more than the last use plus 4096: 40000 bytes used give 54096, and small tables
      // stay at firstTable.
      buf.assign(std::max(used + used / 4 + 4096, firstTable), 0);
      oversized.reset();
    }
    return;
  }
  oversized.reset();
}

Result<table> batcher::snapshot(Resolver& r) {
  // Asks the maps that want filled, so the keys have to be entered before any snapshot.
  source::wantedFunc wanted = [this](const row& rw) {
    return isTCP(k) ? tcp.count(tcpKey{rw.local, rw.remote}) != 0 : udp.count(rw.local) != 0;
  };
  trim(r.clock_->Now());
  if (buf.empty()) buf.assign(firstTable, 0);
  for (int i = 0; i < tableTries; i++) {
    auto f = r.src_->fill(k, buf, wanted);
    if (!f.err) {
      used = std::min(f.n, buf.size());
      return parseTable(k, std::span<const uint8_t>(buf.data(), used));
    }
    if (!errs::Is(f.err, errShort)) return errs::Errorf("procinfo: %s table: %w", String(k), f.err);
    if (f.n > maxTable) return errs::Errorf("%w: the %s table needs %d bytes", ErrTableTooLarge, String(k), f.n);
    // Leaves headroom for growth between two tries: a need of 20 MiB gives 26218496 bytes.
    // Starting from the larger of need and present size makes buf grow even when the reported need
    // is smaller.
    size_t size = std::max(f.n, buf.size());
    size += size / 4 + 4096;
    size = std::min(size, maxTable);
    if (size > buf.size()) buf.assign(size, 0);
  }
  return errs::Errorf("%w: the %s table kept growing past %d bytes", ErrTableTooLarge, String(k), buf.size());
}

}  // namespace vrx::procinfo
