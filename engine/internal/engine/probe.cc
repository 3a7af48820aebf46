// Node probes: a link tried before the user adds it.
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/engine/conns.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/rt/quiet.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

// A refusal leaves the start times as they were, so asking again too early does not push the next
// allowed start further out. An admitted key must be given back with release.
bool probeLimiter::acquire(const std::array<uint8_t, 32>& key, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  size_t running = 0;
  for (const auto& [k, on] : running_) running += on ? 1 : 0;
  if (running >= probesAtOnce) return false;
  if (auto it = running_.find(key); it != running_.end() && it->second) return false;
  auto started = starts_.find(key);
  if (started != starts_.end() && now - started->second < probeSpacing) return false;
  // A full table first sheds the starts older than the spacing, which no longer hold anything
  // back. If all are recent, the new key is refused rather than one still in its spacing
  // forgotten.
  if (started == starts_.end() && starts_.size() >= probeKeysKept) {
    std::erase_if(starts_, [&](const auto& e) { return now - e.second >= probeSpacing; });
    if (starts_.size() >= probeKeysKept) return false;
  }
  starts_[key] = now;
  running_[key] = true;
  return true;
}

void probeLimiter::release(const std::array<uint8_t, 32>& key) {
  std::lock_guard lock(mu_);
  // The entry in starts_ stays, so the spacing outlasts the probe.
  running_.erase(key);
}

asio::awaitable<Result<client::ProbeResult>> Engine::ProbeNode(rt::Context parent, link::Link l) {
  // The probe runs on the real clock, and reads its deadline there.
  auto [ctx, cancelAll] = rt::WithTimeout(parent, client::ProbeTimeout, rt::RealClock());
  // The index follows the operands: 0 serving, 1 stopped, 2 context ended, 3 waited too long.
  auto ready = co_await (serving_.Wait(rt::Quiet) || stopped_.Wait(rt::Quiet) || ctx.Done(rt::Quiet) ||
                         rt::QuietSleep(clock_, readyWait));
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  if (ready.index() == 2 || ctx.IsDone()) co_return ctx.Err();
  if (ready.index() == 3) co_return ErrBusy;

  std::optional<handshake::KeyPair> device;
  std::shared_ptr<handshake::Clock> hs;
  bool live;
  {
    // Copied under the lock, which cannot be held across the awaits below.
    std::lock_guard lock(mu_);
    device = device_;
    hs = hsClock_;
    live = live_;
  }
  if (!live || !hs) co_return ErrShuttingDown;
  if (!device) co_return ErrNoDeviceKey;
  if (!probes_.acquire(l.NodeKey, clock_.Now())) co_return ErrBusy;
  // Gives the key back on every way out, an exception included.
  struct releaser {
    probeLimiter& p;
    std::array<uint8_t, 32> key;
    ~releaser() { p.release(key); }
  } rel{probes_, l.NodeKey};

  // The engine's stop ends the probe.
  auto [pctx, cancel] = rt::WithCancel(ctx);
  rt::Latch ended;
  safe::Group watch("node probe", clock_);
  auto stopWatch = [this, &ended, cancel = cancel]() -> asio::awaitable<void> {
    auto r = co_await (ended.Wait(rt::Quiet) || stopped_.Wait(rt::Quiet));
    if (r.index() == 1) cancel();
  };
  watch.Go("node probe stop", co_await asio::this_coro::executor, stopWatch);

  client::ProbeOptions o;
  o.Link = std::move(l);
  o.Device = *device;
  // The last byte stays zero, so a cut-off host name is still terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) o.DeviceName = host;
  o.Clock = hs;
  o.Dialer = physicalDialer(rt::RealClock());
  auto probe = hooks_.probe ? hooks_.probe : client::Probe;
  auto result = co_await probe(pctx, std::move(o));
  // stopWatch holds ended by reference, so it is told to finish and awaited before this frame
  // goes. Without Close it would wait until the engine stops.
  ended.Close();
  co_await watch.Wait();
  cancel();
  noteTimestamp(hs->Last());
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  co_return result;
}

}  // namespace vrx::engine
