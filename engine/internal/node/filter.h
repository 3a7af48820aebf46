// The replay filter the registry keeps per device and shares with the
// handshake responder. The registry needs only its newest admitted
// timestamp and a way to restore one from devices.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vrx::node {

class ReplayFilter {
 public:
  explicit ReplayFilter(uint64_t restored = 0) : newest_(restored) {}
  uint64_t Newest() const noexcept { return newest_.load(); }
  // The responder raises it as it admits handshakes.
  void Raise(uint64_t ts) noexcept {
    uint64_t cur = newest_.load();
    while (ts > cur && !newest_.compare_exchange_weak(cur, ts)) {
    }
  }

 private:
  std::atomic<uint64_t> newest_;
};

using ReplayFilterPtr = std::shared_ptr<ReplayFilter>;

inline ReplayFilterPtr NewReplayFilter() { return std::make_shared<ReplayFilter>(); }
inline ReplayFilterPtr RestoreReplayFilter(uint64_t newest) { return std::make_shared<ReplayFilter>(newest); }

}  // namespace vrx::node
