/*
 * Converts between a body and its frame, with the length in four bytes, most significant first.
 * frameOf builds a frame and SplitFrame cuts one from buffered bytes through FrameLength, so both
 * directions hold the length to 1 through MaxFrame.
 */
#include "engine/api/frame.h"

namespace vrx::api {

Result<uint32_t> FrameLength(std::span<const uint8_t, frameHeaderLen> h) {
  // The header 00 00 01 02 gives 1 * 256 + 2 = 258.
  uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  if (n == 0 || n > MaxFrame) return errs::Errorf("%w: %d bytes", ErrFrame, n);
  return n;
}

Result<std::string> frameOf(std::string_view body) {
  if (body.empty() || body.size() > MaxFrame) return errs::Errorf("%w: %d bytes", ErrFrame, body.size());
  auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(frameHeaderLen + n);
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += body;
  return out;
}

Result<SplitResult> SplitFrame(std::string_view bytes) {
  if (bytes.size() < frameHeaderLen) return SplitResult{};
  auto n = FrameLength(std::span<const uint8_t, frameHeaderLen>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                frameHeaderLen));
  if (!n) return n.error();
  // The size is at least 4 here, so the subtraction cannot wrap.
  if (bytes.size() - frameHeaderLen < *n) return SplitResult{};
  return SplitResult{bytes.substr(frameHeaderLen, *n), frameHeaderLen + *n};
}

}  // namespace vrx::api
