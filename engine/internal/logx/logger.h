// The structured logging interface every component takes. A record is a
// level, a lower-case message saying what happened and what happens next,
// and key/value attributes.
#pragma once

#include <atomic>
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

struct Attr {
  std::string key;
  std::string value;  // the value as %v prints it
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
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
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(KV) / 2);
    AddPairs(attrs, kv...);
    Log(level, msg, attrs);
  }

 private:
  static void AddPairs(std::vector<Attr>&) {}
  template <class K, class V, class... Rest>
  static void AddPairs(std::vector<Attr>& out, const K& key, const V& value, const Rest&... rest) {
    out.push_back(Attr{std::string(std::string_view(key)), gofmt::Sprintf("%v", value)});
    AddPairs(out, rest...);
  }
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

// The text form of one record, as StderrLogger writes it (without time):
// `level=WARN msg="..." key=value ...`.
std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs);

}  // namespace vrx::logx
