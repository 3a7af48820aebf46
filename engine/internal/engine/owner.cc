/*
 * Reads process lookups in two ways: ownerNow takes a finished answer without suspending, and
 * awaitOwner suspends under one deadline. attachOwner tries the first way and starts a task only
 * when an answer is still out.
 */
#include "engine/internal/engine/owner.h"

namespace vrx::engine {

ownerLanding ownerNow(const inbound::LookupPtr& l) {
  if (!l) return {true, {}};
  if (!l->Done().IsClosed()) return {};
  return {true, l->Process()};
}

asio::awaitable<flow::Process> awaitOwner(Context ctx, rt::Clock& clock, rt::Duration wait, inbound::LookupPtr first,
                                          inbound::LookupPtr second) {
  // One deadline for both: the second lookup only gets what the first left.
  auto [wctx, cancel] = rt::WithTimeout(ctx, wait, clock);
  flow::Process p;
  if (first) p = co_await first->Wait(wctx);
  if (!p.Known() && second) p = co_await second->Wait(wctx);
  cancel();
  co_return p;
}

void attachOwner(safe::Group& group, const char* task, asio::any_io_executor ex, Context ctx, rt::Clock& clock,
                 rt::Duration wait, inbound::LookupPtr first, inbound::LookupPtr second,
                 std::function<void(const flow::Process&)> set) {
  if (!first && !second) return;
  auto a = ownerNow(first);
  // A landed first lookup settles the matter when it names a process or there is no second to ask.
  // A null first counts as landed, so second is then asked alone.
  if (a.landed && (a.process.Known() || !second)) {
    if (a.process.Known()) set(a.process);
    return;
  }
  if (a.landed) {
    auto b = ownerNow(second);
    if (b.landed) {
      if (b.process.Known()) set(b.process);
      return;
    }
  }
  auto run = [ctx, &clock, wait, first, second, set = std::move(set)]() -> asio::awaitable<void> {
    auto p = co_await awaitOwner(ctx, clock, wait, first, second);
    // A process that lands as ctx ends is dropped here.
    if (p.Known() && !ctx.IsDone()) set(p);
  };
  group.Go(task, ex, run);
}

}  // namespace vrx::engine
