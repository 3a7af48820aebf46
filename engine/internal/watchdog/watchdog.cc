#include "engine/internal/watchdog/watchdog.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/watchdog/dump.h"

namespace vrx::watchdog {

using detail::actor;
using detail::probe;
using detail::result;

Watchdog::Watchdog(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.Awake.get()), log_(cfg_.Logger) {
  if (cfg_.Interval <= rt::Duration::zero()) cfg_.Interval = defaultInterval;
  if (cfg_.Deadline <= rt::Duration::zero()) cfg_.Deadline = defaultDeadline;
  if (!cfg_.OnHang) cfg_.OnHang = exitOnHang;
}

Watchdog::~Watchdog() = default;

std::unique_ptr<Watchdog> New(Config cfg) { return std::make_unique<Watchdog>(std::move(cfg)); }

Watchdog::Unregister Watchdog::Register(std::string name, std::shared_ptr<Prober> prober) {
  if (!prober) throw std::invalid_argument("watchdog: no prober for actor " + gofmt::Quote(name));
  auto a = std::make_shared<actor>();
  a->name = std::move(name);
  a->prober = std::move(prober);
  {
    std::lock_guard lock(mu_);
    actors_.push_back(a);
  }
  return [this, a] { unregister(a); };
}

void Watchdog::unregister(const std::shared_ptr<actor>& a) {
  rt::CancelFunc cancel;
  // The returned function keeps the actor; without its prober, so that a
  // prober holding its owner does not keep the owner alive. A probe still
  // running holds its own reference until it ends.
  std::shared_ptr<Prober> prober;
  {
    std::lock_guard lock(mu_);
    if (a->gone) return;
    a->gone = true;
    std::erase(actors_, a);
    prober = std::move(a->prober);
    if (a->outstanding) cancel = a->outstanding->cancel;
  }
  if (cancel) cancel();
}

bool Watchdog::Healthy() const {
  rt::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  return lastClean_ && now - lastAt_ <= healthyRounds * cfg_.Interval;
}

asio::awaitable<void> Watchdog::Run(rt::Context ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [loopCtx, cancel] = rt::WithCancel(ctx);
  safe::Group group("watchdog", clock_);
  rt::Chan<result> results(1);
  // Awaited apart: GCC 12 destroys parts of an aggregate twice when a
  // co_await sits inside its initialiser.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  loop l{loopCtx, ex, group, results};

  // The group must not go while probe tasks run, so even a loop ended by an
  // exception (the caller cancelling this coroutine) waits for them.
  std::exception_ptr failure;
  try {
    rt::TimePoint next = clock_.Now() + cfg_.Interval;
    rt::TimePoint wake = next;
    for (;;) {
      auto woke = co_await (results.Ready() || clock_.SleepUntil(wake) || loopCtx.Done());
      rt::TimePoint now = clock_.Now();
      if (woke.index() == 2) break;
      if (woke.index() == 0) {
        std::optional<result> r = results.TryReceive();
        if (r) settle(std::move(*r), loopCtx);
        wake = nextWake(clock_.Now(), next, false);
        continue;
      }
      expire(now, loopCtx);
      if (now >= next) {
        tick(now, l);
        while (next <= now) next += cfg_.Interval;
      }
      wake = nextWake(clock_.Now(), next, true);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  cancel();
  co_await group.Wait();
  {
    std::lock_guard lock(mu_);
    for (auto& a : actors_) a->outstanding.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

rt::TimePoint Watchdog::nextWake(rt::TimePoint now, rt::TimePoint next, bool afterTimer) const {
  rt::TimePoint at = next;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : actors_) {
      if (a->outstanding && !a->outstanding->hung) at = std::min(at, a->outstanding->sent + cfg_.Deadline);
    }
  }
  if (afterTimer && at > now && at < now + awakeResolution) at = now + awakeResolution;
  return at;
}

void Watchdog::tick(rt::TimePoint now, loop& l) {
  std::vector<std::pair<std::shared_ptr<actor>, std::shared_ptr<probe>>> started;
  bool finishedClean = false;
  {
    std::lock_guard lock(mu_);
    ++round_;
    pending_ = 0;
    clean_ = true;
    for (const auto& a : actors_) {
      // Still busy with an older probe: not probed again, and the round
      // cannot be clean.
      if (a->outstanding) {
        clean_ = false;
        continue;
      }
      auto [ctx, cancel] = rt::WithCancel(l.ctx);
      a->outstanding = std::make_shared<probe>(probe{round_, now, ctx, cancel});
      started.emplace_back(a, a->outstanding);
      ++pending_;
    }
    if (pending_ == 0) {
      lastClean_ = clean_;
      lastAt_ = now;
      finishedClean = clean_;
    }
  }
  for (auto& [a, p] : started) {
    // Not a coroutine: it only hands its arguments to runProbe.
    safe::Group::TaskFn fn = [this, ctx = l.ctx, results = &l.results, a = a, p = p] {
      return runProbe(this, ctx, results, a, p);
    };
    l.group.Go("watchdog probe", l.ex, std::move(fn));
  }
  if (finishedClean) beat();
}

asio::awaitable<void> Watchdog::runProbe(Watchdog* w, rt::Context loopCtx, rt::Chan<result>* results,
                                         std::shared_ptr<actor> a, std::shared_ptr<probe> p) {
  using namespace boost::asio::experimental::awaitable_operators;
  Error err;
  std::exception_ptr crash;
  std::shared_ptr<Prober> prober;
  {
    std::lock_guard lock(w->mu_);
    prober = a->prober;
  }
  if (!prober) {
    // Unregistered before the probe began, which cancelled it.
    err = p->ctx.Err();
  } else {
    try {
      err = co_await prober->Probe(p->ctx);
    } catch (...) {
      crash = std::current_exception();
    }
    prober.reset();
  }
  if (crash) {
    // Reported through the same path as every other contained crash.
    safe::Call("watchdog probe " + a->name, [&] { std::rethrow_exception(crash); });
    err = ErrPanicked;
  }
  rt::TimePoint now = w->clock_.Now();
  p->cancel();
  bool late = now - p->sent >= w->cfg_.Deadline;
  // Named first, for the same GCC 12 fault with aggregates in co_await.
  result r{a, p, err, late};
  co_await (results->Send(std::move(r)) || loopCtx.Done());
}

void Watchdog::settle(result r, const rt::Context& loopCtx) {
  rt::TimePoint now = clock_.Now();
  bool report = false, gone = false, finishedClean = false;
  {
    std::lock_guard lock(mu_);
    if (r.a->outstanding == r.p) r.a->outstanding.reset();
    gone = r.a->gone;
    // A late answer is a hang even when expire has not looked yet.
    if (r.late && !r.p->hung && !gone) {
      r.p->hung = true;
      report = true;
    }
    if (r.p->round == round_ && pending_ > 0) {
      if ((r.err || r.late) && !gone) clean_ = false;
      if (--pending_ == 0) {
        lastClean_ = clean_;
        lastAt_ = now;
        finishedClean = clean_;
      }
    }
  }
  if (report) {
    hang(r.a->name, loopCtx);
  } else if (r.err && !r.late && !gone && !loopCtx.IsDone() && log_) {
    log_->Warn("actor failed its watchdog probe", "actor", r.a->name, "err", r.err);
  }
  if (finishedClean) beat();
}

void Watchdog::expire(rt::TimePoint now, const rt::Context& loopCtx) {
  std::vector<std::string> names;
  std::vector<rt::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : actors_) {
      auto& p = a->outstanding;
      if (!p || p->hung || now - p->sent < cfg_.Deadline) continue;
      // The probe stays attached until its result comes back, so the actor
      // is not probed again meanwhile.
      p->hung = true;
      cancels.push_back(p->cancel);
      names.push_back(a->name);
    }
  }
  for (auto& c : cancels) c();
  for (const auto& name : names) hang(name, loopCtx);
}

void Watchdog::hang(const std::string& name, const rt::Context& loopCtx) {
  if (loopCtx.IsDone()) return;
  std::string dump = taskDump();
  safe::Call("watchdog hang handler", [&] { cfg_.OnHang(name, dump); });
  if (log_) log_->Error("actor did not answer the watchdog", "actor", name, "deadline", cfg_.Deadline);
}

void Watchdog::beat() {
  if (cfg_.Beat) safe::Call("watchdog beat", cfg_.Beat);
}

}  // namespace vrx::watchdog
