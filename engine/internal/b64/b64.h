// Base64 in the four forms the system writes (RFC 4648): the standard and the
// URL-safe alphabet, each with or without "=" padding. Decoding is strict:
// a text decodes only when encoding its result gives the same text back, so
// one value has exactly one accepted spelling (no line breaks, no stray
// padding, no set bits left over in the last character).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::b64 {

// Every decoding failure wraps it, with the offset of the first bad byte.
inline const Error ErrCorrupt = errs::New("b64: illegal base64 data");

// Padded standard alphabet ("+", "/").
std::string StdEncode(std::span<const uint8_t> src);
Result<std::vector<uint8_t>> StdDecode(std::string_view src);
// Standard alphabet without padding.
std::string RawStdEncode(std::span<const uint8_t> src);
Result<std::vector<uint8_t>> RawStdDecode(std::string_view src);
// Padded URL-safe alphabet ("-", "_").
std::string URLEncode(std::span<const uint8_t> src);
Result<std::vector<uint8_t>> URLDecode(std::string_view src);
// URL-safe alphabet without padding.
std::string RawURLEncode(std::span<const uint8_t> src);
Result<std::vector<uint8_t>> RawURLDecode(std::string_view src);

// Lengths, for callers that size buffers up front.
size_t EncodedLen(size_t n, bool padded);
size_t DecodedLen(size_t n, bool padded);

}  // namespace vrx::b64
