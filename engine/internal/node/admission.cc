/*
 * Decides, under one mutex, what happens to connections whose peers have not authenticated yet.
 * accept charges the source's rate bucket and then looks for room in the pool, evicting the oldest
 * waiting entry if it must; gotMessage1 puts an entry beyond that eviction, and leave, answered or
 * closeAll ends it. Over-rate and silenced connections go to the linger ring, which reap empties
 * as deadlines pass. run drives that sweep, the UDP table's tick, the statistics log and the probe
 * replies. Methods ending in Locked expect mu_ to be held, and connections taken out under the
 * lock are closed after its release.
 */
#include "engine/internal/node/admission.h"

#include <sys/socket.h>

#include <cmath>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::node {

namespace {

class tcpPreAuth final : public preAuthConn {
 public:
  explicit tcpPreAuth(std::shared_ptr<netconn::TCPConn> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }
  void ShrinkReadBuffer(int bytes) override {
    std::vector<uint8_t> v(sizeof bytes);
    std::memcpy(v.data(), &bytes, sizeof bytes);
    (void)c_->SetRawOption(SOL_SOCKET, SO_RCVBUF, std::move(v));
  }
  // An unspecified address counts as none, which gives the connection the shared key {0, 0}.
  std::optional<asio::ip::address> RemoteIP() const override {
    auto a = c_->RemoteAddr().address();
    if (a.is_unspecified()) return std::nullopt;
    return a;
  }

 private:
  std::shared_ptr<netconn::TCPConn> c_;
};

}  // namespace

preAuthConnPtr preAuthTCP(std::shared_ptr<netconn::TCPConn> c) { return std::make_shared<tcpPreAuth>(std::move(c)); }

// The family is part of the key, so an IPv4 address and an IPv6 prefix with equal bits stay apart.
// Sources without an address all share one key, and with it one rate bucket and one prefix limit.
admKey admKeyFromAddr(const std::optional<asio::ip::address>& a) {
  if (!a) return {};
  if (a->is_v4()) return {4, a->to_v4().to_uint()};
  const auto v6 = a->to_v6();
  if (v6.is_v4_mapped()) return {4, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
  const auto b = v6.to_bytes();
  uint64_t bits = 0;
  // Takes the first 8 bytes, most significant first: 2001:db8::1 and 2001:db8::ffff both give
  // 0x20010db800000000.
  for (int i = 0; i < 8; i++) bits = bits << 8 | b[i];
  return {6, bits};
}

std::pair<admissionLimits, bool> admissionLimits::normalized() const {
  admissionLimits n = *this;
  bool adjusted = false;
  // Zero takes the default without setting adjusted; a negative value takes the default and a
  // value above admMaxCount is cut to it, both setting the flag. Each count therefore ends between
  // 1 and admMaxCount. The ring's modulo and the recycling in admRate::claim need that lower
  // bound.
  auto count = [&](int64_t& v, int64_t def) {
    if (v == 0) {
      v = def;
    } else if (v < 0) {
      v = def;
      adjusted = true;
    } else if (v > admMaxCount) {
      v = admMaxCount;
      adjusted = true;
    }
  };
  count(n.PreAuth, 1024);
  count(n.PerPrefix, 16);
  count(n.Lingering, 4096);
  count(n.RateTable, 16384);
  // Compared once both counts are settled: a PerPrefix of 2000 with the default PreAuth becomes
  // 1024.
  if (n.PerPrefix > n.PreAuth) {
    n.PerPrefix = n.PreAuth;
    adjusted = true;
  }
  // NaN fails every ordered comparison, so it is tested for by name. A burst below 1 would make
  // the tolerance, built from RateBurst - 1, negative, and even a fresh bucket would then be
  // refused.
  if (n.RateBurst == 0) {
    n.RateBurst = 64;
  } else if (std::isnan(n.RateBurst) || n.RateBurst < 1) {
    n.RateBurst = 64;
    adjusted = true;
  } else if (n.RateBurst > admMaxBurst) {
    n.RateBurst = admMaxBurst;
    adjusted = true;
  }
  // The floor of 0.001 keeps the interval between grants at 1000 s or less.
  if (n.RatePerSecond == 0) {
    n.RatePerSecond = 1.0;
  } else if (std::isnan(n.RatePerSecond) || n.RatePerSecond < 0) {
    n.RatePerSecond = 1.0;
    adjusted = true;
  } else if (n.RatePerSecond < 0.001) {
    n.RatePerSecond = 0.001;
    adjusted = true;
  }
  return {n, adjusted};
}

std::pair<admissionLimits, bool> admissionLimits::fittedTo(uint64_t bound) const {
  admissionLimits n = normalized().first;
  const uint64_t asked = uint64_t(n.PreAuth) + uint64_t(n.Lingering);
  if (bound == 0 || asked <= bound) return {n, false};
  // At least one of each: a node with no room for a handshake serves no one.
  const uint64_t room = std::max<uint64_t>(bound, 2);
  // With the defaults and a bound of 512, 1024 * 512 / 5120 rounds down to 102. Multiplying before
  // dividing keeps the proportion, and the normalized counts are small enough for the product to
  // fit 64 bits.
  n.PreAuth = std::max<int64_t>(1, int64_t(uint64_t(n.PreAuth) * room / asked));
  // Takes the remainder instead of being scaled itself, so rounding loses no room: 512 - 102 =
  // 410.
  n.Lingering = std::max<int64_t>(1, int64_t(room) - n.PreAuth);
  n.PerPrefix = std::min(n.PerPrefix, n.PreAuth);
  return {n, true};
}

std::string admissionLimits::String() const {
  return gofmt::Sprintf("{PreAuth:%d PerPrefix:%d Lingering:%d RateTable:%d RateBurst:%v RatePerSecond:%v}", PreAuth,
                        PerPrefix, Lingering, RateTable, RateBurst, RatePerSecond);
}

std::string admissionStats::LogValue() const {
  return gofmt::Sprintf(
      "admitted=%d evictedPool=%d evictedPrefix=%d noRoom=%d overRate=%d silenced=%d answered=%d tlsFailed=%d "
      "lingerEvicted=%d lingerExpired=%d preAuth=%d waiting=%d lingering=%d ratePrefixes=%d udpJunk=%d "
      "udpNotInit=%d udpShort=%d udpDuplicatesAnswered=%d udpDuplicatesDropped=%d udpCookiesSent=%d "
      "udpCookiesAccepted=%d udpCookiesCapped=%d udpOverRate=%d udpTableFull=%d udpEvicted=%d udpHandshakes=%d "
      "udpUnconfirmedExpired=%d udpPending=%d",
      Admitted, EvictedPool, EvictedPrefix, NoRoom, OverRate, Silenced, Answered, TLSFailed, LingerEvicted,
      LingerExpired, PreAuth, Waiting, Lingering, RatePrefixes, UDPJunk, UDPNotInit, UDPShort, UDPDuplicatesAnswered,
      UDPDuplicatesDropped, UDPCookiesSent, UDPCookiesAccepted, UDPCookiesCapped, UDPOverRate, UDPTableFull,
      UDPEvicted, UDPHandshakes, UDPUnconfirmedExpired, UDPPending);
}

// ---- rate table

admRate::admRate(size_t size, rt::Duration interval, rt::Duration tolerance, rt::Duration halfSpent)
    : interval(interval), tolerance(tolerance), halfSpent(halfSpent), buckets_(size) {
  index_.reserve(size);
}

// Only the use list changes here, with -1 standing for no neighbour; the bucket keeps its key and
// its place in index_.
void admRate::unlink(int32_t i) {
  bucket& b = buckets_[i];
  if (b.prev >= 0) buckets_[b.prev].next = b.next; else head_ = b.next;
  if (b.next >= 0) buckets_[b.next].prev = b.prev; else tail_ = b.prev;
  b.prev = b.next = -1;
}

void admRate::pushFront(int32_t i) {
  bucket& b = buckets_[i];
  b.prev = -1;
  b.next = head_;
  if (head_ >= 0) buckets_[head_].prev = i;
  head_ = i;
  if (tail_ < 0) tail_ = i;
}

// Gives k a bucket at the front of the use list, with fullAt at now so that a new key has its
// whole burst. Until the table is full, buckets are handed out in order and index_.size() is the
// next unused one; after that the tail loses its key, which must leave index_ before it is
// overwritten.
int32_t admRate::claim(admKey k, rt::Duration now) {
  int32_t i;
  if (index_.size() < buckets_.size()) {
    i = static_cast<int32_t>(index_.size());
  } else {
    i = tail_;
    unlink(i);
    index_.erase(buckets_[i].key);
  }
  buckets_[i].key = k;
  buckets_[i].fullAt = now;
  index_.emplace(k, i);
  pushFront(i);
  return i;
}

// Each grant pushes fullAt one interval ahead, and a take fails once fullAt is more than tolerance
// ahead of now. With 1 s and 63 s, the 64th take at one instant sees 63 s and passes, the 65th
// sees 64 s and fails; a second later it would see 63 s and pass.
bool admRate::take(admKey k, rt::Duration now) {
  int32_t i;
  if (auto it = index_.find(k); it != index_.end()) {
    i = it->second;
    if (i != head_) {
      unlink(i);
      pushFront(i);
    }
  } else {
    i = claim(k, now);
  }
  bucket& b = buckets_[i];
  // A refusal leaves fullAt alone, so repeated attempts do not lengthen the wait, though they do
  // keep the bucket at the front of the use list.
  if (b.fullAt - now > tolerance) return false;
  // max discards idle time: a bucket long unused restarts from now, so credit cannot build up
  // beyond the burst.
  b.fullAt = std::max(b.fullAt, now) + interval;
  return true;
}

std::optional<rt::Duration> admRate::ahead(admKey k, rt::Duration now) const {
  auto it = index_.find(k);
  if (it == index_.end()) return std::nullopt;
  return buckets_[it->second].fullAt - now;
}

// ---- linger ring

preAuthConnPtr admRing::push(preAuthConnPtr c, rt::Duration deadline) {
  preAuthConnPtr out;
  // When full, the oldest arrival makes way whatever its deadline. Closing it is left to the
  // caller, once the lock is released.
  if (n_ == slots_.size()) {
    out = std::move(slots_[head_].conn);
    slots_[head_] = {};
    head_ = (head_ + 1) % slots_.size();
    n_--;
  }
  // next_ is a lower bound on the deadlines held. Evicting a slot can leave it too early, which
  // costs expire one needless scan that then recomputes it.
  if (n_ == 0 || deadline < next_) next_ = deadline;
  slots_[(head_ + n_) % slots_.size()] = {std::move(c), deadline};
  n_++;
  return out;
}

// Deadlines carry jitter and so are not in ring order; the whole ring is scanned unless next_
// shows that nothing is due. Survivors are packed towards head_ in arrival order, which push
// depends on to find the oldest.
std::vector<preAuthConnPtr> admRing::expire(rt::Duration now) {
  std::vector<preAuthConnPtr> out;
  if (n_ == 0 || now < next_) return out;
  size_t kept = 0;
  rt::Duration earliest = rt::Duration::max();
  for (size_t i = 0; i < n_; i++) {
    slot& s = slots_[(head_ + i) % slots_.size()];
    if (s.deadline > now) {
      earliest = std::min(earliest, s.deadline);
      // kept never passes i, so the target slot has already been dealt with; the test avoids
      // moving a slot onto itself.
      if (kept != i) slots_[(head_ + kept) % slots_.size()] = std::move(s);
      kept++;
    } else {
      out.push_back(std::move(s.conn));
    }
  }
  for (size_t i = kept; i < n_; i++) slots_[(head_ + i) % slots_.size()] = {};
  n_ = kept;
  next_ = earliest;
  return out;
}

std::vector<preAuthConnPtr> admRing::takeAll() {
  std::vector<preAuthConnPtr> out;
  for (size_t i = 0; i < n_; i++) out.push_back(std::move(slots_[(head_ + i) % slots_.size()].conn));
  for (auto& s : slots_) s = {};
  head_ = n_ = 0;
  next_ = rt::Duration::max();
  return out;
}

// ---- admission

namespace {

// Takes a raw logger because it runs while lim, the first member, is initialized, before log_
// takes over the shared pointer.
admissionLimits normalizedOf(const admissionLimits& l, logx::Logger* log) {
  auto [n, adjusted] = l.normalized();
  if (adjusted && log) log->Warn("admission limits out of range, adjusted", "limits", n.String());
  return n;
}

rt::Duration nanos(double v) { return rt::Duration(static_cast<int64_t>(v)); }

void closeAllOf(std::vector<preAuthConnPtr>& cs) {
  for (auto& c : cs) {
    if (c) c->Close();
  }
}

}  // namespace

// The interval is cut to whole nanoseconds and the tolerance is built from the cut value, so the
// two stay exact multiples for a whole-number burst. The defaults give an interval of 1 s, a
// tolerance of 63 s and a halfSpent of 32 s.
admission::admission(admissionLimits l, std::shared_ptr<logx::Logger> log)
    : lim(normalizedOf(l, log.get())),
      log_(std::move(log)),
      rate_(lim.RateTable, nanos(1e9 / lim.RatePerSecond), nanos((lim.RateBurst - 1) * double(int64_t(1e9 / lim.RatePerSecond))),
            nanos(double(int64_t(1e9 / lim.RatePerSecond)) * (lim.RateBurst / 2))),
      linger_(lim.Lingering),
      jitter_(std::random_device{}()) {
  prefixes_.reserve(lim.PreAuth);
}

admission::~admission() {
  // Entries still listed hold themselves; let them go with the lists.
  for (list* l : {&waiting_, &received_}) {
    for (admEntry* e = l->head; e;) {
      // Read first, because dropping self may free e.
      admEntry* next = e->next[0];
      e->self.reset();
      e = next;
    }
  }
}

// Entries join at the tail, so the head of a waiting list is its oldest entry, the one accept
// evicts.
void admission::append(list& l, admEntry* e, int link) {
  e->prev[link] = l.tail;
  e->next[link] = nullptr;
  if (l.tail) l.tail->next[link] = e; else l.head = e;
  l.tail = e;
}

void admission::unlink(list& l, admEntry* e, int link) {
  if (e->prev[link]) e->prev[link]->next[link] = e->next[link]; else l.head = e->next[link];
  if (e->next[link]) e->next[link]->prev[link] = e->prev[link]; else l.tail = e->prev[link];
  e->prev[link] = e->next[link] = nullptr;
}

// e->state tells which lists hold the entry, so callers change it only afterwards. Dropping self
// may free e, so they must also hold a reference of their own. Removing a prefix's last entry
// erases the prefix and invalidates references to it.
void admission::removeLocked(admEntry* e) {
  auto p = prefixes_.find(e->key);
  if (e->state == admWaiting) {
    unlink(waiting_, e, 0);
    if (p != prefixes_.end()) unlink(p->second.waiting, e, 1);
    nWaiting_--;
  } else {
    unlink(received_, e, 0);
  }
  total_--;
  if (p != prefixes_.end() && --p->second.count <= 0) prefixes_.erase(p);
  e->self.reset();
}

// The jitter spans 30 s - 10 s - 250 ms = 19.75 s. Leaving out one reap interval means that a
// deadline which just misses a sweep is still met by the next one within 30 s.
preAuthConnPtr admission::lingerLocked(preAuthConnPtr c, rt::Duration now) {
  const auto spread = (admLingerMax - admLingerMin - admissionReapInterval).count();
  const rt::Duration extra(std::uniform_int_distribution<int64_t>(0, spread - 1)(jitter_));
  auto out = linger_.push(std::move(c), now + admLingerMin + extra);
  if (out) counts_.LingerEvicted++;
  return out;
}

std::pair<admEntryPtr, bool> admission::accept(preAuthConnPtr conn, rt::Duration now) {
  auto e = std::make_shared<admEntry>();
  e->key = admKeyFromAddr(conn->RemoteIP());
  e->conn = conn;
  preAuthConnPtr victimConn, pushed;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      conn->Close();
      return {nullptr, false};
    }
    // Charged before room is looked for, so an attempt that ends in NoRoom has spent from its
    // bucket too.
    if (!rate_.take(e->key, now)) {
      counts_.OverRate++;
      // Shrunk before it is parked: once in the ring, another task may
      // close it at any time.
      conn->ShrinkReadBuffer(admLingerReadBuffer);
      pushed = lingerLocked(std::move(conn), now);
      lock.unlock();
      if (pushed) pushed->Close();
      return {nullptr, false};
    }
    // Creates the prefix when it is new, which is why the refusal below erases it again if its
    // count is still 0.
    prefix& p = prefixes_[e->key];
    admEntry* victim = nullptr;
    bool room = false;
    // A prefix at its limit gives up its own oldest waiting entry, never another prefix's; one
    // below its limit may evict the oldest of the whole pool. Entries past message 1 are on
    // neither waiting list, so when nothing is waiting the newcomer is refused.
    if (p.count < lim.PerPrefix) {
      if (total_ < lim.PreAuth) {
        room = true;
      } else if (waiting_.head) {
        victim = waiting_.head;
        counts_.EvictedPool++;
      }
    } else if (p.waiting.head) {
      victim = p.waiting.head;
      counts_.EvictedPrefix++;
    }
    if (victim) {
      victimConn = std::move(victim->conn);
      // Holds the victim through removeLocked, which drops self, so that its state can still be
      // set. That state is how the victim's own handshake learns of the eviction.
      auto keep = victim->self;
      removeLocked(victim);
      victim->state = admEvicted;
      room = true;
    }
    if (!room) {
      counts_.NoRoom++;
      if (p.count == 0) prefixes_.erase(e->key);
      lock.unlock();
      conn->Close();
      return {nullptr, false};
    }
    // The victim may have been the prefix's last entry.
    prefix& q = prefixes_[e->key];
    e->self = e;
    append(waiting_, e.get(), 0);
    append(q.waiting, e.get(), 1);
    q.count++;
    total_++;
    nWaiting_++;
    counts_.Admitted++;
  }
  if (victimConn) victimConn->Close();
  return {e, true};
}

// Moves the entry from both waiting lists to received_, out of eviction's reach, while it still
// counts in total_ and its prefix. A repeated call returns true again; an entry that was evicted
// or has left gets false.
bool admission::gotMessage1(const admEntryPtr& e) {
  if (!e) return false;
  std::lock_guard lock(mu_);
  if (e->state != admWaiting) return e->state == admReceived;
  unlink(waiting_, e.get(), 0);
  if (auto p = prefixes_.find(e->key); p != prefixes_.end()) unlink(p->second.waiting, e.get(), 1);
  append(received_, e.get(), 0);
  nWaiting_--;
  e->state = admReceived;
  return true;
}

// May be called repeatedly: an evicted entry reports true each time, one that has left reports
// false, and only the first call on a live entry takes it off the lists.
bool admission::endLocked(const admEntryPtr& e) {
  if (e->state == admEvicted) return true;
  if (e->state == admLeft) return false;
  removeLocked(e.get());
  e->state = admLeft;
  e->conn.reset();
  return false;
}

bool admission::leave(const admEntryPtr& e) {
  if (!e) return false;
  std::lock_guard lock(mu_);
  return endLocked(e);
}

bool admission::answered(const admEntryPtr& e, bool tlsFailed) {
  if (!e) return false;
  std::lock_guard lock(mu_);
  // Read before endLocked changes the state. Entries already evicted or gone are not counted.
  const bool live = e->state == admWaiting || e->state == admReceived;
  const bool evicted = endLocked(e);
  if (live) (tlsFailed ? counts_.TLSFailed : counts_.Answered)++;
  return evicted;
}

// Touches no entry: a caller that holds one must have taken it out with leave first, or it would
// go on counting in the pool.
void admission::silence(preAuthConnPtr conn, rt::Duration now) {
  conn->ShrinkReadBuffer(admLingerReadBuffer);
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    conn->Close();
    return;
  }
  counts_.Silenced++;
  auto pushed = lingerLocked(std::move(conn), now);
  lock.unlock();
  if (pushed) pushed->Close();
}

void admission::reap(rt::Duration now) {
  std::unique_lock lock(mu_);
  auto out = linger_.expire(now);
  counts_.LingerExpired += out.size();
  lock.unlock();
  closeAllOf(out);
}

// Marks entries admEvicted so that handshakes still running learn from gotMessage1 or leave that
// their connection is gone. closed_ is set under the same lock, so a later accept or silence
// closes its connection instead of storing it.
void admission::closeAll() {
  std::vector<preAuthConnPtr> out;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (list* l : {&waiting_, &received_}) {
      for (admEntry* e = l->head; e;) {
        admEntry* next = e->next[0];
        out.push_back(std::move(e->conn));
        e->state = admEvicted;
        e->prev[0] = e->next[0] = e->prev[1] = e->next[1] = nullptr;
        e->self.reset();  // may free e
        e = next;
      }
      *l = {};
    }
    prefixes_.clear();
    total_ = nWaiting_ = 0;
    if (udp_) udp_->closeLocked();
    auto lingering = linger_.takeAll();
    out.insert(out.end(), lingering.begin(), lingering.end());
  }
  closeAllOf(out);
}

// Gauges are read from the live structures under the lock. The three atomics change without it, so
// they may be slightly newer than the rest.
admissionStats admission::stats() const {
  std::lock_guard lock(mu_);
  admissionStats s = counts_;
  s.PreAuth = total_;
  s.Waiting = nWaiting_;
  s.Lingering = static_cast<int64_t>(linger_.size());
  s.RatePrefixes = static_cast<int64_t>(rate_.size());
  s.UDPJunk = udpJunk.load(std::memory_order_relaxed);
  s.UDPNotInit = udpNotInit.load(std::memory_order_relaxed);
  s.UDPShort = udpShort.load(std::memory_order_relaxed);
  s.UDPPending = udp_ ? udp_->pendingLocked() : 0;
  return s;
}

void admission::setUDP(std::unique_ptr<admUDPTable> t) {
  std::lock_guard lock(mu_);
  udp_ = std::move(t);
}

asio::awaitable<void> admission::run(Context ctx, std::function<rt::Duration()> now, rt::Clock& clock,
                                     std::function<std::string()> portStats) {
  using namespace asio::experimental::awaitable_operators;
  admissionStats last;
  std::string lastPorts;
  rt::TimePoint lastLog = clock.Now();
  rt::TimePoint tick = clock.Now();
  while (!ctx.IsDone()) {
    // Stepping a fixed schedule, rather than sleeping 250 ms from the present, keeps the sweeps
    // from drifting.
    tick += admissionReapInterval;
    auto sleep = clock.SleepUntil(tick);
    // Waiting takes nothing: a probe is taken only once this branch won.
    auto probe = probes_.Ready();
    auto done = ctx.Done();
    auto which = co_await (std::move(sleep) || std::move(probe) || std::move(done));
    // Taking the lock and releasing it is the whole test: while another holder keeps it, no reply
    // is sent.
    if (which.index() == 1) {
      if (auto reply = probes_.TryReceive()) {
        { std::lock_guard lock(mu_); }
        (*reply)->TrySend(true);
      }
      // Cancels the step made at the top of the loop, so the next round waits for the same tick
      // and frequent probes cannot postpone the sweep.
      tick -= admissionReapInterval;
      continue;
    }
    if (which.index() == 2) break;
    const rt::Duration t = now();
    reap(t);
    {
      std::lock_guard lock(mu_);
      if (udp_) udp_->tickLocked(t);
    }
    if (tick - lastLog < admissionLogEvery) continue;
    lastLog = tick;
    admissionStats s = stats();
    std::string ports = portStats ? portStats() : std::string();
    // last starts at all zeros, so nothing is logged while no counter has moved and there is no
    // port text.
    if (s == last && ports == lastPorts) continue;
    last = s;
    lastPorts = ports;
    if (!log_) continue;
    if (portStats) {
      log_->Info("admission", "stats", s.LogValue(), "udpPorts", ports);
    } else {
      log_->Info("admission", "stats", s.LogValue());
    }
  }
}

// Two waits, each raced against ctx: handing over the reply channel, then getting the answer. The
// channel is shared and has room for one value, so the loop can still answer after the prober has
// given up.
asio::awaitable<Error> admission::Probe(Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.IsDone()) co_return ctx.Err();
  auto reply = std::make_shared<rt::Chan<bool>>(1);
  auto sent = co_await (probes_.Send(reply) || ctx.Done());
  if (sent.index() == 1) co_return ctx.Err();
  auto got = co_await (reply->Receive() || ctx.Done());
  if (got.index() == 1) co_return ctx.Err();
  co_return Error{};
}

}  // namespace vrx::node
