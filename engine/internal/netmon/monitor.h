// The network event monitor: turns the system's notifications about
// addresses, routes and links, and resumes from sleep, into a short,
// coalesced stream of events, and keeps the route view fresh. Notifications
// only record what changed and wake the monitor's task; every event is
// emitted from that task, after a window of 250 ms that gathers a burst.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/netmon/neigh.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netmon {

using namespace std::chrono_literals;

inline constexpr rt::Duration coalesceFor = 250ms;
inline constexpr rt::Duration gapTick = 1s;
inline constexpr rt::Duration gapResume = 3s;
inline constexpr rt::Duration resumeSame = 10s;
inline constexpr size_t removedMax = 64;
inline constexpr size_t defaultRoutesMax = 64;
inline constexpr size_t interfacesMax = 64;

enum class EventKind : uint8_t { AddressRemoved = 1, RouteChanged = 2, Resumed = 3, Connectivity = 4 };
// "address removed", "route changed", "resumed", "connectivity"; "unknown".
std::string_view String(EventKind k) noexcept;

struct Event {
  EventKind Kind{};
  std::optional<Addr> Address;  // AddressRemoved only; IPv4-mapped as IPv4
  bool Online = false;          // Connectivity only
  bool operator==(const Event&) const = default;
};

struct defaultRoute {
  uint64_t luid = 0;
  std::optional<Addr> nextHop;
  bool operator==(const defaultRoute&) const = default;
};

struct netState {
  bool valid = false;
  bool online = false;
  std::vector<defaultRoute> routes;  // sorted, without duplicates
};

// The state of the network in a table of the route view's form: online
// when an up interface holds a usable address; the usable default routes.
// The excluded interface (0: none) counts for nothing.
netState derive(const routes::Table& t, uint64_t excluded);
// An address that can be sent from and reached: preferred or deprecated,
// and neither loopback, link-local, unspecified nor multicast.
bool usable(const unicastRow& r);

class Monitor;

inline const Error errSleepRegistration = errs::New("netmon: registering for the sleep signal failed");

// Where the notifications and the network's state come from.
class eventSystem {
 public:
  virtual ~eventSystem() = default;
  virtual Result<netState> evaluate(uint64_t excluded) = 0;
  // Subscribes; false when notifications cannot be had.
  virtual bool open(Monitor& m) = 0;
  // Hands the notifications to m until ctx ends (after a successful open).
  virtual boost::asio::awaitable<void> watch(Context ctx, Monitor& m) = 0;
  virtual void close() = 0;
  // Hands the system's sleep and resume notices to m until ctx ends, and
  // then gives the empty error; otherwise the reason they cannot be had
  // (errSleepRegistration when subscribing was refused). A system without
  // such notices gives the empty error at once.
  virtual boost::asio::awaitable<Error> watchSleep(Context ctx, Monitor& m);
};

// rtnetlink in the calling thread's namespace, and logind's sleep signal on
// the bus at sleepBus (a D-Bus address; empty: the system bus).
std::unique_ptr<eventSystem> newSystemEvents(std::string sleepBus = {});

// logind's sleep signal on the bus at address (empty: the system bus).
boost::asio::awaitable<Error> watchLogind(Context ctx, Monitor& m, std::string address);

struct MonitorOptions {
  logx::Logger* Log = nullptr;
  std::unique_ptr<eventSystem> System;  // missing: the system's
  routes::View* View = nullptr;         // missing: nothing excluded or refreshed
  rt::Clock* Clock = nullptr;           // awake time and timers; missing: real
  // Time that runs on while the machine sleeps; missing: Clock's.
  std::function<rt::Duration()> Boot;
};

class Monitor {
 public:
  explicit Monitor(MonitorOptions o = {});

  // Delivers events to emit, one at a time on the calling task, until ctx
  // ends.
  boost::asio::awaitable<void> Run(Context ctx, std::function<void(const Event&)> emit);
  // The connectivity of the last successful evaluation; true before it.
  bool Online() const { return online_.load(std::memory_order_acquire); }

  // Notifications, from any thread. A row that failed to decode is nullopt.
  void addressChanged(const std::optional<unicastRow>& r, uint32_t type);
  void routeChanged(const std::optional<routeRow>& r, uint32_t type);
  void interfaceChanged(std::optional<uint64_t> luid);
  void powerChanged(uint32_t type);  // 4 suspend; 7 and 18 resume
  // The sleep notices are subscribed to.
  void sleepWatched();

 private:
  struct pending {
    std::array<Addr, removedMax> removed;
    size_t nremoved = 0;
    uint64_t dropped = 0;
    bool route = false;
    bool evaluate = false;
    bool resumed = false;
    uint64_t malformed = 0;
  };

  uint64_t excluded() const;
  void resumedLocked(rt::TimePoint now, std::string_view source);
  netState flush(const std::function<void(const Event&)>& emit, netState state, bool watching);
  netState evaluate(const std::function<void(const Event&)>& emit, const netState& last);
  void refreshRoutes();
  boost::asio::awaitable<void> sleepNotices(Context ctx);

  logx::Logger* log_;
  std::unique_ptr<eventSystem> sys_;
  routes::View* view_;
  rt::Clock* clock_;
  std::function<rt::Duration()> boot_;
  std::atomic<bool> online_{true};
  rt::Signal wake_;
  std::mutex mu_;
  pending pending_;
  std::optional<rt::TimePoint> lastResume_;
};

}  // namespace vrx::netmon
