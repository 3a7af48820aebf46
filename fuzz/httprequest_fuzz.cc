// HTTP proxy requests from arbitrary bytes: the head reader, the target, the
// login check, the forwarded head and the chunked-body scanner. Nothing may
// crash; a head that reads must take no more bytes than it was given and
// read the same when it arrives in two pieces, and the scanner must never
// claim bytes it was not fed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/internal/inbound/httpreq.h"

using namespace vrx;
using namespace vrx::inbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() > maxHeader) in = in.substr(0, maxHeader);
  auto h = ParseHead(in);
  if (h.Used > in.size()) abort();
  // Read in two pieces, resuming where the first search stopped, the head
  // reads as it does whole.
  if (!in.empty()) {
    auto first = ParseHead(in.substr(0, static_cast<unsigned char>(in[0]) % in.size()));
    if (!first.Used && !first.Err) {
      if (first.Scanned > in.size()) abort();
      auto second = ParseHead(in, first.Scanned);
      if (second.Used != h.Used || !second.Err != !h.Err) abort();
    }
  }
  if (h.Used) {
    HTTPTarget(h.Req);
    ProxyAuthorized(h.Req, *Credentials::RefuseEveryPair());
    HTTPRequest fwd = h.Req;
    if (PrepareForward(fwd)) {
      if (!fwd.Values("Proxy-Authorization").empty() || !fwd.Values("Connection").empty()) abort();
      ForwardHead(fwd);
    }
  }
  ChunkScanner s;
  auto body = in.substr(h.Used);
  size_t fed = 0;
  while (fed < body.size() && !s.Done()) {
    size_t step = 1 + (static_cast<unsigned char>(body[fed]) % 7);
    auto piece = body.substr(fed, step);
    auto n = s.Feed(piece);
    if (!n) break;
    if (*n > piece.size() || (*n < piece.size() && !s.Done())) abort();
    fed += *n;
    if (*n < piece.size()) break;
  }
  return 0;
}
