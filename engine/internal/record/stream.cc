/*
 * Frames and protects records on a byte stream with an AEAD that takes the record number as input.
 * Sealer and Opener each keep their own next_, which advances only after a success, so both ends
 * must handle the same records in the same order. Length, limit and buffer checks run before the
 * AEAD is called.
 */
#include "engine/internal/record/stream.h"

#include <algorithm>

namespace vrx::record {
namespace {

// The last number either direction may use: one short of Limit.
constexpr uint64_t lastRecord = Limit - 1;

}  // namespace

Result<Sealer> NewSealer(Cipher c, const secret::Key& key) { return build<Sealer>(c, key, true); }

Result<Opener> NewOpener(Cipher c, const secret::Key& key) { return build<Opener>(c, key, false); }

Result<size_t> BodyLength(std::span<const uint8_t, HeaderLen> header) noexcept {
  size_t l = size_t{header[0]} << 8 | header[1];
  if (l < MinCiphertext || l > MaxCiphertext) return ErrLength;
  return l;
}

Result<std::span<uint8_t>> Sealer::Seal(std::span<uint8_t> buf, size_t n, std::span<const Piece> data) {
  if (n < HeaderLen + 1 || n > HeaderLen + MaxPlaintext) return ErrPlaintext;
  if (next_ >= lastRecord) return ErrLimit;
  if (buf.size() < n + TagLen) return ErrBuffer;
  size_t at = HeaderLen;
  for (const Piece& p : data) {
    // at is the end of the previous piece. Comparing N with n - p.At, once p.At > n is ruled out,
    // avoids the wrap that p.At + p.N could have: with n = 50, a piece at 45 of 6 bytes fails
    // because 6 > 5.
    if (p.At < at || p.At > n || p.N > n - p.At || (p.N > 0 && p.Src == nullptr)) return ErrPieces;
    at = p.At + p.N;
  }
  size_t l = n - HeaderLen + TagLen;
  buf[0] = static_cast<uint8_t>(l >> 8);
  buf[1] = static_cast<uint8_t>(l);
  uint8_t* pt = buf.data() + HeaderLen;
  if (auto r = aead_.seal(next_, buf.first(HeaderLen), pt, n - HeaderLen, pt, data, HeaderLen); !r) return r.error();
  ++next_;
  return buf.first(n + TagLen);
}

Result<std::span<uint8_t>> Sealer::Seal(std::vector<uint8_t>& rec) {
  size_t n = rec.size();
  // Checked before the resize, so these refusals leave the vector alone.
  if (n < HeaderLen + 1 || n > HeaderLen + MaxPlaintext) return ErrPlaintext;
  if (next_ >= lastRecord) return ErrLimit;
  rec.resize(n + TagLen);
  auto sealed = Seal(std::span<uint8_t>(rec), n);
  if (!sealed) rec.resize(n);
  return sealed;
}

Result<std::span<uint8_t>> Opener::Open(std::span<uint8_t> rec) {
  // min keeps subspan in range for a record under 2 bytes, which OpenTo then refuses.
  return OpenTo(rec, rec.subspan(std::min(rec.size(), HeaderLen)));
}

Result<std::span<uint8_t>> Opener::OpenTo(std::span<const uint8_t> rec, std::span<uint8_t> dst) {
  if (rec.size() < HeaderLen) return ErrLength;
  auto body = BodyLength(rec.first<HeaderLen>());
  if (!body || rec.size() != HeaderLen + *body) return ErrLength;
  if (next_ >= lastRecord) return ErrLimit;
  const size_t n = *body - TagLen;
  if (dst.size() < n) return ErrBuffer;
  if (!aead_.open(next_, rec.first(HeaderLen), rec.subspan(HeaderLen), dst.data())) return ErrAuth;
  ++next_;
  return dst.first(n);
}

}  // namespace vrx::record
