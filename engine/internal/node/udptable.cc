/*
 * Decides what becomes of each first handshake message and remembers those in progress or lately
 * answered. readInit opens a datagram and yields the digest and cookie that initLocked turns into
 * a verdict: drop, send a cookie, resend the kept answer or start a handshake. A started entry is
 * then settled through answeredLocked, silencedLocked or doneLocked, while tickLocked expires
 * settled entries and rotates the cookie secret. The entry map, the prefix counts and the list of
 * settled entries describe the same entries, so they must change together under the caller's lock.
 */
#include "engine/internal/node/udptable.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/internal/noise/crypto.h"

namespace vrx::node {

namespace ip = asio::ip;

carrier::CookieBytes MakeCookie(const secret::Key& s, const UDPAddr& client) {
  ip::address a = client.address();
  if (a.is_v4()) a = ip::make_address_v6(ip::v4_mapped, a.to_v4());
  auto v6 = a.to_v6();
  v6.scope_id(0);
  auto addr = v6.to_bytes();
  // High byte first: port 443 is hashed as 01 bb.
  uint8_t port[2] = {static_cast<uint8_t>(client.port() >> 8), static_cast<uint8_t>(client.port())};
  std::array<uint8_t, 32> key = s.Reveal();
  auto h = noise::Hash({key, addr, port});
  // Wipes the revealed copy with a call the compiler will not drop, as it may a plain memset.
  OPENSSL_cleanse(key.data(), key.size());
  carrier::CookieBytes c;
  std::memcpy(c.data(), h.data(), c.size());
  return c;
}

udpRead readInit(const carrier::UDPKeys& keys, std::span<uint8_t> datagram) {
  udpRead r;
  // Opening overwrites the datagram, and msg1 stays usable only as long as that buffer does.
  auto env = keys.OpenEnvelope(datagram, datagram);
  if (!env) return r;
  if (env->Type != carrier::HandshakeInit) {
    r.kind = udpReadNotInit;
    return r;
  }
  if (datagram.size() < carrier::InitMin) {
    r.kind = udpReadShort;
    return r;
  }
  r.kind = udpReadInit;
  std::copy_n(env->Nonce.begin(), carrier::EchoLen, r.echo.begin());
  // The digest leaves out the nonce and cookie, so the same message 1 sent again with a cookie
  // added still finds its entry.
  r.key = noise::Hash({env->Message});
  r.cookie = env->Cookie;
  r.msg1 = env->Message;
  return r;
}

Result<std::vector<uint8_t>> sealCookieAnswer(const carrier::UDPKeys& keys, size_t size, const carrier::EchoBytes& echo,
                                              const carrier::CookieBytes& cookie) {
  constexpr size_t natural = carrier::envelopeOverhead + 1 + carrier::EchoLen + carrier::CookieLen;
  // The outer max keeps the range from inverting: were natural 100 and size 90, both bounds would
  // be 100.
  auto n = carrier::uniformInt({}, natural, std::max(natural, std::min(size, carrier::CookieMax)));
  if (!n) return n.error();
  std::vector<uint8_t> out;
  if (auto r = keys.SealCookie(out, *n, {}, echo, cookie); !r) return r.error();
  return out;
}

Result<std::vector<uint8_t>> sealResponseAnswer(const carrier::UDPKeys& keys, uint64_t nodeTime,
                                                std::span<const uint8_t> msg2, size_t size,
                                                const carrier::EchoBytes& echo) {
  const size_t natural = carrier::initNatural(msg2.size());
  // Capped at the envelope's largest size, which a drawn size above it
  // would fail.
  auto n = carrier::uniformInt({}, natural, std::max(natural, std::min(size, carrier::InitMax)));
  if (!n) return n.error();
  std::vector<uint8_t> out;
  if (auto r = keys.SealResponse(out, nodeTime, msg2, *n, echo); !r) return r.error();
  return out;
}

udpTable::udpTable(keySource keys) : keys_(std::move(keys)) {
  if (!keys_) keys_ = [] { return secret::RandomKey(); };
  rotate(rt::Duration(0));
  previous_ = secret::Key();
}

udpTable::~udpTable() { closeLocked(); }

// Keeping the old secret lets a cookie outlive one rotation: one made at 119 s still passes after
// the rotation at 120 s, until the next. A failed draw changes nothing, rotatedAt_ included.
void udpTable::rotate(rt::Duration now) {
  auto k = keys_();
  if (!k) return;  // the next tick tries again
  previous_ = secret_;
  secret_ = *k;
  rotatedAt_ = now;
}

// Cookies start at half of a limit, rounded up: with preAuth 5, from the third entry. Settled
// entries count towards that total, but silenced ones no longer count for their prefix.
bool udpTable::cookieRequiredLocked(udpShared& s, admKey prefix, rt::Duration now) const {
  if (static_cast<int64_t>(entries_.size()) >= (s.preAuth() + 1) / 2) return true;
  if (auto it = prefixes_.find(prefix); it != prefixes_.end() && it->second >= (s.perPrefix() + 1) / 2) return true;
  auto ahead = s.ahead(prefix, now);
  return ahead && *ahead > s.halfSpent();
}

bool udpTable::cookieValidLocked(const UDPAddr& from, const carrier::CookieBytes& cookie) const {
  bool ok = false;
  for (const secret::Key* k : {&secret_, &previous_}) {
    if (k->IsZero()) continue;
    auto want = MakeCookie(*k, from);
    // Accumulates without an early exit, so the timing does not tell which secret matched.
    ok |= CRYPTO_memcmp(want.data(), cookie.data(), want.size()) == 0;
  }
  return ok;
}

udpVerdict udpTable::cookieLocked(udpShared& s, const UDPAddr& from, admKey prefix, rt::Duration now) {
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The budgets belong to whole seconds of now, so a full one may be spent just before a boundary
  // and another just after.
  if (second != cookieSecond_) {
    cookieSecond_ = second;
    cookiesSent_ = 0;
    cookiesByPrefix_.clear();
  }
  uint64_t& mine = cookiesByPrefix_[prefix];
  if (secret_.IsZero() || cookiesSent_ >= udpCookiesPerSecond || mine >= udpCookiesPerPrefix) {
    // The lookup above inserted a zero count. Erasing it keeps the map to prefixes that were sent
    // a cookie this second, at most udpCookiesPerSecond of them.
    if (mine == 0) cookiesByPrefix_.erase(prefix);
    s.counts().UDPCookiesCapped++;
    return {};
  }
  cookiesSent_++;
  mine++;
  s.counts().UDPCookiesSent++;
  udpVerdict v;
  v.kind = udpCookie;
  v.cookie = MakeCookie(secret_, from);
  return v;
}

// The prefix limit comes first, as it is never relieved by eviction. Only settled entries are on
// the list, so a table full of working ones refuses the newcomer.
bool udpTable::roomLocked(udpShared& s, admKey prefix) {
  if (auto it = prefixes_.find(prefix); it != prefixes_.end() && it->second >= s.perPrefix()) return false;
  if (static_cast<int64_t>(entries_.size()) < s.preAuth()) return true;
  if (!head_) return false;
  removeLocked(head_, true);
  s.counts().UDPEvicted++;
  return true;
}

// The order matters: duplicates are settled before they cost a cookie or rate, a sender owing a
// cookie is not charged to the rate table, and eviction comes last, so only a message that passed
// the rest can push out an entry.
udpVerdict udpTable::initLocked(udpShared& s, const UDPAddr& from, admKey prefix, rt::Duration now, const Digest& key,
                                const carrier::CookieBytes& cookie) {
  if (s.closed()) return {};
  if (auto it = entries_.find(key); it != entries_.end()) {
    udpEntry& e = *it->second;
    // Answered at 1.00 s, a duplicate at 1.05 s is dropped and one at 1.10 s is resent; the next
    // must wait until 1.20 s. While the entry is still working there is no answer to repeat.
    if (e.state == udpAnswered && e.from == from && e.resent < udpResends && now - e.lastSent >= udpResendGap &&
        now - e.answeredAt < udpAnswerKeep) {
      e.resent++;
      e.lastSent = now;
      s.counts().UDPDuplicatesAnswered++;
      udpVerdict v;
      v.kind = udpResend;
      v.msg2 = e.msg2;
      return v;
    }
    s.counts().UDPDuplicatesDropped++;
    return {};
  }
  if (cookieRequiredLocked(s, prefix, now)) {
    if (!cookieValidLocked(from, cookie)) return cookieLocked(s, from, prefix, now);
    s.counts().UDPCookiesAccepted++;
  }
  if (!s.take(prefix, now)) {
    s.counts().UDPOverRate++;
    return {};
  }
  if (!roomLocked(s, prefix)) {
    s.counts().UDPTableFull++;
    return {};
  }
  auto e = std::make_shared<udpEntry>();
  e->key = key;
  e->from = from;
  e->prefix = prefix;
  entries_.emplace(key, e);
  prefixes_[prefix]++;
  s.counts().UDPHandshakes++;
  udpVerdict v;
  v.kind = udpStart;
  v.entry = std::move(e);
  return v;
}

// Appending keeps the list ordered by answeredAt as long as now does not run backwards, which is
// why tickLocked looks only at the head. The links own nothing; entries_ does.
void udpTable::linkAnswered(udpEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
}

void udpTable::unlinkAnswered(udpEntry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
}

void udpTable::lowerPrefix(admKey k) {
  auto it = prefixes_.find(k);
  if (it == prefixes_.end()) return;
  if (--it->second <= 0) prefixes_.erase(it);
}

// False means the entry was settled or removed meanwhile, for example by closeLocked; cancel is
// then discarded uncalled.
bool udpTable::answeredLocked(const udpEntryPtr& e, std::vector<uint8_t> msg2, rt::Duration now,
                              std::function<void()> cancel) {
  if (e->state != udpWorking) return false;
  e->state = udpAnswered;
  e->msg2 = std::move(msg2);
  e->cancel = std::move(cancel);
  e->answeredAt = e->lastSent = now;
  linkAnswered(e.get());
  return true;
}

// The entry stays so that duplicates are dropped until it expires, but its prefix gets the slot
// back at once.
void udpTable::silencedLocked(const udpEntryPtr& e, rt::Duration now) {
  if (e->state != udpWorking) return;
  e->state = udpSilenced;
  lowerPrefix(e->prefix);
  e->answeredAt = now;
  linkAnswered(e.get());
}

void udpTable::removeLocked(udpEntry* e, bool cancel) {
  if (e->state == udpGone) return;
  if (e->state == udpAnswered || e->state == udpSilenced) unlinkAnswered(e);
  // silencedLocked has already lowered the count for a silenced entry; doing it again would free
  // another entry's slot.
  if (e->state != udpSilenced) lowerPrefix(e->prefix);
  e->state = udpGone;
  e->msg2.clear();
  // Taken out before the erase, which may destroy e, and called once the table is consistent
  // again.
  auto fn = std::move(e->cancel);
  e->cancel = nullptr;
  // The map holds the last reference to e, perhaps: erase it last.
  entries_.erase(e->key);
  if (cancel && fn) fn();
}

// Expiry drops the cancel function without calling it, unlike eviction and closing.
void udpTable::tickLocked(rt::Duration now) {
  while (head_ && now - head_->answeredAt >= udpAnswerKeep) removeLocked(head_, false);
  if (now - rotatedAt_ >= udpCookieEvery) rotate(now);
}

// Cancels what was answered; a working entry has no cancel function yet, and marking it gone makes
// a late answeredLocked return false.
void udpTable::closeLocked() {
  while (!entries_.empty()) removeLocked(entries_.begin()->second.get(), true);
  head_ = tail_ = nullptr;
  prefixes_.clear();
}

}  // namespace vrx::node
