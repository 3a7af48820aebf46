// Whether a captured DNS query leaves as its application's own flow: when a
// routing rule with application conditions decides the sending program's
// traffic. The program behind a query socket is found once, with a bounded
// wait, and remembered for a minute so that the socket's next queries are
// decided at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "engine/internal/capture/capture.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/policy/holder.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::procinfo {
class Resolver;
}

namespace vrx::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration appDNSKeep = 60s;
inline constexpr size_t appDNSMax = 1024;
inline constexpr rt::Duration appDNSWait = 1s;

// Starts the process lookup of a captured flow: (network, application
// socket, dialled socket).
using processStartFunc =
    std::function<inbound::LookupPtr(flow::Network, const flow::AddrPort&, const flow::AddrPort&)>;
// The lookups of captured flows through the process resolver: TCP by both
// ends, anything else by the application's socket.
processStartFunc capturedProcess(procinfo::Resolver* r);

class appDNS final : public capture::AppDNS {
 public:
  // start gets the meta of a query and starts the lookup of its socket.
  appDNS(policy::Holder* rules, std::function<inbound::LookupPtr(const flow::Meta&)> start,
         rt::Clock& clock = rt::RealClock());

  std::pair<bool, bool> Decided(const flow::Meta& m) override;
  asio::awaitable<bool> Resolve(Context ctx, flow::Meta m) override;

  std::optional<flow::Process> process(const flow::Meta& m);
  void remember(const flow::Meta& m, const flow::Process& p);

 private:
  struct key {
    flow::Network network{};
    flow::AddrPort source;
    auto operator<=>(const key& o) const {
      if (auto c = network <=> o.network; c != 0) return c;
      if (auto c = source.Port <=> o.source.Port; c != 0) return c;
      return source.IP.As16() <=> o.source.IP.As16();
    }
    bool operator==(const key& o) const { return (*this <=> o) == 0; }
  };
  struct entry {
    flow::Process p;
    rt::TimePoint at;
  };

  policy::Holder* rules_;
  std::function<inbound::LookupPtr(const flow::Meta&)> start_;
  rt::Clock& clock_;
  std::mutex mu_;
  std::map<key, entry> procs_;
};

}  // namespace vrx::engine
