// The per-flow byte counter the relays report to, apart from the relays so
// that the statistics can implement it without building on them.
#pragma once

#include <cstdint>
#include <memory>

namespace vrx::relay {

// A per-flow byte counter: bytes the application sent upstream, bytes
// delivered to it. Called from both directions at once.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t up, int64_t down) = 0;
};
using CounterPtr = std::shared_ptr<Counter>;

}  // namespace vrx::relay
