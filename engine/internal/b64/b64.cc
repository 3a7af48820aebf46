/*
 * Converts bytes to base64 text and back through one shared encoder and one strict decoder; the
 * public encode and decode functions only pick the alphabet and the padding rule. Encoding indexes
 * the alphabet string, and decoding looks characters up in a table built from that string at
 * compile time. The decoder reads symbols, then checks their count, the padding and the leftover
 * bits, stopping at the first failure.
 */
#include "engine/internal/b64/b64.h"

#include <array>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::b64 {
namespace {

constexpr std::string_view stdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr uint8_t invalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = invalid;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap stdMap = makeDecodeMap(stdAlphabet);
constexpr DecodeMap urlMap = makeDecodeMap(urlAlphabet);

std::string encode(std::span<const uint8_t> src, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve(EncodedLen(src.size(), padded));
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  size_t rest = src.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, placed at the top of v with zeros below. For "f" (0x66) v is
  // 0x660000: its top six bits give 25, "Z", the next six 32, "g".
  uint32_t v = uint32_t(src[i]) << 16;
  if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error corruptAt(size_t offset) { return errs::Errorf("%w at input byte %d", ErrCorrupt, offset); }

Result<std::vector<uint8_t>> decode(std::string_view src, const DecodeMap& map, bool padded) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3 + 2);
  // Holds just the bits not yet written: 6, 4, 2 or 0 of them after each symbol. Masking them
  // keeps acc small on long input and leaves the unused tail for the final check.
  uint32_t acc = 0;
  int bits = 0;
  size_t body = 0;
  for (; body < src.size(); ++body) {
    if (padded && src[body] == '=') break;
    uint8_t v = map[static_cast<uint8_t>(src[body])];
    if (v == invalid) return corruptAt(body);
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A single leftover symbol cannot carry a whole byte.
  if (body % 4 == 1) return corruptAt(body - 1);
  if (padded) {
    // A lone leftover symbol is already refused, so want is 0, 1 or 2. "Zg" wants 2 but ends at
    // once and fails at offset 2.
    size_t want = (4 - body % 4) % 4;
    size_t i = body;
    for (; i < src.size() && i - body < want; ++i) {
      if (src[i] != '=') return corruptAt(i);
    }
    if (i != src.size() || i - body != want) return corruptAt(i);
  }
  // Bits beyond the last whole byte must be zero, or two texts would decode
  // to the same value.
  if (acc != 0) return corruptAt(body - 1);
  return out;
}

}  // namespace

size_t EncodedLen(size_t n, bool padded) { return padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

// With padding this is an upper bound, since "=" counts as data: "Zg==" gives 3 for one byte.
size_t DecodedLen(size_t n, bool padded) { return padded ? n / 4 * 3 : n * 6 / 8; }

std::string StdEncode(std::span<const uint8_t> src) { return encode(src, stdAlphabet, true); }
Result<std::vector<uint8_t>> StdDecode(std::string_view src) { return decode(src, stdMap, true); }
std::string RawStdEncode(std::span<const uint8_t> src) { return encode(src, stdAlphabet, false); }
Result<std::vector<uint8_t>> RawStdDecode(std::string_view src) { return decode(src, stdMap, false); }
std::string URLEncode(std::span<const uint8_t> src) { return encode(src, urlAlphabet, true); }
Result<std::vector<uint8_t>> URLDecode(std::string_view src) { return decode(src, urlMap, true); }
std::string RawURLEncode(std::span<const uint8_t> src) { return encode(src, urlAlphabet, false); }
Result<std::vector<uint8_t>> RawURLDecode(std::string_view src) { return decode(src, urlMap, false); }

}  // namespace vrx::b64
