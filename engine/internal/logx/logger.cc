/*
 * Turns records into single lines of key=value text and provides the simple loggers around that
 * format. A record flows from AppendRecord through AppendTime and appendBody to AppendValue, which
 * quotes where a bare value would be ambiguous; FormatRecord takes the same path without time and
 * newline. The time stamp is cached per thread and needs no lock, while the process-wide default
 * logger and the captured records are guarded by mutexes.
 */
#include "engine/internal/logx/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vrx::logx {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

class DiscardLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Log(Level, std::string_view, std::span<const Attr>) override {}
};

// A value needs quotes when a reader could not tell where it ends or what
// it holds.
constexpr std::array<bool, 128> asciiNeedsQuote = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c <= ' '; c++) t[c] = true;
  // The backslash is left out: it needs escaping inside quotes but does not call for them, so
  // back\slash stays bare.
  t['"'] = t['='] = t[0x7f] = true;
  return t;
}();

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = v[i];
    if (c < 0x80) {
      if (asciiNeedsQuote[c]) return true;
      i++;
      continue;
    }
    // Valid UTF-8 stays bare; anything else is escaped.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // Refuses stray continuation bytes, the leads 0xc0 and 0xc1, leads above 0xf4 and sequences
    // cut off by the end. The length check must come before v[i + 1] is read.
    if (n == 0 || c > 0xf4 || i + n > v.size()) return true;
    unsigned char c1 = v[i + 1];
    if ((c1 & 0xc0) != 0x80) return true;
    if (c == 0xe0 && c1 < 0xa0) return true;  // overlong
    if (c == 0xed && c1 > 0x9f) return true;  // surrogate
    if (c == 0xf0 && c1 < 0x90) return true;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return true;  // beyond U+10FFFF
    for (size_t k = 2; k < n; k++) {
      if ((static_cast<unsigned char>(v[i + k]) & 0xc0) != 0x80) return true;
    }
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuote(v)) {
    out += v;
    return;
  }
  // Printable ASCII, the usual quoted value, is escaped in place; anything
  // else takes the general quoting.
  for (unsigned char c : v) {
    if (c < ' ' || c >= 0x7f) {
      out += gofmt::Quote(v);
      return;
    }
  }
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The seconds part and zone of the last time stamp this thread wrote:
// localtime_r costs far more than a record, and the zone rarely changes
// within a second.
struct stampCache {
  // No time stamp yields this second, so the first call on a thread fills the cache.
  int64_t sec = INT64_MIN;
  char head[24] = {};  // 2025-01-31T23:59:59
  char zone[40] = {};  // Z or +01:00
};

std::mutex defaultMu;
std::shared_ptr<Logger> defaultLogger;

}  // namespace

void WithAttrs::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  thread_local std::vector<Attr> all;
  all.assign(attrs_.begin(), attrs_.end());
  all.insert(all.end(), attrs.begin(), attrs.end());
  base_.Log(level, msg, all);
  all.clear();
}

Logger& Discard() {
  // Never deleted, so code that runs during static destruction can still log to it.
  static DiscardLogger* d = new DiscardLogger();
  return *d;
}

// The first match wins. A missing key and an empty value both give an empty string.
std::string CaptureLogger::Record::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  return {};
}

void CaptureLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::lock_guard lock(mu_);
  // Copies the text and the attribute list, since both arguments are views that may end with the
  // call.
  records_.push_back(Record{level, std::string(msg), std::vector<Attr>(attrs.begin(), attrs.end())});
}

std::vector<CaptureLogger::Record> CaptureLogger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<CaptureLogger::Record> CaptureLogger::Find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.msg == msg) out.push_back(r);
  }
  return out;
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local stampCache cache;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t sec = ms / 1000;
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 ms gives second 0 and
  // -1, which becomes second -1 and .999.
  if (frac < 0) {
    frac += 1000;
    sec--;
  }
  // A zone changed within the cached second shows from the next different second on.
  if (sec != cache.sec) {
    time_t tt = static_cast<time_t>(sec);
    tm parts{};
    localtime_r(&tt, &parts);
    strftime(cache.head, sizeof cache.head, "%Y-%m-%dT%H:%M:%S", &parts);
    long off = parts.tm_gmtoff;
    if (off == 0) {
      snprintf(cache.zone, sizeof cache.zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is removed before dividing, so hours and minutes both come out positive: -12600 s
      // gives 3 and 210 % 60 = 30, hence -03:30.
      if (off < 0) off = -off;
      snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
    }
    cache.sec = sec;
  }
  // Pads to three digits by hand: 42 becomes .042.
  char msText[5] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                    static_cast<char>('0' + frac % 10), 0};
  out += cache.head;
  out += msText;
  out += cache.zone;
}

std::string Logger::TimeText(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

namespace {

// Message and keys are quoted by the same rule as values, so a space in any of them cannot split a
// field.
void appendBody(std::string& out, Level level, std::string_view msg, std::span<const Attr> attrs) {
  out += "level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    AppendValue(out, a.key);
    out += '=';
    AppendValue(out, a.value);
  }
}

}  // namespace

std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line;
  appendBody(line, level, msg, attrs);
  return line;
}

// Appends without clearing out, so a caller can reuse one buffer but must empty it between
// records.
void AppendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                  std::span<const Attr> attrs) {
  out += "time=";
  AppendTime(out, t);
  out += ' ';
  appendBody(out, level, msg, attrs);
  out += '\n';
}

void StderrLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  AppendRecord(line, std::chrono::system_clock::now(), level, msg, attrs);
  // One write per record keeps lines from different threads whole.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Returns shared ownership, so a logger replaced by SetDefault lives on while a caller still holds
// it.
std::shared_ptr<Logger> Default() {
  std::lock_guard lock(defaultMu);
  if (!defaultLogger) defaultLogger = std::make_shared<StderrLogger>();
  return defaultLogger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(defaultMu);
  // Null brings back a stderr logger, so Default never returns null.
  defaultLogger = logger ? std::move(logger) : std::make_shared<StderrLogger>();
}

}  // namespace vrx::logx
