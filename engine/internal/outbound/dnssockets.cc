#include "engine/internal/outbound/dnssockets.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "engine/internal/outbound/datagram.h"
#include "engine/internal/outbound/dnsclient.h"

namespace vrx::outbound::detail {

namespace {

using udp = asio::ip::udp;

// A service of the loop's execution context, so that the idle sockets go
// with the loop. It is made only once an exchange has opened a socket
// there, after the services that socket and its timers use: a context shuts
// its services down newest first, so the sockets close while those still
// run.
class exchangeSockets final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit exchangeSockets(asio::execution_context& ctx) : service(ctx) {}

  std::optional<exchangeSocket> take(const asio::any_io_executor& ex, const udp::endpoint& remote, rt::Clock& clock) {
    std::vector<exchangeSocket> expired;
    std::optional<exchangeSocket> out;
    {
      std::lock_guard lock(mu_);
      // Newest first: the socket most recently known to work.
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->clock != &clock || it->s.conn->Executor() != ex || it->s.conn->RemoteAddr() != remote) continue;
        exchangeSocket s = std::move(it->s);
        it = idle_.erase(it);
        if (clock.Now() - s.opened >= exchangeSocketLife) {
          expired.push_back(std::move(s));
          continue;
        }
        out = std::move(s);
        break;
      }
    }
    for (auto& s : expired) (void)s.conn->Close();
    return out;
  }

  void keep(exchangeSocket s, rt::Clock& clock) {
    std::vector<exchangeSocket> gone;
    {
      std::lock_guard lock(mu_);
      // Sockets of servers no longer asked would wait here for ever.
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->clock->Now() - it->s.opened < exchangeSocketLife) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->s));
        it = idle_.erase(it);
      }
      idle_.push_back(kept{std::move(s), &clock});
      if (idle_.size() > exchangeSocketsIdle) {
        gone.push_back(std::move(idle_.front().s));
        idle_.pop_front();
      }
    }
    for (auto& g : gone) (void)g.conn->Close();
  }

 private:
  void shutdown() override {
    std::deque<kept> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
  }

  struct kept {
    exchangeSocket s;
    rt::Clock* clock;
  };
  mutable std::mutex mu_;
  std::deque<kept> idle_;
};

asio::execution_context& contextOf(const asio::any_io_executor& ex) { return asio::query(ex, asio::execution::context); }

}  // namespace

Result<exchangeSocket> takeExchangeSocket(const asio::any_io_executor& ex, const udp::endpoint& addr,
                                          rt::Clock& clock) {
  auto& ctx = contextOf(ex);
  if (asio::has_service<exchangeSockets>(ctx)) {
    if (auto s = asio::use_service<exchangeSockets>(ctx).take(ex, Unmap(addr), clock)) {
      s->uses++;
      return std::move(*s);
    }
  }
  auto conn = dialExchange(ex, addr, clock);
  if (!conn) return conn.error();
  return exchangeSocket{std::move(*conn), clock.Now(), 1};
}

void keepExchangeSocket(const asio::any_io_executor& ex, exchangeSocket s, rt::Clock& clock) {
  if (s.uses >= exchangeSocketUses || clock.Now() - s.opened >= exchangeSocketLife) {
    (void)s.conn->Close();
    return;
  }
  // Its read deadline goes now, on the loop, so that an idle socket holds
  // no timer: the next exchange sets its own.
  if (!s.conn->SetReadDeadline(rt::TimePoint{})) return;
  asio::use_service<exchangeSockets>(contextOf(ex)).keep(std::move(s), clock);
}

}  // namespace vrx::outbound::detail
