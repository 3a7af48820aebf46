// state.json as read from disk: reading never crashes, what it keeps passes
// every bound, and what is written reads back as the same record with
// nothing dropped.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/internal/engine/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vrx::engine;
  auto [s, dropped] = decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s.Networks.size() > networksMax) std::abort();
  for (const auto& [key, net] : s.Networks) {
    if (!validNetworkKey(key) || net.seen <= 0 || net.nodes.empty() || net.nodes.size() > networkNodesMax) std::abort();
    for (const auto& [id, n] : net.nodes)
      if (!validNodeID(id) || !n.valid()) std::abort();
  }
  for (const auto& [id, a] : s.NodeAddrs)
    if (a.host.empty() || a.addrs.size() > nodeAddrsMax) std::abort();
  std::string text = encodeState(s);
  auto [again, droppedAgain] = decodeState(text);
  if (droppedAgain != 0 || !(again == s)) {
    std::fprintf(stderr, "a written state reads back different\n");
    std::abort();
  }
  if (encodeState(again) != text) std::abort();
  return 0;
}
