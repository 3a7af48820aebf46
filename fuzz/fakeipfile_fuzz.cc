// The fake-address table's file: loading any bytes never crashes and leaves
// either the file's names or none; a file that loads saves and reloads to
// the same entries in the same order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "engine/internal/dns/table.h"

using namespace vrx;
using namespace vrx::dns;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

ByteReader readerOf(std::span<const uint8_t> b) {
  auto at = std::make_shared<size_t>(0);
  return [b, at](std::span<uint8_t> dst) -> Result<size_t> {
    size_t n = std::min(dst.size(), b.size() - *at);
    std::copy_n(b.begin() + *at, n, dst.begin());
    *at += n;
    return n;
  };
}

std::vector<uint8_t> saveOf(Table& t) {
  std::vector<uint8_t> out;
  require(!t.Save([&](std::span<const uint8_t> b) {
    out.assign(b.begin(), b.end());
    return Error{};
  }));
  return out;
}

TableOptions options() {
  namespace ip = boost::asio::ip;
  TableOptions o{ip::make_network_v4("198.18.0.0/15"), ip::make_network_v4("198.18.0.1/30"),
                 ip::make_network_v6("fd58:a6c2:93d1:f::/64"), 65536, std::chrono::minutes(10), {}};
  // A still clock, so that saving twice gives the same times.
  o.Clock = {[] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000)); },
             [] { return int64_t{1'700'000'000'000}; }};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Table t(options());
  require(bool(t.Fake("before.test")));
  Error err = t.Load(readerOf({data, size}));
  if (err) {
    require(t.Names() == 0 && t.Changed() && !t.FakeOf("before.test"));
    return 0;
  }
  require(!t.Changed());
  auto first = saveOf(t);
  Table again(options());
  require(!again.Load(readerOf(first)));
  require(again.Names() == t.Names());
  require(saveOf(again) == first);
  return 0;
}
