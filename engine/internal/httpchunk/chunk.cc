/*
 * Steps through a chunked body as a state machine, reading size lines and line ends byte by byte
 * and skipping over content in blocks. The state lives in the scanner, so a body may be cut
 * between calls at any byte, even inside a size.
 */
#include "engine/internal/httpchunk/chunk.h"

#include <algorithm>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::httpchunk {

Result<size_t> ChunkScanner::Feed(std::string_view b) {
  auto bad = [this](std::string_view why) { return errs::Errorf("%w: chunked body: %s", malformed_, why); };
  size_t i = 0;
  while (i < b.size() && state_ != done) {
    if (state_ == data) {
      // Takes what is left of the chunk or of b, whichever is less.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, b.size() - i));
      left_ -= n;
      data_ += n;
      i += n;
      if (left_ == 0) state_ = dataCR;
      continue;
    }
    char c = b[i++];
    switch (state_) {
      case size: {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d >= 0) {
          // Fifteen hex digits are 60 bits, so left_ cannot overflow. Leading zeros count too.
          // "1a" gives 1 * 16 + 10 = 26.
          if (++digits_ > 15) return bad("chunk size too large");
          left_ = left_ * 16 + static_cast<uint64_t>(d);
          break;
        }
        if (digits_ == 0) return bad("missing chunk size");
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = ext;
          lineLen_ = 0;
        } else if (c == '\r') {
          state_ = sizeLF;
        } else if (c == '\n') {
          // A chunk of size zero is the last one; after it come trailers, not data.
          state_ = left_ == 0 ? trailerStart : data;
        } else {
          return bad("invalid chunk size");
        }
        break;
      }
      case ext:
        if (c == '\r') {
          state_ = sizeLF;
        } else if (c == '\n') {
          state_ = left_ == 0 ? trailerStart : data;
        } else if (++lineLen_ > 4096) {
          return bad("chunk extension too long");
        }
        break;
      case sizeLF:
        if (c != '\n') return bad("missing line feed");
        state_ = left_ == 0 ? trailerStart : data;
        break;
      case dataCR:
        if (c == '\r') {
          state_ = dataLF;
        } else if (c == '\n') {
          state_ = size;
          // left_ is already 0 here, so only the digit count needs resetting.
          digits_ = 0;
        } else {
          return bad("chunk longer than its size");
        }
        break;
      case dataLF:
        if (c != '\n') return bad("missing line feed");
        state_ = size;
        digits_ = 0;
        break;
      case trailerStart:
        if (c == '\r') {
          state_ = lastLF;
        } else if (c == '\n') {
          state_ = done;
        } else {
          state_ = trailer;
        }
        break;
      case trailer:
        // Back to the start of a line, where an empty line ends the body.
        if (c == '\n') state_ = trailerStart;
        break;
      case lastLF:
        if (c != '\n') return bad("missing line feed");
        state_ = done;
        break;
      default:
        break;
    }
  }
  // Less than b.size() only when the body ended inside b; the rest belongs to what follows.
  return i;
}

}  // namespace vrx::httpchunk
