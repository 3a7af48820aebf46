// Names of direct datagram flows turned into addresses on the send path,
// which must never wait for DNS: answers come at once from a small cache of
// the least recently used names; a name without a usable answer gets a
// lookup in the background, and the caller holds or drops its datagram.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration nameAnswerTTL = 60s;
inline constexpr rt::Duration nameFailureTTL = 5s;
inline constexpr rt::Duration nameLookupTimeout = 5s;
inline constexpr size_t nameAddrsPerFamily = 4;

enum class NameState : uint8_t {
  // The last lookup found no usable address and it is not yet time to retry.
  NameFailed = 0,
  // An address is returned.
  NameResolved = 1,
  // A lookup runs; ask again when Done is called.
  NamePending = 2,
  // No lookup could start now (closed, too many in flight, every cached
  // name being looked up).
  NameBusy = 3,
};
using enum NameState;

struct NameCacheOptions {
  // Capacity in names and most lookups at once; below 1 counts as 1.
  int Names = 0;
  int InFlight = 0;
  // LookupNetIP with network "ip" when empty.
  std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(Context, std::string)> Resolve;
  // Only addresses it allows are ever returned, when set.
  std::function<bool(const asio::ip::address&)> Allow;
  // Called when a lookup ends, with the address Lookup would now return and
  // whether there is one.
  std::function<void(const std::string&, const asio::ip::address&, bool)> Done;
};

class NameCache {
 public:
  // Lookups run as tasks on ex under a context derived from ctx; timers run
  // on clock.
  NameCache(Context ctx, asio::any_io_executor ex, NameCacheOptions opts, rt::Clock& clock = rt::RealClock());
  ~NameCache();
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // Never waits for the network. The address is valid with NameResolved.
  std::pair<asio::ip::address, NameState> Lookup(std::string_view name);
  // The same for a name held as bytes; it becomes text only when added.
  std::pair<asio::ip::address, NameState> LookupBytes(std::span<const uint8_t> name) {
    return Lookup(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  }

  // Starts no more lookups, cancels the running ones and returns when all
  // have ended; Done is not called for them.
  asio::awaitable<void> Close();

 private:
  struct entry {
    std::string name;
    std::optional<asio::ip::address> addr;
    std::vector<asio::ip::address> answer;
    rt::TimePoint expires{};
    bool looking = false;
  };
  using entries = std::list<entry>;  // newest first

  // Everything a lookup touches. Each lookup holds it too, so a cache
  // destroyed without Close leaves its running lookups nothing freed to
  // touch: they are cancelled and end on their own.
  struct state {
    state(Context parent, asio::any_io_executor ex, NameCacheOptions opts, rt::Clock& clock);

    std::optional<asio::ip::address> usableLocked(entry& e);
    bool roomLocked();
    bool allowed(const asio::ip::address& a) const { return !opts.Allow || opts.Allow(a); }

    NameCacheOptions opts;
    rt::Clock& clock;
    asio::any_io_executor ex;
    Context ctx;
    rt::CancelFunc cancel;
    safe::Group group{"outbound names"};

    std::mutex mu;
    entries list;
    std::map<std::string, entries::iterator, std::less<>> byName;
    int inFlight = 0;
    bool closed = false;
  };
  using statePtr = std::shared_ptr<state>;

  static bool startLocked(const statePtr& s, entries::iterator e);
  static asio::awaitable<void> resolve(statePtr s, entries::iterator e, std::optional<asio::ip::address> prev);

  statePtr s_;
};

// The choice among addresses: prev again as soon as it is met, else the
// first IPv4 address, else the first; invalid and disallowed ones skipped.
std::optional<asio::ip::address> pickAddr(const std::vector<asio::ip::address>& addrs,
                                          const std::optional<asio::ip::address>& prev,
                                          const std::function<bool(const asio::ip::address&)>& allow);

}  // namespace vrx::outbound
