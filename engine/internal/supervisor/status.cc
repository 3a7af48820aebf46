/*
 * Cuts a byte stream into lines, however the pieces fall, and makes one sink call for each
 * finished line.
 */
#include "engine/internal/supervisor/status.h"

namespace vrx::supervisor {

status parseStatus(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line == "retry") return status::retry;
  if (line.size() > 3 && line.substr(0, 3) == "hb ") {
    for (char c : line.substr(3)) {
      if (c < '0' || c > '9') return status::unknown;
    }
    return status::beat;
  }
  return status::unknown;
}

void statusLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
    length_ += part.size();
    // length_ goes on counting after line_ stops growing, so an over-long line needs no more
    // memory and is still reported in full: 65 bytes and a newline give ignored(66).
    if (length_ <= maxStatusLine) line_.append(part);
    // The unfinished line waits in line_ and length_ for the next call.
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    size_t total = length_ + 1;
    status s = length_ <= maxStatusLine ? parseStatus(line_) : status::unknown;
    line_.clear();
    length_ = 0;
    switch (s) {
      case status::beat:
        sink_.beat();
        break;
      case status::retry:
        sink_.retry();
        break;
      case status::unknown:
        sink_.ignored(total);
        break;
    }
  }
}

}  // namespace vrx::supervisor
