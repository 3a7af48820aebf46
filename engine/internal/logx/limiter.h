// The per-message rate limit of the file logger: a token bucket per message
// text, so one message that floods cannot push the others out of the log.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/internal/rt/timesource.h"

namespace vrx::logx {

inline constexpr double limitRate = 10;     // records per second per message text, on average
inline constexpr double limitBurst = 50;    // records of one text allowed at once
inline constexpr size_t limitKeys = 1024;   // texts with a bucket of their own

// Buckets run on the monotonic clock: a step of the wall clock must not
// silence a message for hours.
class limiter {
 public:
  struct suppressed {
    std::string message;
    uint64_t suppressed = 0;
  };
  struct summary {
    std::vector<suppressed> messages;  // sorted by text
    uint64_t others = 0;               // texts beyond the table
  };

  bool allow(std::string_view message, rt::TimePoint now);
  // The counts refused since the last summary, reset; texts whose bucket is
  // full again are forgotten.
  summary report(rt::TimePoint now);
  size_t keys() const;

 private:
  struct bucket {
    double tokens = 0;
    rt::TimePoint last{};
    bool fresh = true;
    uint64_t suppressed = 0;
  };
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static void refill(bucket& b, rt::TimePoint now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket, textHash, std::equal_to<>> keys_;
  bucket others_;
};

}  // namespace vrx::logx
