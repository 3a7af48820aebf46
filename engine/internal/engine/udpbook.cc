/*
 * Keeps names and addresses straight between what an application sends and what it gets back.
 * Outbound, nameCase::lowered yields the lower-case name and records its spelling; inbound,
 * spelledSource restores that spelling through nameCase::of. Apart from these, labels maps an
 * answer's address and port back to a noted name, and orphans limits replies per flow slot.
 * Lookups made under a shared lock copy the name into the caller's buffer, so no view into a
 * guarded table escapes.
 */
#include "engine/internal/engine/udpbook.h"

#include <algorithm>
#include <cstring>

namespace vrx::engine {

namespace {

char bookLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool hasUpper(std::string_view name) noexcept {
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// --- spellings ---

void spellings::set(std::string_view lower, std::string_view spelled) {
  // Only the sending task writes, so it may read without the lock.
  auto it = byLower_.find(lower);
  // Repeated sends with the same spelling end here without the exclusive lock. Beyond this line an
  // empty spelling implies that the entry exists, which the erase below relies on.
  if (it == byLower_.end() ? spelled.empty() : it->second == spelled) return;
  std::unique_lock l(mu_);
  if (spelled.empty()) {
    byLower_.erase(it);
  } else if (it != byLower_.end()) {
    it->second.assign(spelled);
  } else {
    byLower_.emplace(std::string(lower), std::string(spelled));
  }
}

void spellings::clear() {
  std::unique_lock l(mu_);
  byLower_.clear();
}

std::string_view spellings::of(std::string_view name, nameBuf& buf) const {
  std::string_view key = name;
  // A name with capitals is stored under its lower-case form; one longer
  // than any valid name (a node may send 255 bytes) was never stored.
  std::array<char, wire::MaxDomainLen> low;
  if (hasUpper(name)) {
    if (name.size() > low.size()) return name;
    std::transform(name.begin(), name.end(), low.begin(), bookLower);
    key = std::string_view(low.data(), name.size());
  }
  std::shared_lock l(mu_);
  auto it = byLower_.find(key);
  if (it == byLower_.end() || it->second.size() > buf.size()) return name;
  // Copied while the lock is held, since the sending task may overwrite or erase the entry once it
  // is released.
  std::memcpy(buf.data(), it->second.data(), it->second.size());
  return std::string_view(buf.data(), it->second.size());
}

// --- names as sent ---

std::string_view nameCase::lowered(std::string_view name) {
  if (!hasUpper(name)) {
    spell_.set(name, {});
    return name;
  }
  auto it = lower_.find(name);
  if (it == lower_.end()) {
    // Two casings of one name take two entries here but share one in spell_, so clearing both maps
    // together keeps each within maxSpelled.
    if (lower_.size() >= maxSpelled) {
      lower_.clear();
      spell_.clear();
    }
    std::string low(name);
    std::transform(low.begin(), low.end(), low.begin(), bookLower);
    it = lower_.emplace(std::string(name), std::move(low)).first;
  }
  // Done for cached names too, so the latest casing wins: after A.com and then a.COM, answers read
  // a.COM.
  spell_.set(it->second, it->first);
  return it->second;
}

// --- labels ---

void labels::note(std::string_view name, const wire::IP& ip, uint16_t port) {
  {
    std::shared_lock l(mu_);
    if (of_) {
      for (size_t i = 0; i < n_; i++) {
        const auto& b = (*of_)[i];
        if (b.port == port && b.name == name) {
          // Already the newest entry with this address: nothing would change, so the exclusive
          // lock is skipped.
          if (b.ip == ip && b.seq == seq_) return;
          break;
        }
      }
    }
  }
  std::unique_lock l(mu_);
  seq_++;
  if (!of_) of_ = std::make_unique<std::array<label, maxLabels>>();
  label* slot = nullptr;
  for (size_t i = 0; i < n_ && !slot; i++)
    if ((*of_)[i].port == port && (*of_)[i].name == name) slot = &(*of_)[i];
  if (!slot) {
    if (n_ < maxLabels) {
      slot = &(*of_)[n_++];
    } else {
      slot = &*std::min_element(of_->begin(), of_->end(),
                                [](const label& a, const label& b) { return a.seq < b.seq; });
    }
    slot->name.assign(name);
    slot->port = port;
  }
  slot->ip = ip;
  slot->seq = seq_;
}

std::string_view labels::source(const wire::IP& ip, uint16_t port, nameBuf& buf) const {
  std::shared_lock l(mu_);
  if (!of_) return {};
  const label* best = nullptr;
  for (size_t i = 0; i < n_; i++) {
    const auto& b = (*of_)[i];
    // If A and then B are noted for one address, they carry seq 1 and 2 and B is returned; noting
    // A again gives it 3.
    if (b.port == port && b.ip == ip && (!best || b.seq > best->seq)) best = &b;
  }
  if (!best || best->name.size() > buf.size()) return {};
  std::memcpy(buf.data(), best->name.data(), best->name.size());
  return std::string_view(buf.data(), best->name.size());
}

// --- orphans ---

bool orphans::due(uint64_t flow, std::chrono::steady_clock::time_point now) {
  // The lowest bit is dropped, so flows 2 and 3 share slot 1, as does flow 130 (65 % 64).
  size_t slot = (flow >> 1) % orphanSlots;
  std::lock_guard l(mu_);
  if (used_[slot] && now - at_[slot] < orphanAnswer) return false;
  used_[slot] = true;
  at_[slot] = now;
  return true;
}

wire::RawAddr spelledSource(const wire::RawAddr& src, const nameCase& names, nameBuf& buf) {
  if (src.Type != wire::AddrDomain) return src;
  wire::RawAddr out = src;
  out.Domain = names.of(src.Domain, buf);
  return out;
}

}  // namespace vrx::engine
