/*
 * Seals and opens numbered packets over aead and tracks which numbers an opener has used. Seal
 * checks sizes and number, settles where the plaintext sits, then encrypts behind the header. Open
 * asks the window before decrypting and marks the number afterwards, so a forged packet cannot use
 * up a genuine number. The window's bits form a ring, which Mark clears ahead of itself as the
 * largest number grows.
 */
#include "engine/internal/record/packet.h"

#include <cstring>

namespace vrx::record {
namespace {

// Both ranges are half-open, so ranges that only touch do not overlap.
bool overlap(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) noexcept {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + lb && pb < pa + la;
}

}  // namespace

bool Window::bit(uint64_t num) const noexcept {
  return (bits_[(num / 64) % windowWords] >> (num % 64) & 1) != 0;
}

// Past the first test num is at most largest_, so the subtraction cannot wrap.
bool Window::Fresh(uint64_t num) const noexcept {
  if (!any_ || num > largest_) return true;
  return largest_ - num < ReplayWindow && !bit(num);
}

void Window::Mark(uint64_t num) noexcept {
  if (!any_) {
    any_ = true;
    largest_ = num;
  } else if (num > largest_) {
    // These slots still hold bits of numbers one lap older; left set, they would make skipped
    // numbers look seen.
    clear(largest_ + 1, num);
    largest_ = num;
  } else if (largest_ - num >= ReplayWindow) {
    // A number this old shares its slot with a newer one, which setting the bit would spoil.
    return;
  }
  bits_[(num / 64) % windowWords] |= uint64_t{1} << (num % 64);
}

void Window::clear(uint64_t from, uint64_t to) noexcept {
  if (to - from >= ReplayWindow) {
    bits_.fill(0);
    return;
  }
  for (uint64_t n = from; n <= to;) {
    // Whole words go at once: 60..130 clears 60 to 63 singly, 64..127 as one word, then 128 to 130
    // singly.
    if (n % 64 == 0 && to - n >= 63) {
      bits_[(n / 64) % windowWords] = 0;
      n += 64;
    } else {
      bits_[(n / 64) % windowWords] &= ~(uint64_t{1} << (n % 64));
      ++n;
    }
  }
}

Result<PacketSealer> NewPacketSealer(Cipher c, const secret::Key& key) { return build<PacketSealer>(c, key, true); }

Result<PacketOpener> NewPacketOpener(Cipher c, const secret::Key& key) { return build<PacketOpener>(c, key, false); }

Result<std::span<uint8_t>> PacketSealer::Seal(std::span<uint8_t> buf, size_t hdrLen, uint64_t num,
                                              std::span<const uint8_t> plaintext) {
  size_t n = plaintext.size();
  if (n < 1 || n > MaxPlaintext) return ErrPlaintext;
  if (num >= PacketLimit) return ErrLimit;
  if (hdrLen > buf.size() || buf.size() - hdrLen < n + TagLen) return ErrBuffer;
  uint8_t* body = buf.data() + hdrLen;
  const uint8_t* in = plaintext.data();
  // A plaintext elsewhere in the same buffer is moved into place first; the
  // cipher may only work in place or between separate buffers.
  if (in != body && overlap(in, n, body, n + TagLen)) {
    std::memmove(body, in, n);
    in = body;
  }
  if (auto r = aead_.seal(num, buf.first(hdrLen), in, n, body); !r) return r.error();
  return buf.first(hdrLen + n + TagLen);
}

Result<std::span<uint8_t>> PacketOpener::Open(std::span<uint8_t> dst, std::span<uint8_t> pkt, size_t hdrLen,
                                              uint64_t num) {
  // At least one ciphertext byte must precede the tag; this also keeps the size subtractions here
  // and in aead::open from wrapping.
  if (hdrLen > pkt.size() || pkt.size() - hdrLen <= TagLen) return ErrLength;
  if (num >= PacketLimit) return ErrLimit;
  if (!window_.Fresh(num)) return ErrReplay;
  std::span<uint8_t> ct = pkt.subspan(hdrLen);
  size_t n = ct.size() - TagLen;
  if (dst.size() < n) return ErrBuffer;
  std::span<const uint8_t> header = pkt.first(hdrLen);
  if (dst.data() == ct.data() || !overlap(dst.data(), n, ct.data(), ct.size())) {
    if (!aead_.open(num, header, ct, dst.data())) return ErrAuth;
  } else {
    // dst starts inside or just before the ciphertext: open in place, then
    // move the plaintext down to where the caller wants it.
    if (!aead_.open(num, header, ct, ct.data())) return ErrAuth;
    std::memmove(dst.data(), ct.data(), n);
  }
  window_.Mark(num);
  return dst.first(n);
}

}  // namespace vrx::record
