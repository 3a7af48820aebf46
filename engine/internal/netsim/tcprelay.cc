/*
 * Relays each accepted connection to the server through two pipes, one per direction, each worked
 * by a read task and a write task. The reader stamps incoming bytes with the time they may leave
 * and queues them; the writer waits for that time, paces the bytes and sends them on. Sockets and
 * pipes are touched only on the relay's loop, so they carry no lock. Calls from other threads
 * reach a connection through its atomics, through settings under the mutex, or by posting to the
 * loop. The tasks share ownership of the state, which therefore outlives them.
 */
#include "engine/internal/netsim/tcprelay.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::netsim {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr size_t readSize = 65536;
// Pieces a rate-limited direction sends at once, so that its pace is smooth.
constexpr size_t pacePiece = 8192;
// What a direction holds beyond its delay line before it stops reading, so
// that the sender meets back-pressure as behind a real queue.
constexpr size_t queueSlack = 1 << 20;
// How far a rate-limited direction may fall behind its schedule and still
// make up for it.
constexpr steady::duration catchUp = 10ms;

// Returns without suspending when t has already passed.
asio::awaitable<void> sleepUntil(steady::time_point t) {
  if (steady::now() >= t) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct chunk {
  steady::time_point due;
  std::vector<uint8_t> data;
  // How much of data has been written; a paced chunk leaves in several pieces.
  size_t off = 0;
};

// One direction of a connection.
struct pipe {
  std::deque<chunk> line;  // on the relay's loop only
  // Bytes read but not yet written, including the unsent rest of the front chunk.
  size_t queued = 0;
  bool eof = false;
  // The reader notifies filled and the writer waits on it; emptied goes the other way.
  rt::Signal filled, emptied;
};

}  // namespace

struct TCPRelay::state : std::enable_shared_from_this<TCPRelay::state> {
  // front faces the client, back the server.
  struct conn {
    conn(asio::any_io_executor ex) : front(ex), back(ex) {}
    tcp::socket front, back;
    pipe up, down;
    std::atomic<bool> stalled{false}, cut{false};
    std::atomic<uint64_t> delivered{0};
    TCPImpairment imp;  // guarded by state::mu
  };

  state(asio::any_io_executor e) : ex(e), acc(e), group("netsim tcp") {}

  asio::any_io_executor ex;
  tcp::acceptor acc;
  tcp::endpoint server;
  std::atomic<bool> closed{false};
  mutable std::mutex mu;
  TCPImpairment next;
  // Entries are not removed when a connection ends, so an index keeps naming the same connection.
  std::vector<std::shared_ptr<conn>> conns;
  safe::Group group;

  // Returns a copy, so that no task holds the lock while it is suspended.
  TCPImpairment settings(const conn& c) const {
    std::lock_guard lock(mu);
    return c.imp;
  }

  std::shared_ptr<conn> at(size_t i) const {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }

  // Must run on the loop. The flag is set before the sockets close, so that a task woken by the
  // close or by the signals below finds it and ends; a second call does nothing.
  static void cutNow(const std::shared_ptr<conn>& c) {
    if (c->cut.exchange(true)) return;
    error_code ec;
    for (tcp::socket* s : {&c->front, &c->back}) {
      // A reset, not an orderly end: the peer must see the path break.
      s->set_option(asio::socket_base::linger(true, 0), ec);
      s->close(ec);
    }
    for (pipe* p : {&c->up, &c->down}) {
      p->filled.Notify();
      p->emptied.Notify();
    }
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<state> s, std::shared_ptr<conn> c, bool isUp) {
    tcp::socket& src = isUp ? c->front : c->back;
    pipe& p = isUp ? c->up : c->down;
    std::vector<uint8_t> buf(readSize);
    for (;;) {
      TCPImpairment imp = s->settings(*c);
      // Bytes in flight on a full path, which must not count as a backlog: 4 MiB/s with 20 ms of
      // delay gives 83886 bytes. Without a rate there is no such product, so a fixed 8 MiB stands
      // in.
      size_t line = static_cast<size_t>(static_cast<double>(imp.Rate) * std::chrono::duration<double>(imp.Delay).count());
      if (imp.Rate == 0) line = 8 << 20;
      while (p.queued > line + queueSlack && !c->cut.load()) {
        co_await p.emptied.Wait();
        imp = s->settings(*c);
      }
      if (c->cut.load()) co_return;
      error_code ec;
      size_t n = co_await src.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->cut.load()) {
        // A read error ends the direction just as an orderly end does: the writer first drains
        // what is queued.
        p.eof = true;
        p.filled.Notify();
        co_return;
      }
      p.line.push_back({steady::now() + imp.Delay, std::vector<uint8_t>(buf.begin(), buf.begin() + n), 0});
      p.queued += n;
      p.filled.Notify();
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<state> s, std::shared_ptr<conn> c, bool isUp) {
    tcp::socket& dst = isUp ? c->back : c->front;
    pipe& p = isUp ? c->up : c->down;
    steady::time_point nextFree{};
    for (;;) {
      if (c->cut.load()) co_return;
      if (p.line.empty()) {
        if (p.eof) {
          error_code ec;
          // Closes only this direction, once the line is empty; the opposite one may go on
          // sending.
          dst.shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
        co_await p.filled.Wait();
        continue;
      }
      // The reference stays valid across the waits below: the reader only appends to the deque,
      // which doesn't move its elements, and only this task pops.
      chunk& ch = p.line.front();
      // Only the front chunk is looked at, so after Delay is lowered a later chunk that is due
      // sooner still waits its turn and the order holds.
      co_await sleepUntil(ch.due);
      while (c->stalled.load() && !c->cut.load()) co_await sleepUntil(steady::now() + 2ms);
      if (c->cut.load()) co_return;
      // Read afresh for each piece, so a new rate takes effect within a chunk.
      TCPImpairment imp = s->settings(*c);
      size_t n = ch.data.size() - ch.off;
      if (imp.Rate > 0) {
        n = std::min(n, pacePiece);
        co_await sleepUntil(nextFree);
        auto cost = std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(imp.Rate)));
        // A timer that fires late must not cost the path its rate: the pace
        // catches up after a late wake-up, but an idle line earns no burst
        // beyond catchUp.
        nextFree = std::max(nextFree, steady::now() - catchUp) + cost;
      }
      error_code ec;
      co_await asio::async_write(dst, asio::buffer(ch.data.data() + ch.off, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        cutNow(c);
        co_return;
      }
      // Counted once the system has taken the bytes, which may be before the peer reads them.
      c->delivered += n;
      ch.off += n;
      p.queued -= n;
      if (ch.off == ch.data.size()) p.line.pop_front();
      p.emptied.Notify();
    }
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<state> s) {
    for (;;) {
      error_code ec;
      tcp::socket front = co_await s->acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed.load()) co_return;
      if (ec) continue;
      auto c = std::make_shared<conn>(s->ex);
      c->front = std::move(front);
      // The next client is accepted only after this connect ends, which keeps the numbering in
      // order of acceptance.
      co_await c->back.async_connect(s->server, asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed.load()) co_return;
      error_code ignored;
      c->front.set_option(tcp::no_delay(true), ignored);
      c->back.set_option(tcp::no_delay(true), ignored);
      {
        std::lock_guard lock(s->mu);
        c->imp = s->next;
        s->conns.push_back(c);
      }
      // A connection whose server side failed still takes a number; its client sees a reset.
      if (ec) {
        cutNow(c);
        continue;
      }
      s->group.Go("netsim tcp up read", s->ex, [s, c]() { return readLoop(s, c, true); });
      s->group.Go("netsim tcp up write", s->ex, [s, c]() { return writeLoop(s, c, true); });
      s->group.Go("netsim tcp down read", s->ex, [s, c]() { return readLoop(s, c, false); });
      s->group.Go("netsim tcp down write", s->ex, [s, c]() { return writeLoop(s, c, false); });
    }
  }
};

Result<std::unique_ptr<TCPRelay>> TCPRelay::Start(asio::any_io_executor ex, tcp::endpoint server) {
  auto s = std::make_shared<state>(ex);
  s->server = server;
  // Port 0 lets the system choose a free port, read back below through local_endpoint.
  tcp::endpoint bindTo(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                : asio::ip::address(asio::ip::address_v4::loopback()),
                       0);
  error_code ec;
  s->acc.open(bindTo.protocol(), ec);
  if (!ec) s->acc.bind(bindTo, ec);
  if (!ec) s->acc.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint addr;
  if (!ec) addr = s->acc.local_endpoint(ec);
  if (ec) return errs::Wrap(errs::FromCode(ec), "netsim: tcp relay socket");
  s->group.Go("netsim tcp accept", ex, [s]() { return state::acceptLoop(s); });
  return std::unique_ptr<TCPRelay>(new TCPRelay(std::move(s), addr));
}

TCPRelay::TCPRelay(std::shared_ptr<state> s, tcp::endpoint addr) : s_(std::move(s)), addr_(addr) {}

TCPRelay::~TCPRelay() {
  Close();
  // Blocks until the tasks end, and they need the loop running to do so.
  s_->group.WaitBlocking();
}

tcp::endpoint TCPRelay::Addr() const { return addr_; }

void TCPRelay::SetNext(const TCPImpairment& imp) {
  std::lock_guard lock(s_->mu);
  s_->next = imp;
}

void TCPRelay::Set(size_t conn, const TCPImpairment& imp) {
  std::lock_guard lock(s_->mu);
  if (conn < s_->conns.size()) s_->conns[conn]->imp = imp;
}

// No wake-up is needed: a stalled writer polls the flag every 2 ms. The reader goes on until its
// queue limit.
void TCPRelay::Stall(size_t conn, bool stalled) {
  if (auto c = s_->at(conn)) c->stalled = stalled;
}

void TCPRelay::Cut(size_t conn) {
  // Posted because the sockets and pipes belong to the loop.
  if (auto c = s_->at(conn)) asio::post(s_->ex, [c] { state::cutNow(c); });
}

size_t TCPRelay::Accepted() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

uint64_t TCPRelay::Delivered(size_t conn) const {
  auto c = s_->at(conn);
  return c ? c->delivered.load() : 0;
}

void TCPRelay::Close() {
  // Set before the post, so that an accept or connect finishing from now on starts no new tasks.
  if (s_->closed.exchange(true)) return;
  auto s = s_;
  asio::post(s->ex, [s] {
    error_code ec;
    s->acc.close(ec);
    std::vector<std::shared_ptr<state::conn>> all;
    {
      std::lock_guard lock(s->mu);
      // Copied so that the lock is not held while the connections are cut.
      all = s->conns;
    }
    for (auto& c : all) state::cutNow(c);
  });
}

}  // namespace vrx::netsim
