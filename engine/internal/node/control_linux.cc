/*
 * Listens on the node's Unix socket and answers one request per connection. start tries to open
 * the socket at once, then leaves a loop that retries until a listener is kept and goes on to
 * accept from it. A connection that finds a free slot gets its own task, which checks the peer,
 * reads one length-prefixed frame, dispatches it and writes one answer. mu_ guards ln_ and
 * closed_, through which close reaches a loop running elsewhere.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/control.h"
#include "engine/internal/node/registry.h"

namespace vrx::node {

namespace asio = boost::asio;
namespace json = boost::json;
using local = asio::local::stream_protocol;
using namespace boost::asio::experimental::awaitable_operators;

// The directory is checked first, so nothing in it is removed or created until it has passed.
// Clearing a stale socket matters because bind fails on a path that exists.
Result<localsock::Listener> listenControl(const std::string& path, bool removeStale) {
  if (auto r = localsock::PrepareDir(dirOf(path), 0700, 077, ::geteuid(), ErrControlDirectory); !r) return r.error();
  if (removeStale) {
    if (auto r = localsock::RemoveStale(path, ErrControlInUse); !r) return r.error();
  }
  return localsock::Listen(path, 0600, 16);
}

// Must be held by a shared_ptr: close posts a handler that keeps the object alive through
// shared_from_this.
struct controlServer::listener : std::enable_shared_from_this<controlServer::listener> {
  local::acceptor acc;
  std::string path;
  localsock::FileID file;
  std::atomic<bool> closed{false};
  listener(asio::any_io_executor ex, const localsock::Listener& ln, std::string p)
      : acc(ex, local(), ln.FD), path(std::move(p)), file(ln.ID) {}
  void close() {
    // Both the server's close and the task watching ctx may get here; the exchange lets just the
    // first through.
    if (closed.exchange(true)) return;
    // The socket file goes with the listener, unless the path now names
    // another node's socket.
    localsock::UnlinkIfSame(path, file);
    // An acceptor must not be used from several threads at once, so its close runs on its own
    // executor, where a pending accept then completes with an error.
    asio::post(acc.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc.close(ec);
    });
  }
};

controlServer::controlServer(std::string path, logx::Logger& log) : path_(std::move(path)), log_(log) {}

controlServer::~controlServer() = default;

// Testing closed_ and storing ln_ under one lock leaves no gap in which close could miss a new
// listener.
bool controlServer::keep(std::shared_ptr<listener> ln) {
  std::lock_guard lock(mu_);
  if (closed_) {
    ln->close();
    return false;
  }
  ln_ = std::move(ln);
  return true;
}

// The returned copy keeps the listener alive even if close drops ln_ straight afterwards.
std::pair<std::shared_ptr<controlServer::listener>, bool> controlServer::current() {
  std::lock_guard lock(mu_);
  return {ln_, closed_};
}

void controlServer::close() {
  std::shared_ptr<listener> ln;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out under the lock and closed after it, so the unlink doesn't hold up other users of
    // mu_. A second close finds null here.
    ln = std::move(ln_);
  }
  if (ln) ln->close();
}

void controlServer::openControl(asio::any_io_executor ex) {
  auto made = listenControl(path_, true);
  if (!made) {
    auto [suppressed, ok] = openLog_.allow(std::chrono::steady_clock::now(), controlLogEvery);
    if (ok)
      log_.Error("cannot open the control socket; commands cannot reach the running node", "path", path_, "retry",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(controlRetry), "err", made.error(), "suppressed",
                 suppressed);
    return;
  }
  auto ln = std::make_shared<listener>(ex, *made, path_);
  // A listener that loses the race with close removes nothing: the path was
  // already its own, but a server once closed keeps none.
  if (keep(ln)) log_.Info("control socket open", "path", path_);
}

void controlServer::start(Context ctx, registry& reg, safe::Group& group, asio::any_io_executor ex) {
  // The first attempt runs on the caller's thread before the loop exists, so if it succeeds the
  // socket is open when start returns.
  openControl(ex);
  registry* r = &reg;
  safe::Group* g = &group;
  group.Loop(ctx, "node control", ex, [this, r, g](Context c) { return serveControl(c, r, g); });
}

asio::awaitable<void> controlServer::serveControl(Context ctx, registry* reg, safe::Group* group) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ln, closed] = current();
    if (closed || ctx.IsDone()) co_return;
    if (ln) {
      // Returns only when ctx has ended or the listener is closed, so there is nothing left to
      // retry.
      co_await acceptControl(ctx, ln, reg, group);
      co_return;
    }
    asio::steady_timer t(ex, controlRetry);
    // Ends at whichever comes first; with the timer alone, a stop could wait a whole controlRetry.
    // A close without the end of ctx is noticed after the timer.
    co_await (ctx.Done() || t.async_wait(asio::use_awaitable));
    if (ctx.IsDone()) co_return;
    openControl(ex);
  }
}

namespace {

// The peer's user id from the socket, or the reason it is refused.
Result<void> peerAllowed(int fd) {
  auto peer = localsock::PeerOf(fd);
  if (!peer) return peer.error();
  // Root and the node's own effective user pass. For a node running as uid 1000, uid 1001 is
  // refused.
  if (peer->UID != 0 && peer->UID != ::geteuid()) return errs::New(fmt::format("peer uid {}", peer->UID));
  return {};
}

asio::awaitable<void> answer(local::socket& sock, const json::value& v) {
  auto frame = encodeControlFrame(v);
  if (!frame) {
    // A result too large for a frame is replaced by a failure with the same id, so the client
    // learns the reason instead of seeing a bare close.
    uint64_t id = v.is_object() && v.as_object().contains("id") ? v.as_object().at("id").to_number<uint64_t>() : 0;
    frame = encodeControlFrame(failure(id, frame.error()));
    if (!frame) co_return;
  }
  // as_tuple delivers a write error as a value, and it is dropped: a peer that has gone can't be
  // told anything.
  co_await asio::async_write(sock, asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> handleControl(local::socket conn, registry* reg, logx::Logger* log,
                                    std::chrono::steady_clock::duration limit) {
  auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the whole exchange: it cancels the socket's work. The
  // handler shares the socket: it may already be on its way when the
  // exchange ends at the deadline, and must not find the socket gone.
  auto held = std::make_shared<local::socket>(std::move(conn));
  local::socket& sock = *held;
  asio::steady_timer deadline(ex, start + limit);
  deadline.async_wait([held](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      held->cancel(ignored);
    }
  });
  // Each way out from here on runs this. Cancelling the timer releases its handler's share of the
  // socket; the close gives the client its end of stream.
  auto finish = [&] {
    deadline.cancel();
    boost::system::error_code ec;
    sock.close(ec);
  };

  // Decided before a byte is read, so no request id is known and the answer carries 0.
  if (auto p = peerAllowed(sock.native_handle()); !p) {
    log->Warn("control connection refused", "err", p.error());
    co_await answer(sock, failure(0, errs::Errorf("%w: %w", ErrControlDenied, p.error())));
    finish();
    co_return;
  }
  std::array<uint8_t, controlHeaderLen> header{};
  auto [e1, n1] = co_await asio::async_read(sock, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (e1) {
    finish();
    co_return;
  }
  // Checked before the payload is sized by it, which bounds what a peer can make the node
  // allocate.
  auto len = controlFrameLength(header);
  if (!len) {
    co_await answer(sock, failure(0, len.error()));
    finish();
    co_return;
  }
  std::string payload(*len, '\0');
  auto [e2, n2] = co_await asio::async_read(sock, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (e2) {
    finish();
    co_return;
  }
  auto [req, err] = decodeControlRequest(payload);
  if (err) {
    co_await answer(sock, failure(req.ID, err));
    finish();
    co_return;
  }
  // The command gets what is left of the limit less the reserve, so a timeout can still be
  // answered before the socket's deadline. With a limit of 10 s, a reserve of 1 s and 2 s already
  // spent reading, 7 s remain.
  auto opDeadline = rt::RealClock().Now() + (limit - controlReplyReserve) - (std::chrono::steady_clock::now() - start);
  auto [ctx, cancel] = rt::WithDeadline(rt::Background(), opDeadline);
  auto result = co_await dispatchControl(ctx, *reg, req);
  cancel();
  if (!result) {
    static const char* known[] = {"devices.list",   "devices.lock", "devices.unlock", "devices.revoke",
                                  "secret.rotate",  "settings.get", "settings.update"};
    // The method is the client's own text, so only names from the list reach the log.
    for (const char* k : known) {
      if (req.Method == k) log->Warn("control command failed", "method", req.Method, "code", controlCode(result.error()));
    }
    co_await answer(sock, failure(req.ID, result.error()));
  } else {
    co_await answer(sock, success(req.ID, std::move(*result)));
  }
  finish();
}

asio::awaitable<void> controlServer::acceptControl(Context ctx, std::shared_ptr<listener> ln, registry* reg,
                                                   safe::Group* group) {
  auto ex = co_await asio::this_coro::executor;
  // The listener closes when the run ends as well as at the server's close.
  group->Go("node control close", ex, [ln, ctx]() -> asio::awaitable<void> {
    co_await ctx.Done();
    ln->close();
  });
  for (;;) {
    auto [ec, sock] = co_await ln->acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor also shows up as an error. Any other error is retried after a pause,
      // since a lasting one would otherwise spin the loop.
      if (ctx.IsDone() || ln->closed.load()) co_return;
      auto [suppressed, ok] = acceptLog_.allow(std::chrono::steady_clock::now(), acceptLogEvery);
      if (ok) log_.Warn("control accept failed", "path", path_, "err", errs::FromCode(ec), "suppressed", suppressed);
      asio::steady_timer t(ex, acceptBackoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // fetch_add returns the count before this connection. With a limit of 8, the ninth sees 8,
    // gives its slot back and is closed without an answer.
    if (slots_.fetch_add(1) >= controlMaxConns) {
      slots_.fetch_sub(1);
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto s = std::make_shared<local::socket>(std::move(sock));
    logx::Logger* log = &log_;
    std::atomic<size_t>* slots = &slots_;
    // The task holds bare pointers to the registry, the logger and slots_, so all three must
    // outlive the group's tasks.
    group->Go("node control connection", ex, [s, reg, log, slots]() -> asio::awaitable<void> {
      // The destructor gives the slot back however the exchange ends, by an exception too.
      struct release {
        std::atomic<size_t>* slots;
        ~release() { slots->fetch_sub(1); }
      } r{slots};
      co_await handleControl(std::move(*s), reg, log, controlExchange);
    });
  }
}

}  // namespace vrx::node
