// Bounds-checked reading and appending of TLS's big-endian, length-prefixed
// fields. A failed read leaves the reader spent, so a parser can check once
// at the end instead of after every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vrx::tls13 {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool Ok() const { return ok_; }
  bool Empty() const { return ok_ && pos_ == data_.size(); }
  size_t Left() const { return ok_ ? data_.size() - pos_ : 0; }

  uint8_t U8() { return static_cast<uint8_t>(uint(1)); }
  uint16_t U16() { return static_cast<uint16_t>(uint(2)); }
  uint32_t U24() { return static_cast<uint32_t>(uint(3)); }

  std::span<const uint8_t> Bytes(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) return fail();
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A field preceded by its length in 1, 2 or 3 bytes.
  std::span<const uint8_t> Vec8() { return Bytes(uint(1)); }
  std::span<const uint8_t> Vec16() { return Bytes(uint(2)); }
  std::span<const uint8_t> Vec24() { return Bytes(uint(3)); }
  std::span<const uint8_t> Rest() { return Bytes(Left()); }

 private:
  uint32_t uint(size_t n) {
    auto b = Bytes(n);
    uint32_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
  }
  std::span<const uint8_t> fail() {
    ok_ = false;
    return {};
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline void PutU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutU24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Opens a length prefix of `width` bytes at the end of out; Close fills it in
// once the field's content has been appended.
class LengthPrefix {
 public:
  LengthPrefix(std::vector<uint8_t>& out, int width) : out_(out), at_(out.size()), width_(width) {
    out.insert(out.end(), static_cast<size_t>(width), 0);
  }
  void Close() {
    size_t n = out_.size() - at_ - static_cast<size_t>(width_);
    for (int i = width_ - 1; i >= 0; --i, n >>= 8) out_[at_ + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t at_;
  int width_;
};

}  // namespace vrx::tls13
