#include "engine/internal/policy/holder.h"

#include <bit>
#include <functional>
#include <thread>

namespace vrx::policy {

namespace {

const Set absentSet;

// Slots in use by live threads, one bit each. A thread takes the lowest free
// slot when it first loads and gives it back when it ends, so up to 64
// threads at once never share one; beyond that, threads double up.
std::atomic<uint64_t> slotsTaken{0};

struct threadSlotOwner {
  uint32_t slot;
  bool owned;

  threadSlotOwner() {
    uint64_t taken = slotsTaken.load(std::memory_order_relaxed);
    for (;;) {
      if (~taken == 0) {
        slot = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 64);
        owned = false;
        return;
      }
      auto free = static_cast<uint32_t>(std::countr_one(taken));
      if (slotsTaken.compare_exchange_weak(taken, taken | uint64_t{1} << free, std::memory_order_relaxed)) {
        slot = free;
        owned = true;
        return;
      }
    }
  }
  ~threadSlotOwner() {
    if (owned) slotsTaken.fetch_and(~(uint64_t{1} << slot), std::memory_order_relaxed);
  }
};

}  // namespace

uint32_t Holder::threadSlot() noexcept {
  static_assert(slots == 64, "one bit of slotsTaken per slot");
  thread_local threadSlotOwner owner;
  return owner.slot;
}

const Set& Holder::Lease::operator*() const noexcept { return e_ ? e_->set : absentSet; }

void Holder::Lease::release() noexcept {
  if (e_ != nullptr) e_->refs[slot_].n.fetch_sub(1, std::memory_order_release);
  e_ = nullptr;
}

Holder::Lease& Holder::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    e_ = o.e_;
    slot_ = o.slot_;
    o.e_ = nullptr;
  }
  return *this;
}

Holder::Holder() = default;

Holder::~Holder() {
  delete current_.load(std::memory_order_acquire);
  for (entry* e : retired_) delete e;
}

// A load announces itself in its slot before it reads current_, so a Store
// that has swapped current_ and then sees every slot's announcements at zero
// knows that no load can still count itself on the old entry: from then on
// the old entry's counts only fall.
Holder::Lease Holder::Load() const {
  uint32_t slot = threadSlot();
  entering_[slot].n.fetch_add(1, std::memory_order_seq_cst);
  entry* e = current_.load(std::memory_order_seq_cst);
  if (e != nullptr) e->refs[slot].n.fetch_add(1, std::memory_order_relaxed);
  entering_[slot].n.fetch_sub(1, std::memory_order_release);
  return Lease(e, slot);
}

void Holder::Store(Set s) {
  auto* fresh = new entry{std::move(s), {}};
  std::lock_guard lock(mu_);
  entry* old = current_.exchange(fresh, std::memory_order_seq_cst);
  if (old != nullptr) retired_.push_back(old);
  for (const counter& c : entering_) {
    while (c.n.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  collect();
}

void Holder::collect() {
  std::erase_if(retired_, [](entry* e) {
    for (const counter& c : e->refs) {
      if (c.n.load(std::memory_order_acquire) != 0) return false;
    }
    delete e;
    return true;
  });
}

}  // namespace vrx::policy
