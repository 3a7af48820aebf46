// The engine's side of the geo data: the store in the data directory, told
// which files the rules need; a background task compiling exactly the
// categories the rules and DNS rules name; and the swap of each compiled set
// into the rules (and the DNS hub) on the actor's task, recompiling the
// rules only when a category they use changed matcher.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/config/engine.h"
#include "engine/internal/geo/store.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/set.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::engine {

namespace asio = boost::asio;

inline const Error errGeoNotRunning = errs::New("engine: not running");

class dispatcher;

// The store's dial function: a download becomes one of the engine's own TCP
// flows (inbound "geo"), decided by the rules and the fail mode, its bytes
// relayed until the store closes the socket. The relay runs in g under
// relayCtx; without a dispatcher, or once relayCtx ended, the engine does
// not run.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> geoDial(dispatcher* d, safe::Group* g,
                                                                     rt::Context relayCtx, Context ctx,
                                                                     std::string network,
                                                                     std::string address);

// Which files the configuration needs, from where, how often.
geo::Plan geoPlan(const config::Engine& cfg);
// The store's form of the rules' references.
std::vector<geo::Ref> geoStoreRefs(const std::vector<policy::GeoRef>& refs);

// The rules' view of a compiled set (none: nothing matches).
class geoView final : public policy::Geo {
 public:
  explicit geoView(std::shared_ptr<const geo::Set> set) : set_(std::move(set)) {}
  std::shared_ptr<const policy::IPMatcher> IP(const policy::GeoRef& ref) const override;
  std::shared_ptr<const policy::SiteMatcher> Site(const policy::GeoRef& ref) const override;

 private:
  std::shared_ptr<const geo::Set> set_;
};

// Whether every named category is the same matcher in both sets.
bool sameCategories(const geo::Set* a, const geo::Set* b, const std::vector<policy::GeoRef>& refs);

// The categories wanted, handed from the actor to the compile task.
class geoQueue {
 public:
  void want(std::vector<geo::Ref> refs);
  // A data file was replaced: the last list again, if any was asked.
  void again();
  std::optional<std::vector<geo::Ref>> next();
  rt::Signal wake;

 private:
  std::mutex mu_;
  std::vector<geo::Ref> refs_;
  bool asked_ = false, pending_ = false;
};

struct geoResult {
  std::vector<geo::Ref> refs;
  std::shared_ptr<const geo::Set> set;
};

struct geoOptions {
  logx::Logger* Log = nullptr;
  std::string Dir;  // the engine's data directory
  std::string Version;
  std::shared_ptr<boost::asio::ssl::context> TLS;  // absent: the defaults
  rt::Clock* Clock = nullptr;
  boost::asio::thread_pool* Blocking = nullptr;
  geo::DialFunc Dial;
  // Takes a rule set compiled against a new geo set into use.
  std::function<void(policy::Set)> InstallRules;
  // Applies the DNS configuration again with a view of a new set; absent
  // while no DNS hub takes one.
  std::function<void(const config::Engine&, std::shared_ptr<const policy::Geo>)> ApplyDNS;
  // Wakes the actor: a compiled set waits to be taken.
  std::function<void()> Poke;
};

class geoData {
 public:
  explicit geoData(geoOptions o);
  ~geoData();

  // Starts the store's scheduler and the task "geo compile" in g.
  void start(rt::Context ctx, safe::Group& g, boost::asio::any_io_executor ex);

  // On the actor's task: the configuration in use is cfg; rulesChanged
  // covers the rules and the default action.
  void apply(const config::Engine& cfg, bool rulesChanged, bool dnsChanged);
  // On the actor's task: takes a compiled set that waits, if any.
  void settle(const config::Engine& cfg);

  struct fileView {
    geo::FileStatus file;
    geo::Problem problem;
  };
  // The site file, then the IP file.
  std::array<fileView, geo::Kinds> status();
  void update(geo::Kind k) { store_.Update(k); }
  boost::asio::awaitable<Result<std::shared_ptr<const geo::Index>>> index(rt::Context ctx, geo::Kind k) {
    return store_.Index(std::move(ctx), k);
  }
  std::shared_ptr<const geo::Set> current() const { return std::atomic_load(&set_); }
  // A compiled set waits for the actor.
  bool waiting() {
    std::lock_guard lock(doneMu_);
    return done_.has_value();
  }
  geo::Store& store() { return store_; }

 private:
  boost::asio::awaitable<void> compileLoop(rt::Context ctx);
  void swap(const config::Engine& cfg, const geo::Set* prev, std::shared_ptr<const geo::Set> next,
            bool rulesChanged, bool dnsChanged);

  logx::Logger& log_;
  geoOptions o_;
  geoQueue queue_;
  geo::Store store_;
  std::shared_ptr<const geo::Set> set_;  // atomic access only
  std::vector<geo::Ref> refs_;           // the actor's last wish

  // The compile task's hand-over: one result until the actor takes it.
  std::mutex doneMu_;
  std::optional<geoResult> done_;
  rt::Signal taken_;
};

}  // namespace vrx::engine
