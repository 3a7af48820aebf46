// The chunked transfer coding of HTTP/1.1, followed without I/O: where a
// chunked body ends and how much content it carried. Shared by the local
// proxy, which passes bodies on, and the node's stream ports, which read
// and discard what a peer that is not a device sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::httpchunk {

inline const Error ErrChunked = errs::New("httpchunk: malformed chunked body");

// Follows a chunked body byte by byte, to tell where it ends; the bytes
// themselves pass on as they are.
class ChunkScanner {
 public:
  explicit ChunkScanner(Error malformed = ErrChunked) : malformed_(std::move(malformed)) {}
  // How many bytes of b belong to the body: all of b, or fewer when the body
  // ends inside it (then Done). Broken framing gives an error wrapping the
  // error the scanner was made with.
  Result<size_t> Feed(std::string_view b);
  bool Done() const noexcept { return state_ == done; }
  // Content bytes seen so far, framing not counted.
  uint64_t DataBytes() const noexcept { return data_; }

 private:
  enum State { size, ext, sizeLF, data, dataCR, dataLF, trailerStart, trailer, trailerLF, lastLF, done };
  State state_ = size;
  uint64_t left_ = 0;
  int digits_ = 0;
  size_t lineLen_ = 0;
  uint64_t data_ = 0;
  Error malformed_;
};

}  // namespace vrx::httpchunk
