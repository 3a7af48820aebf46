// DNS over TCP carries each message behind its length, a big-endian 16-bit
// number. The framer splits the stream without doing I/O: the reader asks
// where the next bytes go, reads into that space and says how many came, so
// the bytes are copied once and the fuzz build can drive the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vrx::capture {

class dnsFramer {
 public:
  enum status : uint8_t {
    framingMore = 0,     // the frame is not whole yet
    framingMessage = 1,  // Message() holds one whole message
    framingZero = 2,     // a length of 0: the stream is finished
  };

  // Where the next bytes of the stream go: the rest of the length, or of
  // the message. Empty once a message or a zero length is complete.
  std::span<uint8_t> Space();
  // n bytes were written at the start of Space().
  status Filled(size_t n);
  // The message after framingMessage; valid until Next.
  std::span<const uint8_t> Message() const { return {msg_.data(), want_}; }
  // Starts on the next frame.
  void Next();
  // No byte of a frame has been read: an end of stream here is clean.
  bool AtFrameStart() const { return nlen_ == 0; }

 private:
  uint8_t len_[2] = {};
  size_t nlen_ = 0;
  size_t want_ = 0;
  size_t have_ = 0;
  bool done_ = false;
  std::vector<uint8_t> msg_;
};

}  // namespace vrx::capture
