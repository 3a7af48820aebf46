// Device sessions as the node serves them: each admitted device gets one
// session in the node role, built with the node's fixed settings; its streams
// are dialled and relayed to their destinations, its datagrams go to its flow
// table, and every carrier that joins it is counted for the load report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/carrier/conn.h"
#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/handshake/responder.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/node/destination.h"
#include "engine/internal/node/sessions.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/wire/addr.h"

namespace vrx::node {

namespace asio = boost::asio;

inline constexpr uint64_t flagEgress = 1;
inline constexpr uint64_t flagPrivate = 2;
inline constexpr std::chrono::seconds revokedWriteLimit{1};

// The dial slots of one session: at most maxDialsPerSession dials run at
// once; further streams wait for a slot.
class dialSlots {
 public:
  explicit dialSlots(size_t n = maxDialsPerSession) : free_(n) {}
  bool TryTake() {
    std::lock_guard lock(waiters_.Mutex());
    if (free_ == 0) return false;
    free_--;
    return true;
  }
  void Free() {
    rt::WaitList::Batch batch;
    {
      std::lock_guard lock(waiters_.Mutex());
      free_++;
      batch = waiters_.TakeAllLocked();
    }
    rt::WaitList::Complete(std::move(batch));
  }
  // Completes when a slot is free; takes nothing.
  template <class Token = asio::use_awaitable_t<>>
  auto Room(Token&& token = {}) {
    return waiters_.AsyncWait([this] { return free_ > 0; }, std::forward<Token>(token));
  }

 private:
  mutable rt::WaitList waiters_;
  size_t free_;
};

// Counts a carrier as open until its first close.
class carrierCount {
 public:
  explicit carrierCount(std::atomic<int64_t>& open) : open_(open) {}
  void forget() {
    bool was = false;
    if (closed_.compare_exchange_strong(was, true)) open_.fetch_sub(1);
  }

 private:
  std::atomic<int64_t>& open_;
  std::atomic<bool> closed_{false};
};

// What the device sessions share with the server that owns them.
struct sessionDeps {
  std::shared_ptr<bufpool::Budget> budget;
  std::shared_ptr<logx::Logger> log;
  // The loop of the sessions' keepers and of the relays.
  asio::any_io_executor ex;
  // The group of every stream relay; the server waits for it.
  safe::Group* group = nullptr;
  std::atomic<bool>* allowPrivate = nullptr;
  // The open-file soft limit; 0 when unknown.
  uint64_t nofile = 0;
  // The server clock (time since start) of the egress record.
  std::function<std::chrono::nanoseconds()> now;
  // Live datagram flows of all sessions, for the load report.
  std::function<int64_t()> liveFlows;
  // The flow table of a new session; absent: datagrams are dropped.
  std::function<std::shared_ptr<flowTable>(Context)> newFlows;
  // A session that has ended, for the registry to forget.
  std::function<void(std::shared_ptr<nodeSession>)> closed;
};

class sessionHost {
 public:
  explicit sessionHost(sessionDeps deps);
  ~sessionHost();

  // Builds the device's session; the record gets its dial slots and flows.
  Result<std::shared_ptr<liveSession>> newSession(const std::shared_ptr<nodeSession>& rec,
                                                  const handshake::Hello& hello);
  // Hands a carrier that passed the handshake to its session; lookup is the
  // registry's answer for the Welcome's session. The connection is closed
  // unless the session took it.
  using lookupFunc = std::function<asio::awaitable<Result<std::shared_ptr<nodeSession>>>(Context)>;
  asio::awaitable<void> attach(Context ctx, carrier::ConnPtr conn, asio::any_io_executor connLoop, lookupFunc lookup);
  // The same for a confirmed UDP carrier; true when its session took it.
  // Otherwise the caller closes it.
  asio::awaitable<bool> attachUDP(Context ctx, std::shared_ptr<carrier::NodeUDPConn> conn, lookupFunc lookup);
  // The load report each session sends to its device.
  session::NodeStatus status();
  // Ends every pending dial and relay; a later stream fails at once.
  void stopRelays();

  int64_t streams() const { return streams_.load(); }
  int64_t carriers() const { return carriers_.load(); }
  egress& egressRecord() { return egress_; }
  // Where streams are dialled; tests give their own.
  const outbound::Dialer& dialer() const { return dialer_; }
  void setDialer(outbound::Dialer d) { dialer_ = std::move(d); }

 private:
  asio::awaitable<void> relay(std::shared_ptr<dialSlots> dials, session::StreamPtr st);
  asio::awaitable<std::pair<netconn::ConnPtr, uint64_t>> dialFor(std::shared_ptr<dialSlots> dials,
                                                                 session::StreamPtr st);
  asio::awaitable<std::pair<netconn::ConnPtr, uint64_t>> dial(Context ctx, wire::Addr dst);

  sessionDeps deps_;
  outbound::Dialer dialer_;
  egress egress_;
  std::atomic<int64_t> streams_{0};
  std::atomic<int64_t> carriers_{0};
  Context relays_;
  rt::CancelFunc stopRelays_;
};

// The carrier that a secret rotation drains so that the device reconnects it
// and learns the new secret; none when every carrier is draining already.
std::optional<size_t> drainChoice(const std::vector<session::CarrierInfo>& carriers);
// Whether s ended with a close error of this code.
bool closedWith(const session::Session& s, uint64_t code);
// Tells the device on conn, within a second, that it is revoked.
asio::awaitable<void> closeRevoked(carrier::ConnPtr conn, logx::Logger& log);

}  // namespace vrx::node
