// Frames of the control protocol: a 4-byte big-endian length, then that many
// bytes of one JSON value. Nothing lies between frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/codec.h"

namespace vrx::api {

// The largest body of a frame.
inline constexpr size_t MaxFrame = 1048576;
inline constexpr size_t frameHeaderLen = 4;

inline const vrx::Error ErrFrame = errs::New("api: frame size out of bounds");

// The body's length from a header: ErrFrame for 0 or more than MaxFrame.
Result<uint32_t> FrameLength(std::span<const uint8_t, frameHeaderLen> header);

// A whole frame around body: ErrFrame when it is longer than MaxFrame.
Result<std::string> frameOf(std::string_view body);

// v encoded as compact JSON, as one frame.
template <class T>
Result<std::string> EncodeFrame(const T& v) {
  auto body = Encode(v);
  if (!body) return errs::Errorf("api: encode frame: %w", body.error());
  return frameOf(*body);
}

// The first frame of bytes held in memory: its body and the bytes it took.
// A frame that is cut short gives a zero size and no error: more is needed.
struct SplitResult {
  std::string_view Body;
  size_t Size = 0;
};
Result<SplitResult> SplitFrame(std::string_view bytes);

}  // namespace vrx::api
