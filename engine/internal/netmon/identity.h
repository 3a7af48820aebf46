// The identity of the network behind the route to an address: 16 bytes
// hashed from the gateway's link-layer address (or, without one, from the
// outgoing interface) and the interface's DNS suffix, together with the
// device's public key, so that two devices see two identities for one
// network. Finding the gateway's address may need a neighbour resolution;
// those run one at a time on the identifier's own task, so Identity never
// waits for the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/netmon/neigh.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netmon {

using namespace std::chrono_literals;

inline constexpr rt::Duration cacheFor = 2s;
inline constexpr rt::Duration resolveFor = 1s;
inline constexpr rt::Duration noMACFor = 60s;
inline constexpr size_t cacheMax = 64;
inline constexpr size_t noMACMax = 64;
inline constexpr size_t hopsMax = 64;
inline constexpr size_t resolveMax = 8;
inline constexpr size_t suffixMax = 255;
inline constexpr uint8_t keyGateway = 1;
inline constexpr uint8_t keyInterface = 2;

inline const Error errNotFound = errs::New("netmon: not found");
inline const Error errNoMAC = errs::New("netmon: neighbour resolved without a link-layer address");
inline const Error errResolvePanicked = errs::New("netmon: neighbour resolution panicked");

struct ID {
  std::array<uint8_t, 16> Bytes{};
  bool Known() const noexcept;
  // "unknown" for the zero ID, else its first 4 bytes in hex.
  std::string String() const;
  bool operator==(const ID&) const = default;
};

// The way to a destination.
struct hop {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::optional<Addr> addr;    // the next hop; none or unspecified: on-link
  std::optional<Addr> source;  // the address the interface sends from
  bool gateway() const { return addr && !addr->is_unspecified(); }
  bool operator==(const hop& o) const {
    return luid == o.luid && index == o.index && addr == o.addr && source == o.source;
  }
  bool operator<(const hop& o) const {
    return std::tie(luid, index, addr, source) < std::tie(o.luid, o.index, o.addr, o.source);
  }
};

struct iface {
  std::array<uint8_t, 16> guid{};
  uint32_t typ = 0;
  bool hasMAC = false;
};

// What the identity asks of the system. Every call but resolve answers from
// the kernel's tables at once; resolve may take as long as the network.
class source {
 public:
  virtual ~source() = default;
  virtual Result<std::string> dnsSuffix(uint64_t luid) = 0;
  virtual Result<netmon::iface> iface(uint64_t luid) = 0;
  // errNotFound when the system has no entry.
  virtual Result<neighbourRow> neighbour(const hop& h) = 0;
  virtual Result<void> resolve(const hop& h) = 0;
  virtual Result<hop> route(const Addr& dst) = 0;
};

// The system's source: routes and suffixes from view, neighbours over
// rtnetlink in the calling thread's namespace, interfaces from sysfs and
// ethtool. A view that has not loaded yet is refreshed first.
std::unique_ptr<source> newSystemSource(routes::View& view);

// The identity of a key: the first 16 bytes of SHA-256 over a label, the
// device key and the key.
ID deriveID(const std::array<uint8_t, 32>& device, std::span<const uint8_t> key);
std::vector<uint8_t> gatewayKey(std::span<const uint8_t> mac, std::string_view suffix);
std::vector<uint8_t> interfaceKey(const iface& i, std::string_view suffix);

struct IdentifierOptions {
  // Where resolutions run: they wait on the network, so a pool for
  // blocking work. Missing: the executor that runs Run.
  boost::asio::any_io_executor Blocking;
  rt::Clock* Clock = nullptr;  // missing: the real clock
};

class Identifier {
 public:
  Identifier(const std::array<uint8_t, 32>& device, std::unique_ptr<source> src, IdentifierOptions o = {});
  Identifier(const Identifier&) = delete;
  Identifier& operator=(const Identifier&) = delete;

  // The identity of the network behind the route to addr; the zero ID
  // while it is not (yet) known. Never waits for the network.
  ID Identity(const Addr& addr);
  // Drops every cached identity.
  void Forget();
  // Serves the resolutions until ctx ends.
  boost::asio::awaitable<void> Run(Context ctx);

 private:
  struct cached {
    ID id;
    rt::TimePoint at;
    std::optional<hop> via;
  };
  struct answer {
    std::vector<uint8_t> mac;  // empty: resolved without an address
    rt::TimePoint at;
  };
  struct request {
    hop h;
    rt::TimePoint at;
  };

  std::pair<ID, std::optional<hop>> computeID(const Addr& addr);
  void remember(const Addr& addr, uint64_t forgotten, const ID& id, const std::optional<hop>& via);
  bool lacksMAC(const hop& h);
  void answered(const hop& h, std::span<const uint8_t> mac);
  void answeredLocked(const hop& h, std::span<const uint8_t> mac, rt::TimePoint now);
  std::optional<std::optional<std::vector<uint8_t>>> lastAnswer(const hop& h);
  void requestResolve(const hop& h);
  std::pair<std::optional<request>, rt::Duration> dequeue(rt::TimePoint now, bool busy);
  void settle(const hop& h, bool found, bool inFlight);
  void markNoMACLocked(const hop& h, rt::TimePoint now);
  void dropCachedLocked(const hop& h);

  std::array<uint8_t, 32> device_;
  std::unique_ptr<source> src_;
  rt::Clock* clock_;
  boost::asio::any_io_executor blocking_;
  rt::Signal wake_;
  std::mutex compute_;
  std::mutex mu_;
  uint64_t forgotten_ = 0;
  std::map<Addr, cached> cache_;
  std::map<hop, rt::TimePoint> noMAC_;
  std::map<hop, answer> answers_;
  std::deque<request> queue_;
  std::set<hop> pending_;
};

}  // namespace vrx::netmon
