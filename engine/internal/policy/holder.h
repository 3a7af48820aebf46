// The engine's current rule set, swapped whole while flows keep deciding.
//
// Every flow loads the set once and decides on it, from many threads at
// once. A shared reference count would make every load a write to one cache
// line that all deciding threads fight over, so a set's count is spread over
// per-thread slots: a load touches only its own thread's slot, and a
// replaced set is freed once every slot's count for it has drained.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/internal/policy/set.h"

namespace vrx::policy {

class Holder {
  struct entry;

 public:
  // One flow's hold on a set: the set stays alive while the lease does. A
  // lease can move (to another task or thread) but not be copied; a flow
  // that wants another loads again.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : e_(o.e_), slot_(o.slot_) { o.e_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // The set; the absent set (every flow to a node, automatic choice) when
    // nothing was stored yet.
    const Set& operator*() const noexcept;
    const Set* operator->() const noexcept { return &**this; }
    // Whether a set had been stored.
    explicit operator bool() const noexcept { return e_ != nullptr; }

   private:
    friend class Holder;
    Lease(entry* e, uint32_t slot) noexcept : e_(e), slot_(slot) {}
    void release() noexcept;

    entry* e_ = nullptr;
    uint32_t slot_ = 0;
  };

  Holder();
  // Every lease must have ended.
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The current set. Takes no lock.
  Lease Load() const;
  // Replaces the current set; leases on the old one finish on it. Stores
  // are serialised among themselves; readers never wait for them.
  void Store(Set s);

 private:
  static constexpr uint32_t slots = 64;
  struct alignas(64) counter {
    std::atomic<int64_t> n{0};
  };
  struct entry {
    Set set;
    counter refs[slots];
  };
  static uint32_t threadSlot() noexcept;
  void collect();

  std::atomic<entry*> current_{nullptr};
  // Loads between reading current_ and counting themselves on that entry.
  mutable counter entering_[slots];
  std::mutex mu_;                 // Store
  std::vector<entry*> retired_;   // replaced sets that may still be leased
};

}  // namespace vrx::policy
