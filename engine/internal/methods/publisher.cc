// The event publisher: status events when the state changes, never two
// within statusGap (a change inside the gap is held and sent at its end,
// carrying the newest state), and the statistics every publishEvery while
// anyone listens. Nothing is encoded for nobody.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/methods/handler.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

using namespace asio::experimental::awaitable_operators;

void Handler::OnSubscribe(std::string_view topic) {
  if (topic != "status") return;
  wantStatus_.store(true);
  wake_.Notify();
}

std::optional<std::string> Handler::encodeStatus() {
  auto text = api::Encode(Status());
  if (!text) {
    log_.Error("methods: status not encoded", "err", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

asio::awaitable<void> Handler::Run(rt::Context ctx, control::Publisher& pub) {
  rt::TimePoint nextTick = clock_.Now() + publishEvery;
  bool held = false;
  rt::TimePoint holdUntil{};
  std::optional<rt::TimePoint> sentAt;
  std::string last;
  rt::Signal& changes = eng_->Changes();

  auto send = [&](std::optional<std::string> bytes) {
    if (pub.Subscribers("status") == 0) return;
    if (!bytes) bytes = encodeStatus();
    if (!bytes) return;
    pub.Publish("status", *bytes);
    last = std::move(*bytes);
    sentAt = clock_.Now();
  };
  auto due = [&](std::optional<std::string> bytes) {
    if (held) return;  // the held event will carry the newest state
    if (sentAt && clock_.Now() - *sentAt < statusGap) {
      held = true;
      holdUntil = *sentAt + statusGap;
      return;
    }
    send(std::move(bytes));
  };

  while (!ctx.IsDone()) {
    rt::TimePoint until = held ? std::min(nextTick, holdUntil) : nextTick;
    auto sleep = clock_.SleepUntil(until);
    auto woken = wake_.Ready();
    auto changed = changes.Ready();
    auto done = ctx.Done();
    co_await (std::move(sleep) || std::move(woken) || std::move(changed) || std::move(done));
    if (ctx.IsDone()) break;
    auto now = clock_.Now();
    if (held && now >= holdUntil) {
      held = false;
      send(std::nullopt);
    }
    if (now >= nextTick) {
      nextTick += publishEvery;
      if (nextTick <= now) nextTick = now + publishEvery;  // a stalled loop does not burst
      if (pub.Subscribers("stats") > 0) {
        if (auto text = api::Encode(stats::Public(eng_->Stats())))
          pub.Publish("stats", *text);
        else
          log_.Error("methods: stats not encoded", "err", text.error());
      }
      if (!held && pub.Subscribers("status") > 0)
        if (auto bytes = encodeStatus(); bytes && *bytes != last) due(std::move(bytes));
    }
    if (wake_.TryTake() && wantStatus_.exchange(false)) due(std::nullopt);
    if (changes.TryTake()) due(std::nullopt);
  }
}

}  // namespace vrx::methods
