// A shared_ptr that threads read and replace as a whole: the snapshots that
// hot paths read without other locks and their owner swaps in.
//
// Not std::atomic<std::shared_ptr>: in libstdc++ 12 its load gives back the
// internal lock with relaxed order, so the load's read of the pointer is not
// ordered before the next store's write of it. That is a data race (the
// thread sanitizer reports it), and a weakly ordered CPU may let the read
// see the new pointer beside the old count. A mutex held for the copy alone
// costs about the same as that lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vrx::rt {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  // The value it replaces is released after the lock: its destructor may
  // do anything, loads of this included.
  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    {
      std::lock_guard lock(mu_);
      p_.swap(p);
    }
    return p;
  }
  // Replaces the pointer with desired if it is expected and says whether it
  // did; either way expected ends up holding what was there.
  bool compareExchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    {
      std::lock_guard lock(mu_);
      if (p_ != expected) {
        expected = p_;
        return false;
      }
      p_.swap(desired);
    }
    return true;  // desired, now the old value, is released here
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace vrx::rt
