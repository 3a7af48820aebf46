/*
 * Refills token buckets lazily from the time the caller passes, so no timer is needed. allow
 * spends a token or counts a refusal; report collects those counts and erases full buckets, which
 * makes room for new texts. Both hold mu_ throughout, as refill requires.
 */
#include "engine/internal/logx/limiter.h"

#include <algorithm>

namespace vrx::logx {

void limiter::refill(bucket& b, rt::TimePoint now) {
  if (b.fresh) {
    b.tokens = limitBurst;
    b.fresh = false;
  } else if (now > b.last) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(limitBurst, b.tokens + limitRate * elapsed);
  }
  b.last = now;
}

bool limiter::allow(std::string_view message, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  bucket* b;
  // The lookup takes the view as it is; a string is built just for a text new to the table.
  if (auto it = keys_.find(message); it != keys_.end()) {
    b = &it->second;
  } else if (keys_.size() >= limitKeys) {
    b = &others_;
  } else {
    b = &keys_.try_emplace(std::string(message)).first->second;
  }
  refill(*b, now);
  if (b->tokens >= 1) {
    b->tokens -= 1;
    return true;
  }
  b->suppressed++;
  return false;
}

limiter::summary limiter::report(rt::TimePoint now) {
  std::lock_guard lock(mu_);
  summary out;
  for (auto it = keys_.begin(); it != keys_.end();) {
    bucket& b = it->second;
    if (b.suppressed != 0) {
      out.messages.push_back({it->first, b.suppressed});
      b.suppressed = 0;
      ++it;
      continue;
    }
    refill(b, now);
    // A full bucket behaves like a fresh one, so erasing it changes no later answer.
    it = b.tokens >= limitBurst ? keys_.erase(it) : std::next(it);
  }
  out.others = others_.suppressed;
  others_.suppressed = 0;
  std::sort(out.messages.begin(), out.messages.end(),
            [](const suppressed& x, const suppressed& y) { return x.message < y.message; });
  return out;
}

size_t limiter::keys() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace vrx::logx
