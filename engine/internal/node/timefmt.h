// Wall-clock instants as the node's files and answers write them: RFC 3339
// with up to nine fractional digits (trailing zeros dropped) and the zone
// offset they were taken in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::node {

struct Time {
  // Seconds and nanoseconds since 1970-01-01 UTC; offset is the zone's
  // distance from UTC in seconds, used only for writing.
  int64_t Sec = 0;
  int32_t Nsec = 0;
  int32_t Offset = 0;
  bool Set = false;  // unset is the zero time (year 1)

  bool IsZero() const noexcept { return !Set; }
  Time UTC() const noexcept {
    Time t = *this;
    t.Offset = 0;
    return t;
  }
  // Instants, regardless of zone; the zero time is before every set one.
  friend bool operator<(const Time& a, const Time& b) noexcept {
    if (a.Set != b.Set) return !a.Set;
    if (a.Sec != b.Sec) return a.Sec < b.Sec;
    return a.Nsec < b.Nsec;
  }
  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.Set == b.Set && (!a.Set || (a.Sec == b.Sec && a.Nsec == b.Nsec));
  }
};

// The current time in the local zone and in UTC.
Time NowLocal();
Time NowUTC();

// RFC 3339 with nanoseconds, trailing zeros dropped; the zero time is
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);
// Reads what FormatRFC3339 writes (any number of fractional digits up to
// nine, "Z" or an offset); "0001-01-01T00:00:00Z" reads as the zero time.
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05" in UTC; "-" for the zero time.
std::string FormatWhen(const Time& t);

}  // namespace vrx::node
