// A table with the engine's pools on a clock the test moves.
#pragma once

#include <atomic>

#include "engine/internal/dns/table.h"

namespace vrx::dns::faketable {

struct Clock {
  std::atomic<int64_t> ms{1'700'000'000'000};  // wall and monotonic move together
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
  TableClock clock() {
    return {[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); },
            [this] { return ms.load(); }};
  }
};

inline TableOptions engineOptions(TableClock c = {}) {
  namespace ip = boost::asio::ip;
  return {ip::make_network_v4("198.18.0.0/15"), ip::make_network_v4("198.18.0.1/30"),
          ip::make_network_v6("fd58:a6c2:93d1:f::/64"), 65536, std::chrono::minutes(10), std::move(c)};
}

// The i-th name of a test.
inline std::string nth(int i) { return "n" + std::to_string(i) + ".test"; }

}  // namespace vrx::dns::faketable
