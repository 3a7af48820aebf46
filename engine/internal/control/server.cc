/*
 * Serves framed requests from clients on a local stream socket and sends answers and topic events
 * back. Run listens and starts the accept loop; an admitted client gets a reader task, a writer
 * task and one more task per accepted request. Answers pass through the client's queue to the
 * writer, while an event may go straight into an idle client's socket. The server's mutex guards
 * the set of clients and each client's mutex its queues and flags; where both are held, the
 * server's is taken first. A client ends in closeConn, on shutdown after its queued answers were
 * flushed.
 */
#include "engine/internal/control/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/api/frameio.h"
#include "engine/api/messages.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/signal.h"

namespace vrx::control {

using local = asio::local::stream_protocol;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The first n bytes of s, without the pieces of characters that do not
// decode (the cut may split the last one).
std::string cutText(std::string_view s, size_t n) {
  // Cutting before decoding keeps the result within n bytes; dropping a split last character can
  // only make it shorter.
  s = s.substr(0, std::min(n, s.size()));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 1;
    int32_t r = gofmt::DecodeRune(s, size);
    if (r >= 0) out.append(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

// The index addresses a client's subs and events alike: "status" is 0, "stats" is 1. Callers must
// check for -1 before using it as an array index.
int topicIndex(std::string_view topic) {
  for (size_t i = 0; i < topics; i++) {
    if (topicNames[i] == topic) return int(i);
  }
  return -1;
}

rt::TimePoint nowPlus(std::chrono::steady_clock::duration d) { return rt::RealClock().Now() + d; }

}  // namespace

// One client's state. Its tasks use it through a plain pointer, which holds because runConn keeps
// a connPtr until the client's group has finished.
struct Server::conn {
  asio::any_io_executor ex;
  netconn::ConnPtr nc;
  int fd = -1;  // nc's socket, for events written from the publisher
  Context ctx;
  rt::CancelFunc cancel;
  Caller caller;
  safe::Group group{"control client"};
  // wake rouses the writer (a frame to write, or the end); space rouses the reader waiting in
  // waitRoom (a frame taken, or the end).
  rt::Signal wake, space;

  std::mutex mu;  // guards the rest
  std::deque<framePtr> out;
  // Bytes in out alone: waiting events and the frame the writer has already taken are not counted.
  size_t queued = 0;
  // One slot per topic; a newer event replaces an unsent older one, so a slow client skips events
  // instead of piling them up.
  std::array<framePtr, topics> events;
  // The topic takeLocked looks at first, so that a busy topic cannot starve the other.
  size_t turn = 0;
  std::array<bool, topics> subs{};
  // Keyed by the server's own number, since a client may use the same id for two requests at once.
  std::map<uint64_t, uint64_t> inflight;  // request number -> the client's id
  uint64_t seq = 0;
  // Shutdown has begun: no new requests or events, but queued answers are still written until
  // flushBy.
  bool closing = false;
  rt::TimePoint flushBy{};
  // Set once, by closeConn, and never cleared; the queues are emptied with it and nothing may be
  // queued afterwards.
  bool dead = false;
  bool writing = false;  // the writer holds a frame it has not written whole

  // Whether the writer is idle with nothing owed: a frame may then go into
  // the socket at once, ahead of nothing.
  bool idleLocked() const {
    if (writing || !out.empty()) return false;
    for (const auto& e : events)
      if (e) return false;
    return true;
  }

  // Appends an answer while the byte bound allows; false when it would pass
  // it.
  bool queueLocked(std::string frame) {
    // A frame that lands exactly on the bound still fits: with 16777000 bytes queued, 216 more are
    // taken and 217 are refused.
    if (queued + frame.size() > maxQueuedBytes) return false;
    queued += frame.size();
    out.push_back(std::make_shared<const std::string>(std::move(frame)));
    wake.Notify();
    return true;
  }

  // Answers go before events. Null means nothing to write now; next tells from closing whether to
  // wait or to end.
  framePtr takeLocked() {
    if (!out.empty()) {
      framePtr f = std::move(out.front());
      out.pop_front();
      queued -= f->size();
      return f;
    }
    // Events still waiting at shutdown are dropped; only answers are flushed.
    if (closing) return nullptr;
    for (size_t i = 0; i < topics; i++) {
      // With turn 0 and both topics waiting, "status" goes first and turn becomes 1, so "stats" is
      // next even if a new "status" has arrived meanwhile.
      size_t t = (turn + i) % topics;
      if (events[t]) {
        turn = (t + 1) % topics;
        return std::move(events[t]);
      }
    }
    return nullptr;
  }
};

Server::Server(Options o) : o_(std::move(o)), log_(o_.Log ? *o_.Log : logx::Discard()) {}

Server::~Server() = default;

std::string Server::Pipe() const {
  std::lock_guard lock(mu_);
  return pipe_;
}

Error Server::Published() const {
  std::lock_guard lock(mu_);
  return pubErr_;
}

namespace {

// The order matters: the folder is checked before anything in it is removed or created, and a
// stale socket must go before the path can be bound again.
Result<localsock::Listener> listenPipe(const std::string& name) {
  // "/a/b/s" gives "/a/b"; "/s" and a bare "s" both give "/".
  auto slash = name.rfind('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : name.substr(0, slash);
  // Root's folder that only root may write: no one else can put a socket
  // of their own at the engine's name.
  if (auto r = localsock::PrepareDir(dir, 0755, 022, ::geteuid(), ErrPipeDir); !r) return r.error();
  if (auto r = localsock::RemoveStale(name, ErrPipeInUse); !r) return r.error();
  // Anyone may connect; the methods decide by the caller what they allow.
  return localsock::Listen(name, 0666, 64);
}

}  // namespace

asio::awaitable<Result<void>> Server::Run(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::string name = o_.Pipe;
  if (name.empty()) {
    auto n = api::RandomPipeName(o_.Dir);
    if (!n) co_return n.error();
    name = std::move(*n);
  }
  auto ln = listenPipe(name);
  if (!ln) co_return errs::Errorf("control: listen on %s: %w", name, ln.error());
  local::acceptor acc(ex, local(), ln->FD);
  // A path set by the caller is never published, even when Publish is set.
  bool publish = o_.Publish && o_.Pipe.empty();
  {
    std::lock_guard lock(mu_);
    pipe_ = name;
    closing_ = false;
  }
  log_.Info("control pipe listening", "pipe", name, "publish", publish);
  if (publish) {
    auto self = api::ReadLink("/proc/self/exe");
    // Failing to publish does not stop the server: the error is kept for Published() and clients
    // that know the path can still connect.
    auto r = api::WritePublished(o_.Store, api::Published{name, uint32_t(::getpid()), self ? *self : ""});
    if (!r) {
      Error err = errs::Errorf("%w: %w", ErrPublish, r.error());
      log_.Warn("control: pipe serving unpublished", "pipe", name, "err", err);
      std::lock_guard lock(mu_);
      pubErr_ = err;
    }
  }

  // The acceptor lives in this coroutine's frame, so Run must not return before group_.Wait() has
  // seen the accept loop end.
  void* accp = &acc;
  group_.Go("control accept", ex, [this, ctx, accp] { return acceptLoop(ctx, accp); });
  co_await ctx.Done();
  boost::system::error_code ec;
  acc.close(ec);
  std::set<connPtr> all;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the copy: a client admitted earlier is in the copy, and a later
    // one is refused by admit, so none misses the shutdown.
    closing_ = true;
    all = conns_;
  }
  // One deadline for all clients, so the flush time does not add up with their number.
  auto flushBy = nowPlus(o_.Timing.ShutdownFlush);
  for (auto& c : all) shutdownConn(c.get(), flushBy);
  all.clear();
  co_await group_.Wait();
  localsock::UnlinkIfSame(name, ln->ID);
  co_return Result<void>{};
}

asio::awaitable<void> Server::acceptLoop(Context ctx, void* acceptor) {
  auto& acc = *static_cast<local::acceptor*>(acceptor);
  auto ex = co_await asio::this_coro::executor;
  auto backoff = o_.Timing.AcceptBackoff;
  for (;;) {
    boost::system::error_code ec;
    local::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor in Run ends the pending accept with an error; that is the normal way
      // out, not a failure to retry.
      if (ctx.IsDone() || !acc.is_open() || ec == asio::error::operation_aborted) co_return;
      log_.Warn("control: accept failed", "err", errs::FromCode(ec));
      // Keeps a lasting failure, such as running out of descriptors, from spinning the loop. With
      // the default timing the waits are 100, 200, 400, 800, 1600 and 3200 ms, then 5 s each; a
      // successful accept starts over at 100 ms. The end of ctx cuts a wait short.
      asio::steady_timer t(ex, backoff);
      auto waited = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await (std::move(waited) || ctx.Done());
      if (ctx.IsDone()) co_return;
      backoff = std::min(backoff * 2, o_.Timing.AcceptBackoffMax);
      continue;
    }
    backoff = o_.Timing.AcceptBackoff;
    admit(ctx, sock.release(ec), ex);
  }
}

void Server::admit(Context ctx, int fd, asio::any_io_executor ex) {
  std::unique_lock lock(mu_);
  // Checked and inserted under one hold of mu_, so the limit cannot be overrun. A refused client
  // sees its connection closed without any frame.
  if (closing_ || conns_.size() >= maxClients) {
    lock.unlock();
    ::close(fd);
    log_.Debug("control: client refused", "clients", maxClients);
    return;
  }
  auto c = std::make_shared<conn>();
  c->ex = ex;
  // Looked up once, on connecting; each later request of this client is handled with this
  // identity.
  c->caller = lookupCaller(fd, log_);
  c->fd = fd;
  local::socket sock(ex, local(), fd);
  c->nc = netconn::StreamConn::NewLocal(std::move(sock));
  std::tie(c->ctx, c->cancel) = rt::WithCancel(ctx);
  conns_.insert(c);
  lock.unlock();
  group_.Go("control client", ex, [this, c] { return runConn(c); });
}

asio::awaitable<void> Server::runConn(connPtr c) {
  auto ex = co_await asio::this_coro::executor;
  conn* p = c.get();
  c->group.Go("control writer", ex, [this, p] { return writeLoop(p); });
  c->group.Go("control reader", ex, [this, p] { return readLoop(p); });
  // Waits for the request tasks too, not only the reader and writer, as they all use the plain
  // pointer. Until then the client still counts towards maxClients.
  co_await c->group.Wait();
  c->cancel();
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

// Holds reading back until the client has taken enough of its answers: below 64 queued frames and
// below 4194304 queued bytes. False means the client is ending.
asio::awaitable<bool> Server::waitRoom(conn* c) {
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (c->closing || c->dead) co_return false;
      if (c->out.size() < maxQueued && c->queued < pauseQueuedBytes) co_return true;
    }
    co_await c->space.Wait();
  }
}

asio::awaitable<void> Server::readLoop(conn* c) {
  auto stopping = [c] {
    std::lock_guard lock(c->mu);
    return c->closing || c->dead;
  };
  while (co_await waitRoom(c)) {
    // A client may stay silent between requests as long as it likes; once a
    // frame has begun, the rest must follow within the frame timeout.
    std::array<uint8_t, 1> first{};
    // The single byte is read without a deadline; it is then handed to readFrameAfter as the start
    // of the frame.
    Result<size_t> got = co_await c->nc->Read(first);
    Result<std::string> body = got ? Result<std::string>(std::string()) : Result<std::string>(got.error());
    if (got) {
      if (auto d = c->nc->SetReadDeadline(nowPlus(o_.Timing.FrameTimeout)); !d) break;
      body = co_await api::readFrameAfter(*c->nc, first[0]);
    }
    if (!body) {
      if (!errs::Is(body.error(), netconn::ErrEOF) && !stopping())
        log_.Debug("control: client dropped", "pid", c->caller.PID, "err", body.error());
      break;
    }
    // Clears the frame's deadline, or it would run out during the client's next silence.
    if (auto d = c->nc->SetReadDeadline(rt::TimePoint{}); !d) break;
    if (!dispatch(c, std::move(*body))) break;
  }
  // During shutdown the writer closes the client once the answers are flushed; closing here would
  // throw them away.
  if (!stopping()) closeConn(c);
}

bool Server::dispatch(conn* c, std::string body) {
  auto d = api::decodeRequest(body);
  // A refused request never enters inflight, so it is answered directly under its id.
  if (d.Refusal) return answer(c, d.Req.ID, *d.Refusal);
  uint64_t num;
  {
    std::unique_lock lock(c->mu);
    if (c->closing || c->dead) return false;
    // The 33rd request at once gets "BUSY" and the connection stays. The lock is released first
    // because answer takes the same mutex.
    if (c->inflight.size() >= maxInflight) {
      lock.unlock();
      return answer(c, d.Req.ID, api::Error{"BUSY", "too many requests in flight"});
    }
    num = ++c->seq;
    c->inflight[num] = d.Req.ID;
  }
  c->group.Go("control request", c->ex, [this, c, num, req = std::move(d.Req)]() mutable { return handle(c, num, std::move(req)); });
  return true;
}

asio::awaitable<void> Server::handle(conn* c, uint64_t num, api::Request req) {
  if (req.Method == "events.subscribe" || req.Method == "events.unsubscribe") {
    co_await subscription(c, num, req, req.Method == "events.subscribe");
    co_return;
  }
  // Names under "events." belong to the server and never reach the handler, even unknown ones.
  if (req.Method.starts_with("events.") || !o_.Handler) {
    respond(c, num, errorFrame(req.ID, "UNKNOWN_METHOD", "no such method"));
    co_return;
  }
  Result<std::string> r = errPanicked;
  auto call = [this, c, &req, &r]() -> asio::awaitable<void> {
    r = co_await o_.Handler->Handle(c->ctx, c->caller, req.Method, req.Params.Text);
  };
  bool crashed = co_await safe::CallAwait("control handler", call);
  if (crashed) r = errPanicked;
  respond(c, num, response(req.ID, req.Method, std::move(r)));
}

asio::awaitable<void> Server::subscription(conn* c, uint64_t num, const api::Request& req, bool subscribe) {
  api::Topics t;
  Error err;
  std::array<bool, topics> named{};
  if (auto r = api::Decode(req.Params.Text, t); !r) {
    err = r.error();
  } else if (t.List.empty()) {
    err = errs::New("no topics");
  } else {
    // Every name is checked before anything changes, so one unknown topic leaves the subscriptions
    // as they were. A name given twice just sets the same flag twice.
    for (auto& name : t.List) {
      int i = topicIndex(name);
      if (i < 0) {
        err = errs::New("unknown topic");
        break;
      }
      named[size_t(i)] = true;
    }
  }
  if (err) {
    respond(c, num, errorFrame(req.ID, "INVALID_PARAMS", cutText(err.Message(), maxText)));
    co_return;
  }
  {
    std::lock_guard lock(c->mu);
    for (size_t i = 0; i < topics; i++) {
      if (!named[i]) continue;
      c->subs[i] = subscribe;
      // An unsubscribed topic's waiting event is dropped; one the writer has already taken still
      // goes out.
      if (!subscribe) c->events[i].reset();
    }
  }
  respond(c, num, response(req.ID, req.Method, std::string("{}")));
  // The hooks run after the answer is queued and with no lock held, so a hook may call Publish for
  // the new subscriber.
  if (!subscribe || !o_.OnSubscribe) co_return;
  for (size_t i = 0; i < topics; i++) {
    if (named[i]) safe::Call("control subscribe hook", [this, i] { o_.OnSubscribe(topicNames[i]); });
  }
}

std::string Server::errorFrame(uint64_t id, std::string_view code, std::string_view message) {
  auto f = api::EncodeFrame(api::Response{id, {}, api::Error{std::string(code), std::string(message)}});
  if (f) return std::move(*f);
  return *api::EncodeFrame(api::Response{id, {}, api::Error{"INTERNAL", "internal error"}});
}

// Only a CallError's code and message reach the client; the text of any other error stays in the
// log.
std::string Server::response(uint64_t id, std::string_view method, Result<std::string> r) {
  if (!r) {
    if (auto* e = errs::As<api::CallError>(r.error())) return errorFrame(id, e->Value.Code, e->Value.Message);
    log_.Error("control: request failed", "method", cutText(method, maxText), "err", r.error());
    return errorFrame(id, "INTERNAL", "internal error");
  }
  api::Response resp{id, api::RawJSON{r->empty() ? std::string("{}") : std::move(*r)}, std::nullopt};
  auto f = api::EncodeFrame(resp);
  if (!f) {
    log_.Error("control: response not encoded", "method", cutText(method, maxText), "err", f.error());
    return errorFrame(id, "INTERNAL", "internal error");
  }
  return std::move(*f);
}

void Server::respond(conn* c, uint64_t num, std::string frame) {
  {
    std::lock_guard lock(c->mu);
    // Whoever removes the entry gives the answer, so a handler finishing during shutdown cannot
    // answer a second time.
    auto it = c->inflight.find(num);
    // Answered already ("SHUTTING_DOWN"), or the client is gone.
    if (it == c->inflight.end() || c->dead) return;
    c->inflight.erase(it);
    if (c->queueLocked(std::move(frame))) return;
  }
  // Called after the lock is released, since closeConn locks the same mutex.
  overflow(c);
}

bool Server::answer(conn* c, uint64_t id, const api::Error& e) {
  std::string frame = errorFrame(id, e.Code, e.Message);
  {
    std::lock_guard lock(c->mu);
    if (c->closing || c->dead) return false;
    if (c->queueLocked(std::move(frame))) return true;
  }
  overflow(c);
  return false;
}

void Server::overflow(conn* c) {
  log_.Debug("control: client cut, its unread responses would pass the byte bound", "pid", c->caller.PID, "bound",
             maxQueuedBytes);
  closeConn(c);
}

void Server::Publish(std::string_view topic, std::string_view data) {
  int i = topicIndex(topic);
  if (i < 0) {
    log_.Warn("control: event for an unknown topic dropped", "topic", topic);
    return;
  }
  // Encoded once; every subscriber's queue holds the same bytes.
  auto f = api::EncodeFrame(api::Event{std::string(topic), api::RawJSON{std::string(data)}});
  if (!f) {
    log_.Error("control: event not encoded", "topic", topic, "err", f.error());
    return;
  }
  auto frame = std::make_shared<const std::string>(std::move(*f));
  std::vector<connPtr> all;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is not held while sending; the shared pointers keep clients alive that
    // leave meanwhile.
    all.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : all) {
    {
      std::lock_guard cl(c->mu);
      if (!c->subs[size_t(i)] || c->closing || c->dead) continue;
      size_t sent = c->idleLocked() ? sendNow(c.get(), *frame) : 0;
      // Sent whole, so the writer need not wake. After a partial write the rest is already in out,
      // and storing the event too would send it twice.
      if (sent == frame->size()) continue;
      if (sent == 0) c->events[size_t(i)] = frame;
    }
    c->wake.Notify();
  }
}

// An idle client's event goes into its socket's buffer from the publisher's
// thread: waking each client's writer on its loop for every event cost
// several times the write itself. The descriptor stays open while the
// client is not dead (it is closed only after that, on the loop), and the
// writer is idle, so nothing else writes to it meanwhile. A partial write
// leaves the rest as the first answer to write; a full buffer or an error
// leaves the event to the writer, which waits or fails as for any frame.
size_t Server::sendNow(conn* c, const std::string& frame) {
  ssize_t n;
  do {
    n = ::send(c->fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (size_t(n) < frame.size()) {
    auto rest = std::make_shared<const std::string>(frame.substr(size_t(n)));
    c->queued += rest->size();
    c->out.push_front(std::move(rest));
  }
  return size_t(n);
}

int Server::Subscribers(std::string_view topic) {
  int i = topicIndex(topic);
  if (i < 0) return 0;
  int n = 0;
  // Held while each client's mutex is taken in turn, in the order the header sets. Clients being
  // flushed still count, although Publish skips them.
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    std::lock_guard cl(c->mu);
    if (c->subs[size_t(i)] && !c->dead) n++;
  }
  return n;
}

asio::awaitable<Server::framePtr> Server::next(conn* c) {
  for (;;) {
    framePtr f;
    {
      std::lock_guard lock(c->mu);
      if (c->dead) co_return nullptr;
      f = c->takeLocked();
      // Set under the same lock that took the frame; otherwise a publisher could find the queues
      // empty and write its event into the middle of this frame.
      c->writing = f != nullptr;
      if (f) {
        // While closing, every frame shares flushBy; before that each gets a full WriteTimeout.
        // Setting it under the lock keeps it from overwriting the deadline shutdownConn sets.
        auto deadline = c->closing ? c->flushBy : nowPlus(o_.Timing.WriteTimeout);
        if (!c->nc->SetWriteDeadline(deadline)) co_return nullptr;
      } else if (c->closing) {
        co_return nullptr;
      }
    }
    if (f) {
      c->space.Notify();
      co_return f;
    }
    co_await c->wake.Wait();
  }
}

asio::awaitable<void> Server::writeLoop(conn* c) {
  for (;;) {
    framePtr f = co_await next(c);
    if (!f) break;
    auto w = co_await c->nc->Write(std::span(reinterpret_cast<const uint8_t*>(f->data()), f->size()));
    {
      std::lock_guard lock(c->mu);
      c->writing = false;
    }
    if (!w) {
      log_.Debug("control: client cut", "err", w.error());
      break;
    }
  }
  // Reached on a failed write, a dead client or a finished flush alike; in the last case this is
  // what closes the connection.
  closeConn(c);
}

// May be called from the reader, the writer or a request's task; the first call does the work and
// later ones return at dead.
void Server::closeConn(conn* c) {
  {
    std::lock_guard lock(c->mu);
    if (c->dead) return;
    c->dead = true;
    c->out.clear();
    c->queued = 0;
    for (auto& e : c->events) e.reset();
  }
  c->cancel();
  (void)c->nc->Close();
  c->wake.Notify();
  c->space.Notify();
}

void Server::shutdownConn(conn* c, rt::TimePoint flushBy) {
  {
    std::lock_guard lock(c->mu);
    if (c->dead) return;
    // Queued before closing is set, so the writer cannot end without seeing them. Answers that
    // would pass the byte bound are left out.
    for (auto& [num, id] : c->inflight) (void)c->queueLocked(errorFrame(id, "SHUTTING_DOWN", "the engine is stopping"));
    c->inflight.clear();
    c->closing = true;
    c->flushBy = flushBy;
    (void)c->nc->SetWriteDeadline(flushBy);
  }
  // Cancelled only after inflight is cleared, so the client gets "SHUTTING_DOWN" rather than
  // whatever error a cancelled handler returns.
  c->cancel();
  c->wake.Notify();
  c->space.Notify();
}

}  // namespace vrx::control
