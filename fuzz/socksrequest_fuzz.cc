// A SOCKS5 conversation from arbitrary bytes: greeting, login and request
// read the way the proxy reads them, each from what the one before left.
// Nothing may crash or read out of bounds; a reader that needs more bytes
// must keep saying so for every shorter prefix, and an accepted request must
// name a destination that validates.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/inbound/socks.h"

using namespace vrx::inbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (in.empty()) return 0;
  bool associate = in[0] & 1;
  in = in.subspan(1);

  auto g = ParseGreeting(in);
  if (g.Used > in.size()) abort();
  if (g.Used) {
    ChooseMethod(g.Value.Methods, false, true);
    in = in.subspan(g.Used);
  }
  auto l = ParseLogin(in);
  if (l.Used > in.size()) abort();
  if (l.Used) {
    if (l.Value.User.empty() || l.Value.Pass.empty()) abort();
    in = in.subspan(l.Used);
  }
  auto r = ParseSocksRequest(in, associate);
  if (r.Used > in.size()) abort();
  if (r.Used && !r.Value.Associate && !r.Value.Dst.Validate()) abort();
  if (r.Err && r.Used) abort();
  if (r.Used) {
    // Every shorter prefix is incomplete.
    for (size_t n = 0; n < r.Used; n++) {
      if (!ParseSocksRequest(in.first(n), associate).More()) abort();
    }
  }
  return 0;
}
