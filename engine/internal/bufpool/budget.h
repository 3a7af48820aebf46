// The process's byte budget: sessions, the capture, the DNS server, the
// engine and the node reserve the bytes they hold in queues against one
// limit, so memory stays bounded whatever peers and applications do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/internal/rt/signal.h"

namespace vrx::bufpool {

class Budget {
 public:
  explicit Budget(std::int64_t limit);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Reserves n bytes when at least keep bytes of the limit stay unreserved
  // afterwards. n <= 0 succeeds at once and reserves nothing; a negative
  // keep counts as 0.
  bool TryReserveKeeping(std::int64_t n, std::int64_t keep);
  bool TryReserve(std::int64_t n) { return TryReserveKeeping(n, 0); }

  // Gives back n bytes reserved earlier; n <= 0 does nothing.
  void Release(std::int64_t n);

  // Lowering the limit takes nothing back: reservations above it stay and
  // further ones fail until enough is released. Raising it wakes waiters.
  void SetLimit(std::int64_t limit);

  // The signal that fires at the next release or limit raise. Fetch it
  // before trying to reserve, and wait on it only after the attempt failed:
  // a release in between then still wakes the waiter.
  std::shared_ptr<rt::Latch> Released();

  std::int64_t Limit() const noexcept { return limit_.load(std::memory_order_acquire); }
  std::int64_t Used() const;

 private:
  // With mu_ held: hands out the current signal to fire once mu_ is
  // released, when someone holds it.
  std::shared_ptr<rt::Latch> takeSignalLocked();

  mutable std::mutex mu_;
  std::atomic<std::int64_t> limit_;
  std::int64_t used_ = 0;
  std::shared_ptr<rt::Latch> changed_;
  // Someone fetched changed_ since it last fired; until then releases need
  // not recreate it.
  bool waited_ = false;
};

std::shared_ptr<Budget> NewBudget(std::int64_t limit);

}  // namespace vrx::bufpool
