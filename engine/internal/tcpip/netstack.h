// The stack on one event loop: packets from the link go in on the loop,
// packets out leave through the link's write function, the stack's timers
// run on the program's clock, and every accepted connection is a
// netconn::Conn (reads lent from the receive buffer, gathered writes,
// half-close, linger 0 as a reset, deadlines, Close from any thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/netconn/loopconn.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/tcpip/stack.h"

namespace vrx::tcpip {

namespace asio = boost::asio;

class NetStack;

class StackConn final : public netconn::LoopConn {
 public:
  StackConn(std::shared_ptr<NetStack> ns, std::shared_ptr<Endpoint> ep);
  ~StackConn() override;

  asio::awaitable<Result<std::span<uint8_t>>> ReadView() override;
  asio::awaitable<Result<size_t>> ReadViews(std::span<std::span<uint8_t>> parts) override;
  void Discard(size_t n) override;
  Result<void> CloseWrite() override;
  Result<void> SetLinger(int seconds) override;
  netconn::Addr LocalAddr() const override;
  netconn::Addr RemoteAddr() const override;

  // The endpoint itself, for what the connection does not offer. Loop only.
  const std::shared_ptr<Endpoint>& endpoint() const { return ep_; }

 private:
  friend class NetStack;

  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf) override;
  asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>> parts) override;
  void closeHere() override;
  asio::awaitable<Result<std::span<uint8_t>>> viewHere();
  asio::awaitable<Result<size_t>> viewsHere(std::span<std::span<uint8_t>> parts);
  // Waits for the endpoint to change; false when woken by a deadline or
  // Close.
  asio::awaitable<void> waitChange(direction dir);
  // What a reader or writer gets once the connection failed.
  Error failure() const;

  std::shared_ptr<NetStack> ns_;
  std::shared_ptr<Endpoint> ep_;
  // Shared with the endpoint's event hook, which may outlive this.
  std::shared_ptr<rt::Signal> changed_ = std::make_shared<rt::Signal>();
  std::atomic<int> linger_{-1};
};

class NetStack : public std::enable_shared_from_this<NetStack> {
 public:
  struct Options {
    Config config;
    // Writes one packet to the link; called on the loop.
    std::function<void(std::span<uint8_t>)> write;
    // A new connection request (on the loop). Answer with Accept or Refuse.
    std::function<void(const Tuple&)> onRequest;
    rt::Clock* clock = nullptr;  // the real clock when empty
  };

  static std::shared_ptr<NetStack> New(asio::any_io_executor ex, Options o);
  ~NetStack();

  const asio::any_io_executor& Executor() const { return ex_; }
  rt::Clock& Clock() const { return clock_; }

  // One packet from the link, on the loop: taken in place (checked as
  // for Stack::Input).
  void Deliver(std::span<const uint8_t> pkt, bool checked = false);
  // Around packets from the link that arrived together (on the loop): their
  // ACKs leave once, at the end. The connections' waiters the batch woke
  // resume inside EndBatch, each once, after the ACKs left, so call it from
  // a task on the loop that holds no locks.
  void BeginBatch() { stack_->BeginBatch(); }
  void EndBatch();
  // The same from any other thread: the packet is copied and posted.
  void Post(std::span<const uint8_t> pkt);
  // Completes a request's handshake; returns once the peer has answered it,
  // the handshake failed or the stack closed.
  asio::awaitable<Result<std::shared_ptr<StackConn>>> Accept(Tuple t);
  // The same, given up when ctx ends: a handshake in progress is reset and
  // ctx's error returned. A ctx ended already sends nothing and leaves the
  // request pending, to be refused or accepted again.
  asio::awaitable<Result<std::shared_ptr<StackConn>>> Accept(rt::Context ctx, Tuple t);
  // Refuses a request with a reset (any thread).
  void Refuse(const Tuple& t);
  // Resets every connection, refuses every request and fails handshakes in
  // progress (any thread).
  void Close();
  // Requests dropped above the pending limit (any thread).
  uint64_t SYNDropped() const { return synDropped_.load(std::memory_order_relaxed); }

  // Loop only: the stack itself.
  Stack& stack() { return *stack_; }

 private:
  friend class StackConn;

  NetStack(asio::any_io_executor ex, Options o);
  // Without a context, only the handshake's end ends the wait.
  static asio::awaitable<Result<std::shared_ptr<StackConn>>> acceptHere(std::shared_ptr<NetStack> self,
                                                                         std::optional<rt::Context> ctx, Tuple t);
  void after();  // re-arms the timer and publishes counters
  // A connection's endpoint changed: its waiters wake at once, or at the
  // end of the batch under way.
  void changed(const std::shared_ptr<rt::Signal>& sig);
  void onTimer();
  Time now() const { return clock_.Now(); }

  asio::any_io_executor ex_;
  rt::Clock& clock_;
  Options o_;
  std::unique_ptr<Stack> stack_;
  std::shared_ptr<rt::TimerHandle> timer_;
  Time armed_{};
  // The connections a batch woke, in order (on the loop).
  std::vector<std::shared_ptr<rt::Signal>> woken_;
  std::atomic<uint64_t> synDropped_{0};
};

}  // namespace vrx::tcpip
