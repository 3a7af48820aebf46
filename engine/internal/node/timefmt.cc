/*
 * Converts between calendar text and a time held as Unix seconds, nanoseconds and a zone offset,
 * doing the date arithmetic itself. Formatting shifts the seconds by the offset, splits them into
 * days and a remainder and turns the days into a date; parsing checks the text and goes the
 * opposite way. Both sides share one reserved instant, midnight UTC on 0001-01-01, which stands
 * for an unset time.
 */
#include "engine/internal/node/timefmt.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

namespace vrx::node {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end: 1970-01-01 becomes year 1969,
  // day 306.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const int64_t zeroSec = daysFromCivil(1, 1, 1) * 86400;

Time now(bool local) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Time t{ts.tv_sec, int32_t(ts.tv_nsec), 0, true};
  if (local) {
    struct tm tm {};
    time_t s = ts.tv_sec;
    // If the conversion fails, the offset stays 0 and the time reads as UTC.
    if (::localtime_r(&s, &tm)) t.Offset = int32_t(tm.tm_gmtoff);
  }
  return t;
}

}  // namespace

Time NowLocal() { return now(true); }
Time NowUTC() { return now(false); }

std::string FormatRFC3339(const Time& in) {
  Time t = in;
  if (!t.Set) {
    t.Sec = zeroSec;
    t.Nsec = 0;
    t.Offset = 0;
  }
  int64_t local = t.Sec + t.Offset;
  // Rounds down, not towards zero, so the remainder is never negative: -1 gives day -1 and 86399,
  // which is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (t.Nsec != 0) {
    std::string frac = fmt::format("{:09}", t.Nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset == 0) {
    out += "Z";
  } else {
    int off = t.Offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return errs::New(fmt::format("parsing time \"{}\": not an RFC 3339 time", s)); };
  auto num = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length check comes before any direct index; 20 is the 19 characters of date and time plus
  // at least a zone letter.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes the table. February 29 passes here and is
  // settled by the leap year test.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t f;
    num(start, n, f);
    // Scales to nanoseconds: ".12" is read as 12 and multiplied by ten seven times, giving
    // 120000000.
    for (size_t i = n; i < 9; i++) f *= 10;
    nsec = f;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = int32_t((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local time, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01 gives 0.
  t.Sec = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.Nsec = int32_t(nsec);
  t.Offset = offset;
  t.Set = !(t.Sec == zeroSec && t.Nsec == 0);
  return t;
}

std::string FormatWhen(const Time& in) {
  if (!in.Set) return "-";
  std::string s = FormatRFC3339(in.UTC());
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

}  // namespace vrx::node
