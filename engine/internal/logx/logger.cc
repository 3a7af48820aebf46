#include "engine/internal/logx/logger.h"

#include <unistd.h>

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

// A value needs quotes when a reader could not tell where it ends.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7f) return true;
  }
  return false;
}

std::mutex defaultMu;
std::shared_ptr<Logger> defaultLogger;

}  // namespace

Logger& Discard() {
  static DiscardLogger* d = new DiscardLogger();
  return *d;
}

std::string CaptureLogger::Record::Get(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  return {};
}

void CaptureLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::lock_guard lock(mu_);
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

std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "level=";
  line += LevelName(level);
  line += " msg=";
  line += gofmt::Quote(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += NeedsQuote(a.value) ? gofmt::Quote(a.value) : a.value;
  }
  return line;
}

void StderrLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  char stamp[40];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
  snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", ts.tv_nsec / 1000000);
  std::string line = "time=";
  line += stamp;
  line += ' ';
  line += FormatRecord(level, msg, attrs);
  line += '\n';
  // One write per record keeps lines from different threads whole.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(defaultMu);
  if (!defaultLogger) defaultLogger = std::make_shared<StderrLogger>();
  return defaultLogger;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(defaultMu);
  defaultLogger = logger ? std::move(logger) : std::make_shared<StderrLogger>();
}

}  // namespace vrx::logx
