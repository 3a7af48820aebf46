// The fake-address table: gives a name an address of its own from a reserved
// pool, so that a later connection to that address is known by the name,
// and remembers for a while which name a real address was learned for.
// Addresses are computed from slot numbers and back, so no map from address
// to name is kept for fake addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::dns {

inline const Error ErrTableFull = errs::New("dns: the fake-IP table has no free address");
inline const Error ErrCorrupt = errs::New("dns: corrupt fake-IP table file");

inline constexpr int realMax = 65536;
inline constexpr std::chrono::seconds realGrace{60};
inline constexpr uint32_t fakeTTL = 1;

// The clocks the table reads; tests give their own.
struct TableClock {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<int64_t()> UnixMilli;  // wall time, Unix milliseconds
};

struct TableOptions {
  std::optional<boost::asio::ip::network_v4> Pool4;
  std::optional<boost::asio::ip::network_v4> Skip4;  // inside Pool4, never handed out
  std::optional<boost::asio::ip::network_v6> Pool6;  // the IPv6 twins
  int Max = 0;
  std::chrono::steady_clock::duration Keep{};
  TableClock Clock;  // the system's clocks when unset
};

struct FakeAddrs {
  boost::asio::ip::address_v4 V4;
  std::optional<boost::asio::ip::address_v6> V6;  // none without an IPv6 pool
};

struct LookupResult {
  std::string Name;
  bool Fake = false;  // the address belongs to the fake pools
  bool Ok = false;    // a name holds it (fake), or a learned name is current
};

// Writes all of the bytes, or fails.
using ByteWriter = std::function<Error(std::span<const uint8_t>)>;
// Reads up to the span's size; 0 at the end.
using ByteReader = std::function<Result<size_t>(std::span<uint8_t>)>;

class Table {
 public:
  explicit Table(TableOptions o);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  std::optional<FakeAddrs> Fake(std::string_view name);
  std::optional<FakeAddrs> FakeOf(std::string_view name);
  LookupResult Lookup(const boost::asio::ip::address& a);
  void Touch(const boost::asio::ip::address& a);
  bool IsFake(const boost::asio::ip::address& a) const;
  void NoteReal(std::string_view name, const boost::asio::ip::address& a, std::chrono::seconds ttl, bool direct);
  bool Changed() const;
  int Names() const;

  // The file of the table's names (persist.cc).
  Error Save(const ByteWriter& w);
  Error Load(const ByteReader& r);

  // The number of slots.
  int Max() const { return max_; }

 private:
  static constexpr int32_t none = -1;
  struct fakeEntry {
    // The key of this slot's byName_ entry (nodes of the map stay put), so
    // that a name is stored once; null when free.
    const std::string* name = nullptr;
    std::chrono::steady_clock::time_point used{};
    bool held = false;
    int32_t newer = none, older = none;
  };
  struct realEntry {
    boost::asio::ip::address ip;
    std::string name;
    bool direct = false;
    std::chrono::steady_clock::time_point expires{};
    int32_t newer = none, older = none;
  };

  std::optional<int32_t> slotOf(const boost::asio::ip::address& a) const;
  std::optional<int32_t> slotOf4(uint32_t v) const;
  FakeAddrs addrsOf(int32_t slot) const;
  std::optional<int32_t> takeSlot(std::chrono::steady_clock::time_point now);
  void markUsed(int32_t slot, std::chrono::steady_clock::time_point now);
  void unlinkFake(int32_t slot);
  void unlinkReal(int32_t i);
  void linkRealNewest(int32_t i);
  void reset();
  Error decode(std::span<const uint8_t> b);

  // Set once by the constructor.
  TableClock clock_;
  bool have4_ = false;
  uint32_t mask4_ = 0, base4_ = 0, skipFrom_ = 0, skipLen_ = 0;
  std::optional<boost::asio::ip::network_v6> pool6_;
  int max_ = 0;
  std::chrono::steady_clock::duration keep_{};

  mutable std::mutex mu_;
  std::vector<fakeEntry> entries_;
  // Looked up by string_view without building a string.
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, nameHash, std::equal_to<>> byName_;
  int next_ = 0;
  int32_t newest_ = none, oldest_ = none;
  int held_ = 0;
  uint64_t gen_ = 0, saved_ = 0;
  std::unordered_map<boost::asio::ip::address, int32_t> real_;
  std::vector<realEntry> reals_;
  std::vector<int32_t> realFree_;
  int32_t realNewest_ = none, realOldest_ = none;
};

}  // namespace vrx::dns
