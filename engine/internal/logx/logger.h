// The structured logging interface every component takes. A record is a
// level, a lower-case message saying what happened and what happens next,
// and key/value attributes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::logx {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);

// A level that several loggers share and that may change while they run.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : level_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

struct Attr {
  std::string key;
  std::string value;  // the value as %v prints it
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  // Whether a record with this message may be logged now, asked before its
  // attributes are turned into text, so that a refused record costs only
  // this question. Log takes only records that passed it.
  virtual bool Admit(std::string_view msg) { return true; }
  virtual void Log(Level level, std::string_view msg, std::span<const Attr> attrs) = 0;

  // Attributes come as alternating keys and values: Info("dial failed",
  // "node", name, "err", err).
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) {
    Emit(Level::Debug, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) {
    Emit(Level::Info, msg, kv...);
  }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) {
    Emit(Level::Warn, msg, kv...);
  }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) {
    Emit(Level::Error, msg, kv...);
  }

  template <class... KV>
  void Emit(Level level, std::string_view msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key/value pairs");
    if (!Enabled(level) || !Admit(msg)) return;
    // A fixed array: a record allocates nothing beyond its texts.
    std::array<Attr, sizeof...(KV) / 2> attrs;
    AddPairs(attrs.data(), kv...);
    Log(level, msg, attrs);
  }

  // The text of one attribute value: strings as they are, errors by their
  // text, durations as 1m30.5s, times as the records' own time stamps.
  template <class V>
  static std::string ValueText(const V& value) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<D, vrx::Error>) {
      return value.Message();
    } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
      return std::to_string(value);
    } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
      return TimeText(value);
    } else if constexpr (requires { typename D::rep; typename D::period; } && !gofmt::HasString<D>) {
      return gofmt::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    } else {
      return gofmt::Sprintf("%v", value);
    }
  }

  // RFC 3339 local time with milliseconds and the zone's offset.
  static std::string TimeText(std::chrono::system_clock::time_point t);

 private:
  static void AddPairs(Attr*) {}
  template <class K, class V, class... Rest>
  static void AddPairs(Attr* out, const K& key, const V& value, const Rest&... rest) {
    out->key = std::string_view(key);
    out->value = ValueText(value);
    AddPairs(out + 1, rest...);
  }
};

// A logger that puts fixed attributes before each record's own and hands
// the record to base, through base's level, rate limit and queue.
class WithAttrs final : public Logger {
 public:
  WithAttrs(Logger& base, std::vector<Attr> attrs) : base_(base), attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return base_.Enabled(level); }
  bool Admit(std::string_view msg) override { return base_.Admit(msg); }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;

 private:
  Logger& base_;
  std::vector<Attr> attrs_;
};

// Drops everything.
Logger& Discard();

// Keeps every record, for tests.
class CaptureLogger final : public Logger {
 public:
  struct Record {
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    // The value of key, or empty when absent.
    std::string Get(std::string_view key) const;
  };

  bool Enabled(Level) const override { return true; }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;
  std::vector<Record> Records() const;
  // Records with this message.
  std::vector<Record> Find(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return Find(msg).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// One text line per record on standard error: the logger of last resort,
// used until a program installs its own.
class StderrLogger final : public Logger {
 public:
  explicit StderrLogger(Level min = Level::Info) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;

 private:
  Level min_;
};

// The process's default logger, for code that has none of its own (crash
// reports, for one). Starts as a StderrLogger.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// The text form of one record without its time, as StderrLogger and the file
// logger write it: `level=WARN msg="dial failed" node=n1 ...`.
std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs);

// Appends one whole record line, ended by a newline: time, level, message,
// then the attributes. A value is bare unless it is empty or holds a space,
// "=", a double quote, a control character or invalid UTF-8; then it is
// quoted with backslash escapes.
void AppendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                  std::span<const Attr> attrs);
// Appends t as the records write it: 2025-01-31T23:59:59.042+01:00.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace vrx::logx
