// The statistics' per-flow counter as the proxy and the capture hold it. A
// header of its own, so that the statistics implement it without building
// on the proxy.
#pragma once

#include <memory>

#include "engine/internal/relay/counter.h"

namespace vrx::inbound {

// A per-flow byte counter of the statistics; the proxy closes it exactly
// once when it is done with the connection.
class Counter : public relay::Counter {
 public:
  virtual void Close() = 0;
};
using CounterPtr = std::shared_ptr<Counter>;

}  // namespace vrx::inbound
