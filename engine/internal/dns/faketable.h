// A table with the engine's pools on a clock the test moves, and the
// table file written and read by hand.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <optional>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/dns/persist.h"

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

using Bytes = std::vector<uint8_t>;

struct FileEntry {
  uint32_t slot;
  int64_t used;
  std::string name;
  bool operator==(const FileEntry&) const = default;
};

// A file holding entries, with count as written (the entries' number
// unless given) and a correct checksum.
inline Bytes fileOf(const std::vector<FileEntry>& entries, std::optional<uint32_t> count = {}, uint8_t version = 1) {
  Bytes b{'V', 'R', 'X', 'F', version, 0, 0, 0};
  put32(b, count.value_or(static_cast<uint32_t>(entries.size())));
  for (const auto& e : entries) {
    put32(b, e.slot);
    put32(b, static_cast<uint32_t>(static_cast<uint64_t>(e.used) >> 32));
    put32(b, static_cast<uint32_t>(e.used));
    b.push_back(static_cast<uint8_t>(e.name.size()));
    b.insert(b.end(), e.name.begin(), e.name.end());
  }
  put32(b, static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))));
  return b;
}

// The entries of a file the table wrote.
inline std::vector<FileEntry> entriesOf(const Bytes& b) {
  std::vector<FileEntry> out;
  int off = fileHead;
  for (uint32_t i = 0, n = be32(b, 8); i < n; ++i) {
    FileEntry e{be32(b, off), static_cast<int64_t>(uint64_t{be32(b, off + 4)} << 32 | be32(b, off + 8)), ""};
    e.name.assign(reinterpret_cast<const char*>(b.data() + off + 13), b[off + 12]);
    off += entryFixed + b[off + 12];
    out.push_back(std::move(e));
  }
  return out;
}

inline Bytes saved(Table& t) {
  Bytes out;
  EXPECT_FALSE(t.Save([&](std::span<const uint8_t> b) {
    out.assign(b.begin(), b.end());
    return Error{};
  }));
  return out;
}

inline ByteReader readerOf(const Bytes& b) {
  auto at = std::make_shared<size_t>(0);
  return [&b, at](std::span<uint8_t> dst) -> Result<size_t> {
    size_t n = std::min(dst.size(), b.size() - *at);
    std::copy_n(b.begin() + *at, n, dst.begin());
    *at += n;
    return n;
  };
}

// The i-th name of a test.
inline std::string nth(int i) { return "n" + std::to_string(i) + ".test"; }

}  // namespace vrx::dns::faketable
