// The rate task: the thin asynchronous shell around Tick.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/stats/collector.h"

namespace vrx::stats {

asio::awaitable<void> Collector::Run(rt::Context ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto woke = co_await (clock_.Sleep(tickRate) || ctx.Done());
    if (woke.index() == 1) co_return;
    Tick();
  }
}

}  // namespace vrx::stats
