// The route view: a snapshot of the system's routes and network interfaces
// that answers, without asking the system, which interface and source
// address reach a destination and which DNS servers the physical network
// offers. The capture adapter can be hidden, so that every answer describes
// the network underneath the tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/atomicshared.h"

namespace vrx::routes {

using Addr = boost::asio::ip::address;

inline const Error ErrMalformedRow = errs::New("routes: malformed row");
inline const Error errTooManyRows = errs::New("routes: too many rows");

inline constexpr size_t routeRowsMax = 65536;
inline constexpr size_t adaptersMax = 256;
inline constexpr size_t addrsPerAdapter = 64;
inline constexpr size_t dnsPerAdapter = 16;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
Addr Unmap(const Addr& a);

// An address masked to its first Bits bits; no zone.
struct Prefix {
  Addr Address;
  int Bits = 0;

  bool Contains(const Addr& a) const;
};

struct Route {
  routes::Prefix Prefix;
  // The interface's identifier; on Linux the interface index.
  uint64_t LUID = 0;
  // The unspecified address when the route has no gateway.
  Addr NextHop;
  uint32_t Metric = 0;
};

struct Interface {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  bool Up = false;
  uint32_t Metric4 = 0;
  uint32_t Metric6 = 0;
  // Usable unicast addresses; link-local IPv6 ones carry their scope.
  std::vector<Addr> Addrs;
  // Configured DNS servers, as the system gives them.
  std::vector<Addr> DNS;
  // The interface's DNS suffix (its first search domain); may be empty.
  std::string DNSSuffix;

  // The address to send from to dst: the first of dst's family whose
  // link-local status matches dst's, else the first of the family.
  std::optional<Addr> Source(const Addr& dst) const;
};

struct Table {
  std::vector<Route> Routes;
  std::vector<Interface> Interfaces;
};

struct Picked {
  routes::Route Route;
  routes::Interface Interface;
};

// The servers of list worth asking: unmapped, without unspecified,
// multicast and site-local (fec0::/10) addresses, without duplicates.
std::vector<Addr> usableServers(const std::vector<Addr>& list);

class View {
 public:
  // Produces a table, or nothing to clear the view.
  using ReadFunc = std::function<Result<std::optional<Table>>()>;

  explicit View(ReadFunc read = {}) : read_(std::move(read)) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Reads the system's tables and installs them; a failure keeps the
  // current snapshot. A view without a reader keeps what it has.
  Result<void> Refresh();
  // Installs t (nothing clears the view).
  void Set(std::optional<Table> t);
  // Hides the interface with this LUID from every answer; 0 hides nothing.
  void Exclude(uint64_t luid) { exclude_.store(luid, std::memory_order_release); }
  uint64_t Excluded() const { return exclude_.load(std::memory_order_acquire); }
  bool Loaded() const { return snap_.load() != nullptr; }

  // The route and interface that carry traffic to dst. A scoped IPv6
  // address only matches routes on the interface its scope names.
  std::optional<Picked> PickRoute(const Addr& dst) const;
  std::optional<Interface> Pick(const Addr& dst) const;
  // The DNS servers of the interface that routes to dst, or, with no
  // destination, to the default routes; failing that, those of the up
  // interface with the lowest IPv4 metric that has any.
  std::vector<Addr> DNSServers(const std::optional<Addr>& dst = std::nullopt) const;

 private:
  struct snapshot;
  std::optional<Picked> pick(const snapshot& s, const Addr& dst) const;

  rt::AtomicShared<const snapshot> snap_;
  std::atomic<uint64_t> exclude_{0};
  std::mutex refresh_;
  ReadFunc read_;
};

// Where the Linux reader finds the network's DNS servers: per interface from
// systemd-resolved's link state when resolved runs (its resolv.conf exists),
// else one list from resolv.conf for every interface.
struct SystemFiles {
  std::string resolvedConf = "/run/systemd/resolve/resolv.conf";
  std::string resolvedLinks = "/run/systemd/resolve/netif";
  std::string resolvConf = "/etc/resolv.conf";
};

// Reads routes, interfaces, addresses and DNS servers of the calling
// thread's network namespace (rtnetlink and the files above). Only unicast
// routes of the main table count; Linux has no interface metrics, so both
// are 0 and a route's own metric decides.
Result<std::optional<Table>> ReadSystem(const SystemFiles& files = {});

// The nameserver lines of a resolv.conf, and the SERVERS= line of a
// resolved link state file. Resolver stubs and the capture's own DNS
// address are left out: asking them would loop back into this machine.
std::vector<Addr> parseResolvConf(std::string_view text);
std::vector<Addr> parseResolvedLink(std::string_view text);
// The first search domain of a resolv.conf (its last "search" or "domain"
// line) and of a resolved link state file (DOMAINS=); empty for none.
std::string parseResolvConfSuffix(std::string_view text);
std::string parseResolvedLinkSuffix(std::string_view text);

// The process's view of the system's tables. It stays unloaded until its
// owner calls Refresh: programs that never do (the node) route as the
// system does.
View& DefaultView();

}  // namespace vrx::routes
