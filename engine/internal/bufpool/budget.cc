#include "engine/internal/bufpool/budget.h"

namespace vrx::bufpool {

Budget::Budget(std::int64_t limit) : limit_(limit), changed_(std::make_shared<rt::Latch>()) {}

std::shared_ptr<Budget> NewBudget(std::int64_t limit) { return std::make_shared<Budget>(limit); }

bool Budget::TryReserveKeeping(std::int64_t n, std::int64_t keep) {
  if (n <= 0) return true;
  std::lock_guard lock(mu_);
  // A negative keep would let reservations run past the limit; and the sum
  // is taken wide, so a huge n fails instead of wrapping around.
  if (keep < 0) keep = 0;
  using wide = __int128;
  if (wide(used_) + n > wide(limit_.load(std::memory_order_relaxed)) - keep) return false;
  used_ += n;
  return true;
}

std::shared_ptr<rt::Latch> Budget::takeSignalLocked() {
  if (!waited_) return nullptr;
  waited_ = false;
  return std::exchange(changed_, std::make_shared<rt::Latch>());
}

void Budget::Release(std::int64_t n) {
  if (n <= 0) return;
  std::shared_ptr<rt::Latch> fire;
  {
    std::lock_guard lock(mu_);
    used_ -= n;
    fire = takeSignalLocked();
  }
  // Waking runs the waiters' completion machinery: keep it out of the budget
  // lock, which is innermost for every caller.
  if (fire) fire->Close();
}

void Budget::SetLimit(std::int64_t limit) {
  std::shared_ptr<rt::Latch> fire;
  {
    std::lock_guard lock(mu_);
    std::int64_t old = limit_.exchange(limit, std::memory_order_acq_rel);
    if (limit > old) fire = takeSignalLocked();
  }
  if (fire) fire->Close();
}

std::shared_ptr<rt::Latch> Budget::Released() {
  std::lock_guard lock(mu_);
  waited_ = true;
  return changed_;
}

std::int64_t Budget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace vrx::bufpool
