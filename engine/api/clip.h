// Texts taken from the system (process paths, names) are arbitrary bytes of
// any length: the records the API sends hold them clipped.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::api {

// The longest text, in bytes, after clipping.
inline constexpr size_t maxStatusString = 256;

// s with every run of bytes that is not valid UTF-8 replaced by U+FFFD, cut
// at a character start to at most maxStatusString bytes.
std::string clip(std::string_view s);
// clip of each text; none gives an empty list.
std::vector<std::string> clipped(std::span<const std::string> list);

}  // namespace vrx::api
