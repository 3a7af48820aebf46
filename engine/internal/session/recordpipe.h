// Records handed in order from one of a lane's tasks to the other when the
// two run on different loops: the sealer to the writer, the reader to the
// opener. At most a few records wait, so a producer that runs ahead waits
// for room; the buffers go back to the producer's side for reuse, so they do
// not pile up in the consumer thread's pool cache while the producer's runs
// dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/signal.h"

namespace vrx::session {

class recordPipe {
 public:
  struct item {
    bufpool::Buffer buf;
    // Bytes of buf in use; 0 for the end marker alone.
    size_t n = 0;
    // The producer ends behind this one, for err.
    bool last = false;
    Error err;
  };

  explicit recordPipe(size_t cap) : cap_(cap) {}
  ~recordPipe() {
    for (auto& it : queue_) bufpool::PutRecord(std::move(it.buf));
    for (auto& b : spare_) bufpool::PutRecord(std::move(b));
  }
  recordPipe(const recordPipe&) = delete;
  recordPipe& operator=(const recordPipe&) = delete;

  // The producer's side.

  // A record buffer at its whole length: a spare one when there is one.
  bufpool::Buffer take() {
    {
      std::lock_guard lock(mu_);
      idle_ = false;
      if (!spare_.empty()) {
        bufpool::Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    bufpool::Buffer b = bufpool::GetRecord();
    b.SetLen(b.capacity());
    return b;
  }
  // A buffer take gave that carried nothing.
  void putBack(bufpool::Buffer b) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(b));
  }
  // True when the queue is full; room is then notified once half of it has
  // gone.
  bool full() {
    std::lock_guard lock(mu_);
    if (queue_.size() < cap_) return false;
    roomWanted_ = true;
    return true;
  }
  rt::Signal& room() noexcept { return room_; }
  void push(item it) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = queue_.empty();
      queue_.push_back(std::move(it));
    }
    // The consumer waits only on an empty queue.
    if (first) ready_.Notify();
  }
  // The producer waits for work: it keeps no buffer meanwhile, and those
  // that come back until it takes one again go to the pool.
  void idle() {
    std::vector<bufpool::Buffer> free;
    {
      std::lock_guard lock(mu_);
      idle_ = true;
      free.swap(spare_);
    }
    for (auto& b : free) bufpool::PutRecord(std::move(b));
  }

  // The consumer's side.

  // Moves up to max records, oldest first, into out (emptied first).
  void pop(std::vector<item>& out, size_t max) {
    out.clear();
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && out.size() < max) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (roomWanted_ && queue_.size() <= cap_ / 2) {
        roomWanted_ = false;
        wake = true;
      }
    }
    if (wake) room_.Notify();
  }
  rt::Signal& ready() noexcept { return ready_; }
  // Returns a popped record's buffer. Spares are kept while the producer
  // runs ahead; once the consumer has caught up one is enough, so a quiet
  // lane holds no more than it did in one task.
  void giveBack(bufpool::Buffer b) {
    {
      std::lock_guard lock(mu_);
      if (!idle_ && (!queue_.empty() || spare_.empty())) {
        spare_.push_back(std::move(b));
        return;
      }
    }
    bufpool::PutRecord(std::move(b));
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::deque<item> queue_;
  std::vector<bufpool::Buffer> spare_;
  bool roomWanted_ = false;
  bool idle_ = false;
  rt::Signal ready_, room_;
};

}  // namespace vrx::session
