/*
 * Hands out pool addresses to names and leads addresses, fake or real, back to names. A fake
 * address is a slot number turned into an address by arithmetic, so slotOf and addrsOf work
 * without the lock; the mutex guards the entries, maps and use orders. Fake finds or takes a slot
 * and marks it as used, and when the pool is full the least recently used name makes room.
 * NoteReal keeps a bounded set of real addresses with expiry times, which Lookup consults for
 * addresses outside the pool.
 */
#include "engine/internal/dns/table.h"

#include <algorithm>

namespace vrx::dns {

namespace ip = boost::asio::ip;
using std::chrono::steady_clock;

namespace {

// IPv4-mapped addresses as IPv4, zones dropped.
ip::address plainAddr(const ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    v6.scope_id(0);
    return v6;
  }
  return a;
}

// The use-order lists run through the entries' newer and older links, so
// that moving an entry allocates nothing.
template <class E>
void useListUnlink(std::vector<E>& v, int32_t i, int32_t& newest, int32_t& oldest) {
  auto& e = v[i];
  // An entry that is in no list has both links at -1 and is neither end, so unlinking it changes
  // nothing. markUsed relies on this for a slot just taken.
  if (e.newer >= 0) {
    v[e.newer].older = e.older;
  } else if (newest == i) {
    newest = e.older;
  }
  if (e.older >= 0) {
    v[e.older].newer = e.newer;
  } else if (oldest == i) {
    oldest = e.newer;
  }
  e.newer = e.older = -1;
}

template <class E>
void useListPushNewest(std::vector<E>& v, int32_t i, int32_t& newest, int32_t& oldest) {
  // The entry must not be in the list already; its old neighbours would keep pointing to it.
  auto& e = v[i];
  e.older = newest;
  e.newer = -1;
  if (newest >= 0) v[newest].newer = i;
  newest = i;
  if (oldest < 0) oldest = i;
}

}  // namespace

Table::Table(TableOptions o) : clock_(std::move(o.Clock)) {
  if (!clock_.Now) clock_.Now = [] { return steady_clock::now(); };
  if (!clock_.UnixMilli) {
    clock_.UnixMilli = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  int64_t capacity = 0;
  if (o.Pool4) {
    auto pool = o.Pool4->canonical();
    have4_ = true;
    base4_ = pool.network().to_uint();
    // A shift by 32 bits is undefined, so prefix 0 is handled apart. A /15 gives 0xFFFE0000.
    mask4_ = pool.prefix_length() == 0 ? 0 : ~uint32_t{0} << (32 - pool.prefix_length());
    if (o.Skip4) {
      auto skip = o.Skip4->canonical();
      uint32_t first = skip.network().to_uint();
      // A skipped range counts if it lies wholly inside the pool; otherwise it is ignored.
      if ((first & mask4_) == base4_ && skip.prefix_length() >= pool.prefix_length()) {
        skipFrom_ = first - base4_;
        skipLen_ = static_cast<uint32_t>(int64_t{1} << (32 - skip.prefix_length()));
      }
    }
    // Capped so that slots fit in int32_t. A /15 without a skipped /24 holds 131072 - 256 =
    // 130816.
    capacity = std::min<int64_t>((int64_t{1} << (32 - pool.prefix_length())) - skipLen_, int64_t{1} << 31);
  }
  if (o.Pool6) {
    auto pool = o.Pool6->canonical();
    // At most 96 prefix bits leave the low 32 for the IPv4 address. A mapped pool is ruled out
    // because plainAddr would turn its addresses into IPv4.
    if (!pool.network().is_v4_mapped() && pool.prefix_length() <= 96) pool6_ = pool;
  }
  // Without an IPv4 pool the capacity is 0, so no names get addresses even if there is an IPv6
  // pool.
  max_ = static_cast<int>(std::min<int64_t>(capacity, std::max(o.Max, 0)));
  keep_ = o.Keep;
}

std::optional<int32_t> Table::slotOf4(uint32_t v) const {
  if (!have4_ || (v & mask4_) != base4_) return std::nullopt;
  uint32_t off = v - base4_;
  // With 256 addresses skipped from offset 256, offset 255 is slot 255, offsets 256 to 511 have
  // none, and 512 is slot 256.
  if (off >= skipFrom_ && off - skipFrom_ < skipLen_) return std::nullopt;
  if (off >= skipFrom_) off -= skipLen_;
  if (off >= static_cast<uint32_t>(max_)) return std::nullopt;
  return static_cast<int32_t>(off);
}

std::optional<int32_t> Table::slotOf(const ip::address& a) const {
  auto p = plainAddr(a);
  if (p.is_v4()) return slotOf4(p.to_v4().to_uint());
  if (!pool6_) return std::nullopt;
  auto b = p.to_v6().to_bytes();
  // The low 32 bits name the slot; the twin of that slot must be the
  // address itself, which also tests the pool's prefix.
  uint32_t low = uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
  auto slot = slotOf4(low);
  if (!slot || addrsOf(*slot).V6 != p.to_v6()) return std::nullopt;
  return slot;
}

FakeAddrs Table::addrsOf(int32_t slot) const {
  uint32_t off = static_cast<uint32_t>(slot);
  // The inverse of slotOf4: in the same example slot 256 goes back to offset 512.
  if (off >= skipFrom_) off += skipLen_;
  FakeAddrs out{ip::address_v4(base4_ + off), std::nullopt};
  if (pool6_) {
    auto b = pool6_->network().to_bytes();
    auto v4 = out.V4.to_bytes();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    out.V6 = ip::address_v6(b);
  }
  return out;
}

void Table::unlinkFake(int32_t slot) { useListUnlink(entries_, slot, newest_, oldest_); }

void Table::markUsed(int32_t slot, steady_clock::time_point now) {
  entries_[slot].used = now;
  // Raised even when the slot is already the newest, since its time of use has changed. The caller
  // holds the lock.
  ++gen_;
  if (newest_ == slot) return;
  unlinkFake(slot);
  useListPushNewest(entries_, slot, newest_, oldest_);
}

std::optional<int32_t> Table::takeSlot(steady_clock::time_point now) {
  while (next_ < max_) {
    int32_t slot = next_++;
    if (static_cast<size_t>(slot) >= entries_.size()) entries_.resize(slot + 1);
    // Slots may already be held ahead of next_; those are passed over.
    if (!entries_[slot].held) return slot;
  }
  // A name used within keep_ is not evicted, so a full table refuses new names instead of giving
  // away a recent address.
  if (oldest_ == none || now - entries_[oldest_].used < keep_) return std::nullopt;
  int32_t slot = oldest_;
  auto& e = entries_[slot];
  byName_.erase(*e.name);
  unlinkFake(slot);
  e.name = nullptr;
  e.held = false;
  --held_;
  return slot;
}

std::optional<FakeAddrs> Table::Fake(std::string_view name) {
  if (name.empty()) return std::nullopt;
  int32_t slot;
  {
    std::lock_guard lock(mu_);
    auto now = clock_.Now();
    auto it = byName_.find(name);
    if (it != byName_.end()) {
      slot = it->second;
    } else {
      auto got = takeSlot(now);
      if (!got) return std::nullopt;
      slot = *got;
      auto& e = entries_[slot];
      // The entry points to the key inside byName_, so the map must keep it in place until
      // takeSlot erases it.
      e.name = &byName_.emplace(std::string(name), slot).first->first;
      e.held = true;
      ++held_;
    }
    markUsed(slot, now);
  }
  return addrsOf(slot);
}

std::optional<FakeAddrs> Table::FakeOf(std::string_view name) {
  int32_t slot;
  {
    // Unlike Fake, this neither takes a slot nor counts as a use.
    std::lock_guard lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    slot = it->second;
  }
  return addrsOf(slot);
}

bool Table::IsFake(const ip::address& a) const { return slotOf(a).has_value(); }

LookupResult Table::Lookup(const ip::address& a) {
  if (auto slot = slotOf(a)) {
    std::lock_guard lock(mu_);
    if (static_cast<size_t>(*slot) < entries_.size() && entries_[*slot].held) {
      return {*entries_[*slot].name, true, true};
    }
    // In the pool but without a name: fake, not found.
    return {"", true, false};
  }
  auto p = plainAddr(a);
  std::lock_guard lock(mu_);
  auto it = real_.find(p);
  if (it == real_.end()) return {};
  int32_t i = it->second;
  if (reals_[i].expires > clock_.Now()) return {reals_[i].name, false, true};
  // Expired entries are removed when looked up. Unlinking needs the links, so it comes before the
  // entry is cleared.
  unlinkReal(i);
  real_.erase(it);
  reals_[i] = realEntry{};
  realFree_.push_back(i);
  return {};
}

void Table::Touch(const ip::address& a) {
  auto slot = slotOf(a);
  if (!slot) return;
  std::lock_guard lock(mu_);
  // A slot not held must stay out of the use order, or takeSlot could pick it and follow its null
  // name.
  if (static_cast<size_t>(*slot) < entries_.size() && entries_[*slot].held) markUsed(*slot, clock_.Now());
}

void Table::unlinkReal(int32_t i) { useListUnlink(reals_, i, realNewest_, realOldest_); }

void Table::linkRealNewest(int32_t i) { useListPushNewest(reals_, i, realNewest_, realOldest_); }

void Table::NoteReal(std::string_view name, const ip::address& a, std::chrono::seconds ttl, bool direct) {
  auto p = plainAddr(a);
  if (name.empty() || p.is_unspecified() || slotOf(p)) return;
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  auto expires = now + std::max(ttl, std::chrono::seconds(0)) + realGrace;
  if (auto it = real_.find(p); it != real_.end()) {
    int32_t i = it->second;
    auto& e = reals_[i];
    // While the entry lives, a direct name replaces another and is not replaced by one, and the
    // later expiry wins. If the origin is the same or the entry has expired, the new values simply
    // replace the old.
    if (e.direct != direct && e.expires > now) {
      // A name learned by the direct route holds while it lasts.
      if (!e.direct) e.name = name;
      e.direct = true;
      e.expires = std::max(e.expires, expires);
    } else {
      e.name = name;
      e.direct = direct;
      e.expires = expires;
    }
    unlinkReal(i);
    linkRealNewest(i);
    return;
  }
  int32_t i;
  if (!realFree_.empty()) {
    i = realFree_.back();
    realFree_.pop_back();
  } else if (reals_.size() < static_cast<size_t>(realMax)) {
    i = static_cast<int32_t>(reals_.size());
    reals_.emplace_back();
  } else {
    i = realOldest_;
    // Both steps need the old links and address, so they precede the overwrite.
    unlinkReal(i);
    real_.erase(reals_[i].ip);
  }
  reals_[i] = realEntry{p, std::string(name), direct, expires, none, none};
  linkRealNewest(i);
  real_.emplace(p, i);
}

bool Table::Changed() const {
  std::lock_guard lock(mu_);
  return gen_ != saved_;
}

int Table::Names() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Table::reset() {
  entries_.clear();
  byName_.clear();
  next_ = 0;
  newest_ = oldest_ = none;
  held_ = 0;
  // Counted up and not zeroed, so that Changed sees the reset. Takes no lock itself and leaves the
  // real addresses alone.
  ++gen_;
}

}  // namespace vrx::dns
