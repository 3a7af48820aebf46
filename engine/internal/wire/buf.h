// The buffer that frames are appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace vrx::wire {

// Bytes [0, Len()) are written; [Len(), Cap()) is room. A Buf either views
// storage the caller owns and never grows (a pooled record buffer, which
// record building fills up to a room it computed beforehand), or appends to a
// caller's vector, which grows as vectors do.
//
// Every encoder computes the size of its frame first and grows the buffer
// once, so a frame is either appended whole or not at all. Growing fixed
// storage past its end means the caller's room arithmetic is wrong: that is a
// broken invariant and throws std::length_error, leaving the buffer as it was.
// Bytes handed to an encoder must not lie in the Buf's own storage: a growing
// vector moves.
class Buf {
 public:
  // Fixed storage holding len bytes already (the 2 bytes a carrier reserves
  // in front of a record, say).
  explicit Buf(std::span<uint8_t> storage, size_t len = 0)
      : data_(storage.data()), len_(len), cap_(storage.size()) {
    if (len > cap_) throw std::length_error("wire: buffer length beyond its storage");
  }
  // Appends to v, keeping what it holds.
  explicit Buf(std::vector<uint8_t>& v) noexcept : vec_(&v) {}

  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  size_t Len() const noexcept { return vec_ ? vec_->size() : len_; }
  size_t Cap() const noexcept { return vec_ ? vec_->capacity() : cap_; }
  // Room behind the written bytes without growing.
  size_t Spare() const noexcept { return Cap() - Len(); }

  std::span<uint8_t> Bytes() noexcept {
    return vec_ ? std::span<uint8_t>(*vec_) : std::span<uint8_t>(data_, len_);
  }
  std::span<const uint8_t> Bytes() const noexcept {
    return vec_ ? std::span<const uint8_t>(*vec_) : std::span<const uint8_t>(data_, len_);
  }

  // Drops the bytes from n on; n above Len() changes nothing.
  void Truncate(size_t n) noexcept {
    if (n >= Len()) return;
    if (vec_) {
      vec_->resize(n);
    } else {
      len_ = n;
    }
  }

  // Extends the written bytes by n and returns where they start; their
  // content is for the caller to fill.
  uint8_t* Grow(size_t n) {
    if (vec_) {
      size_t at = vec_->size();
      vec_->resize(at + n);
      return vec_->data() + at;
    }
    if (n > cap_ - len_) throw std::length_error("wire: frame beyond the end of a fixed buffer");
    uint8_t* p = data_ + len_;
    len_ += n;
    return p;
  }

 private:
  std::vector<uint8_t>* vec_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace vrx::wire
