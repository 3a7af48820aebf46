// The first bytes a stream port receives from a peer that is not a device,
// fed as the acceptor feeds them, in pieces whose sizes the input picks:
// the request head reader, the prebuilt rejections, the ordinary answer and
// the body follower. Nothing may crash; the head never holds more than its
// limit nor claims bytes it was not fed, and every answer is a complete
// HTTP status line.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/carrier/probe.h"

using namespace vrx::carrier;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size, as reads of any size arrive.
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  plaintextHTTP(in.first(std::min<size_t>(5, in.size())));
  probeHead head;
  size_t pos = 0, used = 0;
  while (head.state() == probeHead::needMore && pos < in.size()) {
    auto chunk = in.subspan(pos, std::min(piece, in.size() - pos));
    used = head.Feed(chunk);
    if (used > chunk.size()) abort();
    pos += used;
    if (used < chunk.size() && head.state() == probeHead::needMore) abort();
  }
  if (head.Head().size() > probeHeaderLimit) abort();
  if (head.state() != probeHead::parsed) return 0;
  const probeRequest& r = head.Request();
  if (auto pre = rejection(r, head.Head())) {
    if (pre->substr(0, 9) != "HTTP/1.1 ") abort();
    return 0;
  }
  const probeVerdict v = verdictOf(r);
  if (v.code != 400 && v.code != 417) abort();
  std::string answer = appendAnswer(v.code, r, std::chrono::system_clock::time_point{});
  if (answer.substr(0, 7) != "HTTP/1." || !answer.ends_with("\r\n\r\n")) abort();
  probeBody body(r);
  while (body.Wanted() && pos < in.size()) {
    auto chunk = in.subspan(pos, std::min(piece, in.size() - pos));
    pos += chunk.size();
    if (!body.Feed(chunk)) break;
  }
  body.Early();
  return 0;
}
