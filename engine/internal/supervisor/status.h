// The engine's status pipe: one line per heartbeat ("hb 12"), "retry" when
// the engine was asked to leave safe mode. Parsed without I/O so that the
// reader's shell stays thin and the parser can be fuzzed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrx::supervisor {

// Longest status line without its newline.
inline constexpr size_t maxStatusLine = 64;

enum class status { unknown = 0, beat = 1, retry = 2 };

// One line, with or without its newline. A "\r" stays part of the line and
// makes it unknown; the heartbeat's number is not read.
status parseStatus(std::string_view line);

// Splits the pipe's bytes into lines. A line longer than maxStatusLine is
// skipped to its newline; a last line without a newline is never seen.
class statusLines {
 public:
  struct sink {
    virtual ~sink() = default;
    virtual void beat() = 0;
    virtual void retry() = 0;
    // An unknown or over-long line; bytes counts its newline.
    virtual void ignored(size_t bytes) = 0;
  };

  explicit statusLines(sink& s) : sink_(s) {}
  void feed(std::string_view bytes);

 private:
  sink& sink_;
  std::string line_;   // the current line while it fits
  size_t length_ = 0;  // bytes of the current line so far
};

}  // namespace vrx::supervisor
