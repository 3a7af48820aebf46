// The capture's lifecycle: while the tunnel is wanted and capture is on, the
// capturer opens the adapter, starts the capture core on it, sets the leak
// filters and the routes that draw traffic into it, and takes all of it
// down again in reverse when it is no longer wanted. A refused attempt (no
// privilege, no TUN driver) waits for the next request; any other failure is
// tried again after a delay doubling from 10 s to 5 min.
//
// Across all runs it owns the fake-address table and its file, the DNS
// server of captured queries and the echo pinger.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/capture/capture.h"
#include "engine/internal/dns/resolver.h"
#include "engine/internal/dns/server.h"
#include "engine/internal/dns/table.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/ping.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/tun/tun.h"
#include "engine/internal/wfp/wfp.h"

namespace vrx::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr int captureMTU = 9000;
inline constexpr rt::Duration captureRetryMin = 10s;
inline constexpr rt::Duration captureRetryMax = 5min;
inline constexpr rt::Duration fakeIPEvery = 60s;
inline constexpr int fakeIPMax = 65536;
inline constexpr rt::Duration fakeIPKeep = 10min;
inline constexpr std::string_view captureName = "vrx";
inline constexpr std::string_view captureAddr4 = "198.18.0.1/30";
inline constexpr std::string_view captureAddr6 = "fd58:a6c2:93d1::1/126";
inline constexpr std::string_view captureDNS[] = {"198.18.0.2", "fd58:a6c2:93d1::2"};
inline constexpr std::string_view capturePool4 = "198.18.0.0/15";
inline constexpr std::string_view capturePool6 = "fd58:a6c2:93d1:f::/64";
inline constexpr std::string_view captureRoutes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "198.18.0.0/15"};
inline constexpr std::string_view fakeIPFile = "fakeip.bin";

// What the capturer needs of the adapter beyond the packet device.
class captureDevice : public tun::Device {
 public:
  // Whether IPv6 routes are in place.
  virtual Result<bool> AddRoutes(std::span<const tun::Prefix> prefixes) = 0;
  virtual uint64_t LUID() const = 0;
};

class closer {
 public:
  virtual ~closer() = default;
  virtual Error Close() = 0;
};

// The system's side of bringing a capture up and down, replaceable by tests.
struct captureSystem {
  std::function<Result<std::shared_ptr<captureDevice>>(tun::Options, asio::any_io_executor)> open;
  std::function<Result<std::unique_ptr<closer>>(wfp::Options)> filter;
  std::function<Error()> flushDNS;
  // Hides an interface from the process's route view (0: none).
  std::function<void(uint64_t)> exclude;
  std::function<Error()> refresh;
  // Direct name lookups ask the network's own DNS servers while on.
  std::function<void(bool)> networkDNS;
};

// The adapter, the nftables leak filters, the process's route view.
captureSystem realCaptureSystem();
// The TUN adapter as a capture device; dns defaults to the system's.
Result<std::shared_ptr<captureDevice>> openAdapter(tun::Options o, asio::any_io_executor ex,
                                                  std::shared_ptr<tun::DNSConfigurator> dns = nullptr);

using captureStatus = CaptureView;

// The status problem for an adapter that could not be opened.
std::string captureProblem(const Error& err);
// Refusals wait for the next request instead of a timer.
bool captureRefusal(const Error& err);
// The next back-off: twice the last, from 10 s to 5 min.
rt::Duration captureBackoff(rt::Duration last);

struct capturerOptions {
  logx::Logger* Log = nullptr;
  std::string Dir;
  captureSystem Sys;
  // Dispatch, Associate, Lookup, AppDNS, WaitEstablished and Budget are
  // the engine's; the capturer fills in the rest.
  capture::Options Base;
  // The DNS hub's resolver; the DNS server makes its own when absent.
  std::shared_ptr<dns::Resolver> Resolver;
  // Where the capturer brings captures up and down.
  asio::any_io_executor Executor;
  // Where the packets go: the adapter, the capture and its connections,
  // the DNS server and the pinger; Executor when absent. A loop of their
  // own keeps the stack's work from holding up the tasks on Executor.
  asio::any_io_executor Packets;
  rt::Clock* Clock = nullptr;
  // The path the leak filters let through; the running program's when
  // empty.
  std::string AppPath;
};

class capturer {
 public:
  explicit capturer(capturerOptions o);
  ~capturer();
  capturer(const capturer&) = delete;
  capturer& operator=(const capturer&) = delete;

  // The actor's wish: want = connected and capture enabled.
  void set(bool want, bool enabled);
  // An explicit connect: a new attempt even after a refusal.
  void retry();
  captureStatus status() const;
  // The capture loop; returns when ctx ends, with the capture down and the
  // table saved.
  asio::awaitable<void> run(rt::Context ctx);
  // After run has ended for good.
  asio::awaitable<void> close();

  const std::shared_ptr<dns::Table>& table() const { return table_; }
  // For tests: how often the loop went to wait for its next event, and
  // whether it waits now with nothing pending.
  uint64_t parks() const { return parks_.load(); }
  bool idle() const { return parked_.load() && !wake_.IsSet(); }
  const std::shared_ptr<dns::Server>& server() const { return server_; }

 private:
  struct captureRun;

  void loadTable();
  void saveTable();
  asio::awaitable<Result<std::shared_ptr<captureRun>>> up(rt::Context ctx);
  asio::awaitable<void> abort(std::shared_ptr<captureRun> r);
  asio::awaitable<void> down(std::shared_ptr<captureRun> r);
  void report(std::string problem, const Error& err);
  std::string path() const;
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F fn);

  logx::Logger& log_;
  const std::string dir_;
  captureSystem sys_;
  rt::Clock& clock_;
  asio::any_io_executor ex_;
  asio::any_io_executor packets_;
  std::string appPath_;
  std::shared_ptr<dns::Table> table_;
  std::shared_ptr<outbound::Pinger> pinger_;
  std::shared_ptr<dns::Server> server_;
  capture::Options base_;
  rt::Signal wake_;
  std::atomic<uint64_t> parks_{0};
  std::atomic<bool> parked_{false};
  // Cleared once the kernel refused it: the kernel does not change its mind
  // while the engine runs. Used by run's task only.
  bool offload_ = true;

  mutable std::mutex mu_;
  bool want_ = false;
  uint64_t asked_ = 0;
  bool enabled_ = false;
  bool active_ = false;
  // The running adapter's offload, as status shows it.
  bool offloadOn_ = false;
  std::string problem_;
  std::shared_ptr<capture::Capture> cur_;
};

}  // namespace vrx::engine
