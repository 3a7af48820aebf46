/*
 * Makes arbitrary bytes fit for a status record by decoding them rune by rune, replacing bad runs
 * and then cutting to the limit.
 */
#include "engine/api/clip.h"

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::api {

std::string clip(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), maxStatusString + 3));
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    size_t size = 1;
    int32_t r = b < 0x80 ? b : gofmt::DecodeRune(s.substr(i), size);
    if (r < 0) {
      // Only the first bad byte of a run adds a replacement; the next valid character ends the
      // run.
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
    } else {
      out.append(s.substr(i, size));
      inBad = false;
    }
    i += size;
    // Enough is kept to cut at the limit.
    if (out.size() > maxStatusString) break;
  }
  if (out.size() > maxStatusString) {
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where that
    // character starts.
    size_t cut = maxStatusString;
    while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::vector<std::string> clipped(std::span<const std::string> list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(clip(s));
  return out;
}

}  // namespace vrx::api
