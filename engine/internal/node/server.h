// The running node: it holds the configuration directory, owns the device
// registry, the control socket and the service-manager notifier, serves
// until its context ends and then stops in a fixed order with fixed waits.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/carrier/acceptor.h"
#include "engine/internal/handshake/respond.h"
#include "engine/internal/node/admission.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/control.h"
#include "engine/internal/node/lock.h"
#include "engine/internal/node/flows.h"
#include "engine/internal/startup/notify.h"
#include "engine/internal/node/registry.h"
#include "engine/internal/node/sessionhost.h"
#include "engine/internal/node/udpintake.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/watchdog/watchdog.h"

namespace vrx::node {

inline constexpr std::chrono::seconds registryCloseLimit{3};
inline constexpr std::chrono::seconds drainTime{5};

// The UDP port set's counters as the admission logs them.
std::string portStatsText(const carrier::PortSetStats& s);

class Server final : public registryHost {
 public:
  // Takes the directory lock (waiting at most lockWait), loads node.json and
  // builds the server, which keeps the lock until Run ends.
  static Result<std::unique_ptr<Server>> open(const std::string& configPath, logx::Logger& log,
                                              std::chrono::milliseconds lockWait, asio::any_io_executor ex,
                                              asio::thread_pool* pool);
  static Result<std::unique_ptr<Server>> NewServer(const Config& cfg, const std::string& configPath,
                                                   logx::Logger& log, asio::any_io_executor ex,
                                                   asio::thread_pool* pool);
  ~Server() override;

  // Attaches the control socket before Run.
  void SetControl(std::string path) { ctl_ = std::make_unique<controlServer>(std::move(path), log_); }
  // Spreads the accepted carriers over loops, one in turn for each, before
  // Run; without it every carrier runs on the server's loop.
  void SetLoops(rt::Loops* loops) { loops_ = loops; }
  // Serves until ctx ends, then stops in order. A Server runs once.
  asio::awaitable<Result<void>> Run(Context ctx);

  // registryHost
  logx::Logger& Log() override { return log_; }
  safe::Group& Tasks() override { return group_; }
  asio::any_io_executor Executor() override { return ex_; }
  bool AllowPrivate() override { return allowPrivate_.load(); }
  void SetAllowPrivate(bool allow) override { allowPrivate_.store(allow); }
  std::string ServingPorts() override { return cfg_.Ports; }
  Result<std::shared_ptr<liveSession>> NewSession(const std::shared_ptr<nodeSession>& s, const handshake::Hello& hello) override;

  registry& devices() { return *registry_; }
  sessionHost& sessions() { return *sessions_; }
  // The addresses the stream listeners are bound to, once Run listens.
  std::vector<boost::asio::ip::tcp::endpoint> Listening() const;
  flowHost& flows() { return *flows_; }
  // The UDP ports; null when none is configured.
  carrier::PortSet* udpPorts() { return ports_.get(); }
  // The time since the server was built: the clock of egress health and
  // datagram flows.
  std::chrono::nanoseconds now() const { return rt::RealClock().Now() - start_; }

 private:
  struct listener {
    boost::asio::ip::tcp::acceptor acc;
    link::Kind kind;
  };

  Server(Config cfg, parsed p, logx::Logger& log, asio::any_io_executor ex);
  Result<void> listen();
  void closeListeners();
  asio::awaitable<void> acceptLoop(Context ctx, std::shared_ptr<listener> l);
  asio::awaitable<void> serve(Context ctx, netconn::ConnPtr nc, asio::any_io_executor connLoop, link::Kind kind,
                              admEntryPtr entry, preAuthConnPtr pc);
  // The number of sessions it closed.
  asio::awaitable<size_t> stop();
  Result<void> newUDP(std::shared_ptr<logx::Logger> log);
  // Runs the UDP ports; the result stops them.
  std::function<void()> startUDP();
  void startWatchdog(Context ctx);
  // False when the device list was not saved in time.
  asio::awaitable<bool> closeRegistry();

  Config cfg_;
  parsed parsed_;
  logx::Logger& log_;
  asio::any_io_executor ex_;
  rt::Loops* loops_ = nullptr;
  rt::TimePoint start_;
  std::shared_ptr<bufpool::Budget> budget_;
  std::unique_ptr<flowHost> flows_;
  std::unique_ptr<sessionHost> sessions_;
  std::unique_ptr<admission> adm_;
  std::shared_ptr<handshake::Responder> responder_;
  carrier::Acceptor acceptor_;
  // The intake's table lives in the admission, so these go first.
  std::shared_ptr<carrier::PortSet> ports_;
  std::shared_ptr<udpHost> udp_;
  std::vector<std::shared_ptr<listener>> listeners_;
  std::unique_ptr<registry> registry_;
  std::unique_ptr<startup::notifier> notify_;
  DirLock lock_;
  std::unique_ptr<controlServer> ctl_;
  std::unique_ptr<watchdog::Watchdog> watch_;
  safe::Group group_{"node"};
  // The stream relays and flow tasks, waited for after the sessions end.
  safe::Group relays_{"node relays"};
  std::atomic<bool> allowPrivate_{false};
  std::atomic<bool> ran_{false};
};

}  // namespace vrx::node
