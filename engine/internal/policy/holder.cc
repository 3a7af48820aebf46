#include "engine/internal/policy/holder.h"

#include <thread>

namespace vrx::policy {

namespace {
const Set absentSet;
std::atomic<uint32_t> nextSlot{0};
}  // namespace

uint32_t Holder::threadSlot() noexcept {
  thread_local uint32_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % slots;
  return slot;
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
