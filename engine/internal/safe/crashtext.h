// A fixed buffer that the crash handler builds its lines in: no allocation,
// nothing but arithmetic, safe inside a signal handler. Text beyond the
// buffer is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrx::safe {

class crashText {
 public:
  crashText& add(std::string_view s) {
    for (char c : s) put(c);
    return *this;
  }
  crashText& num(int64_t v) {
    uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    if (v < 0) put('-');
    return unsigned_(u, 10, 1);
  }
  crashText& hex(uint64_t v) { return unsigned_(v, 16, 1); }
  // Milliseconds since the epoch as 2025-01-31T23:59:59.042Z.
  crashText& utc(int64_t ms) {
    int64_t secs = ms / 1000, frac = ms % 1000;
    if (frac < 0) {
      frac += 1000;
      secs--;
    }
    int64_t days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      days--;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    unsigned_(uint64_t(y), 10, 4).put('-');
    unsigned_(uint64_t(m), 10, 2).put('-');
    unsigned_(uint64_t(d), 10, 2).put('T');
    unsigned_(uint64_t(rem / 3600), 10, 2).put(':');
    unsigned_(uint64_t(rem / 60 % 60), 10, 2).put(':');
    unsigned_(uint64_t(rem % 60), 10, 2).put('.');
    return unsigned_(uint64_t(frac), 10, 3).put('Z');
  }
  const char* data() const { return buf_; }
  size_t size() const { return n_; }
  void reset() { n_ = 0; }

 private:
  crashText& put(char c) {
    if (n_ < sizeof buf_) buf_[n_++] = c;
    return *this;
  }
  crashText& unsigned_(uint64_t v, unsigned base, int width) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && k < 24);
    while (k < width && k < 24) digits[k++] = '0';
    while (k > 0) put(digits[--k]);
    return *this;
  }

  char buf_[512];
  size_t n_ = 0;
};

}  // namespace vrx::safe
