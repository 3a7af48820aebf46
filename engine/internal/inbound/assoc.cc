/*
 * Relays UDP datagrams for a SOCKS client for as long as its TCP connection lives.
 * Server::associate reserves a slot, binds a relay socket, registers the association and answers
 * the client; then Control watches the TCP side while Run reads datagrams and passes them to the
 * upstream. Answers come back through Reply, possibly on another thread, so sockMu_ guards
 * closing, moving and sending on the socket. The relay table limits how many associations exist
 * and knows which endpoints are relays.
 */
#include "engine/internal/inbound/assoc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/inbound/request.h"

namespace vrx::inbound {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;

udp::endpoint unmapEP(const udp::endpoint& ep) { return {unmapAddr(ep.address()), ep.port()}; }

// The address to bind a relay socket to: the listener's, unmapped, with the
// scope an IPv6 link-local address cannot be bound without.
asio::ip::address relayBindAddr(const asio::ip::address& local) {
  auto a = unmapAddr(local);
  if (a.is_v6() && local.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(local.to_v6().scope_id());
    return v6;
  }
  return a;
}


}  // namespace

// --- the table ---

bool relayTable::Reserve() {
  std::unique_lock l(mu_);
  // The slot is taken before a socket exists, apart from Register. Each success needs exactly one
  // Release, on every way out.
  if (closed_ || slots_ >= limit) return false;
  slots_++;
  return true;
}

void relayTable::Release() {
  std::unique_lock l(mu_);
  if (slots_ > 0) slots_--;
}

bool relayTable::Register(const std::shared_ptr<association>& a) {
  std::unique_lock l(mu_);
  // Checked under the lock that Shut takes, so an association is either in Shut's list or refused
  // here.
  if (closed_) return false;
  byAddr_[a->Bound()] = a;
  // A count, because relays on different local addresses may have the same port.
  ports_[a->Bound().port()]++;
  return true;
}

void relayTable::Unregister(const std::shared_ptr<association>& a) {
  std::unique_lock l(mu_);
  auto it = byAddr_.find(a->Bound());
  // Removes only this very association, not another one now registered at the same endpoint.
  if (it == byAddr_.end() || it->second != a) return;
  byAddr_.erase(it);
  if (auto p = ports_.find(a->Bound().port()); p != ports_.end() && --p->second <= 0) ports_.erase(p);
}

std::vector<std::shared_ptr<association>> relayTable::Shut() {
  std::unique_lock l(mu_);
  closed_ = true;
  std::vector<std::shared_ptr<association>> live;
  // The caller gets its own references and can stop the associations without holding the table's
  // lock.
  for (auto& [_, a] : byAddr_) live.push_back(a);
  return live;
}

bool relayTable::IsRelay(const udp::endpoint& ep) const {
  auto e = unmapEP(ep);
  std::shared_lock l(mu_);
  // Without a specific address the port alone decides, so any relay on that port matches.
  if (e.address().is_unspecified()) return ports_.count(e.port()) > 0;
  return byAddr_.count(e) > 0;
}

// --- one association ---

association::association(Server& s, netconn::ConnPtr tcp, udp::socket relay, udp::endpoint bound,
                         asio::ip::address peer, uint16_t fixed, Context ctx, rt::CancelFunc cancel)
    : s_(s),
      tcp_(std::move(tcp)),
      relay_(std::move(relay)),
      bound_(bound),
      peer_(peer),
      fixed_(fixed),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

association::~association() = default;

// May be called more than once, and both Control and associate do so: sockClosed_ turns a later
// close into nothing. Needs a shared_ptr owner, since the posted close keeps the object alive.
void association::Stop() {
  cancel_();
  closeSocket(shared_from_this());
}

// The socket closes on the loop it reads on. A move may take it to another
// loop between the post and the run: the close then follows it there.
void association::closeSocket(std::shared_ptr<association> self) {
  asio::any_io_executor ex;
  {
    std::lock_guard l(self->sockMu_);
    if (self->sockClosed_) return;
    ex = self->relay_.get_executor();
  }
  asio::post(ex, [self, ex] {
    {
      std::lock_guard l(self->sockMu_);
      if (self->sockClosed_) return;
      if (self->relay_.get_executor() == ex) {
        self->sockClosed_ = true;
        error_code ec;
        self->relay_.close(ec);
        return;
      }
    }
    closeSocket(self);
  });
}

// Only the address that opened the TCP connection may send. The first datagram may come from any
// port, or only from fixed_ if the request named one; after that the port of the first valid
// datagram is the only one.
bool association::accepts(const udp::endpoint& from) const {
  if (unmapAddr(from.address()) != peer_) return false;
  if (appKnown_.load(std::memory_order_acquire)) return from.port() == app_.port();
  return fixed_ == 0 || from.port() == fixed_;
}

// Whatever arrives on the TCP connection is thrown away; only its end counts, and that ends the
// association. The latch closes last, so associate can wait until this task no longer needs the
// connection.
asio::awaitable<void> association::Control(std::shared_ptr<rt::Latch> done) {
  auto buf = bufpool::Get(bufpool::SmallSize);
  for (;;) {
    auto n = co_await tcp_->Read(buf.Span());
    if (!n) break;
  }
  bufpool::Put(std::move(buf));
  Stop();
  done->Close();
}

// The relay's reader hands each datagram to the upstream on the thread it
// read it on. Where the upstream sends from another loop (a node's carrier),
// each datagram would wake that loop's thread and cost both threads a wake:
// the reader moves to that loop instead, and Run waits on its own for the
// reader to end or move again.
struct association::readerHop {
  rt::Latch done;
  asio::any_io_executor next;
};

asio::awaitable<void> association::Run(LookupPtr lookup) {
  auto next = co_await read(lookup);
  while (next) {
    // Each move gets a hop of its own, because its latch closes once and stays closed.
    auto hop = std::make_shared<readerHop>();
    auto self = shared_from_this();
    auto reader = [self, hop, lookup] { return self->readOn(hop, lookup); };
    s_.group_.Go("inbound association relay", next, std::move(reader));
    co_await hop->done.Wait();
    // Can be read without a lock: the reader stores next before its closer releases the latch.
    next = hop->next;
  }
}

asio::awaitable<void> association::readOn(std::shared_ptr<readerHop> hop, LookupPtr lookup) {
  // Run waits for the latch even when the reader fails.
  struct closer {
    readerHop& h;
    ~closer() { h.done.Close(); }
  } c{*hop};
  hop->next = co_await read(lookup);
}

// Reads until the relay ends or should move. An empty executor means the end; any other means the
// socket is already on that loop and a new reader must go on there.
asio::awaitable<asio::any_io_executor> association::read(LookupPtr lookup) {
  auto here = co_await asio::this_coro::executor;
  auto buf = bufpool::Get(maxUDPDatagram);
  asio::any_io_executor next;
  for (;;) {
    udp::endpoint from;
    error_code ec;
    size_t n = co_await relay_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::message_size) continue;
    if (ec) {
      // A closed or cancelled socket is the normal end and is not logged.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        s_.log_.Debug("inbound relay read failed", "relay", endpointText(bound_), "err", errs::FromCode(ec));
      }
      break;
    }
    // A datagram that fills the buffer may have been cut short.
    if (n >= maxUDPDatagram) continue;
    if (!accepts(from)) continue;
    auto d = ParseUDPHeader(buf.Span().first(n), names_);
    if (!d) continue;
    // The first valid datagram fixes the client's endpoint and opens the upstream; later ones
    // reuse it.
    if (!dg_) {
      app_ = from;
      // Stored after app_ is written: Reply reads app_ on another thread only once it has seen
      // this flag.
      appKnown_.store(true, std::memory_order_release);
      auto meta = flow::New(flow::UDP, flow::SOCKS, addrPort(from.address(), from.port()), addrPort(bound_.address(), bound_.port()), wire::Addr{});
      auto [dg, err] = co_await s_.opt_.Associate(ctx_, meta, lookup, shared_from_this());
      if (!err && !dg) err = ErrNoUpstream;
      if (err) {
        // An error may come together with an upstream, which must then be closed here because dg_
        // never takes it.
        if (dg) safe::Call("inbound association close", [&] { dg->Close(); });
        s_.log_.Debug("inbound association refused", "relay", endpointText(bound_), "err", err);
        break;
      }
      dg_ = std::move(dg);
    }
    // The datagram in hand goes out before any move, so moving does not lose it.
    dg_->Send(d->Dst, d->Payload);
    if (auto want = dg_->Loop(); want && want != here && moveSocket(want)) {
      next = std::move(want);
      break;
    }
  }
  bufpool::Put(std::move(buf));
  co_return next;
}

// Hands the descriptor to a new socket object on ex, under the lock so that Reply does not send in
// between. False leaves the reader where it is.
bool association::moveSocket(const asio::any_io_executor& ex) {
  std::lock_guard l(sockMu_);
  if (sockClosed_) return false;
  error_code ec;
  auto protocol = relay_.local_endpoint(ec).protocol();
  if (ec) return false;
  udp::socket moved(ex);
  auto fd = relay_.release(ec);
  if (ec) return false;
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    // relay_ has given up the descriptor by now, so it is closed by hand and marked closed; the
    // reader's next receive fails and ends the loop.
    sockClosed_ = true;
    return false;
  }
  relay_ = std::move(moved);
  return true;
}

// Sends one answer to the client. False means dropped: no client endpoint known yet, header and
// payload too big, another answer being written, the socket closed, or the send failed.
bool association::Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) {
  if (!appKnown_.load(std::memory_order_acquire)) return false;
  auto buf = bufpool::Get(maxUDPDatagram);
  bool sent = false;
  auto h = AppendUDPHeader(buf.Span(), src);
  // writing_ is taken last, so it is set only when the block below runs and clears it. A second
  // answer at the same time is dropped, not queued.
  if (h && *h + payload.size() <= maxUDPDatagram && !writing_.exchange(true, std::memory_order_acq_rel)) {
    if (!payload.empty()) std::memcpy(buf.data() + *h, payload.data(), payload.size());
    {
      std::lock_guard l(sockMu_);
      if (!sockClosed_) {
        // Never waits: an answer that does not fit the socket's buffer now
        // is dropped like any lost datagram.
        ssize_t r = ::sendto(relay_.native_handle(), buf.data(), *h + payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             app_.data(), static_cast<socklen_t>(app_.size()));
        sent = r >= 0;
      }
    }
    writing_.store(false, std::memory_order_release);
  }
  bufpool::Put(std::move(buf));
  return sent;
}

// --- setting one up ---

asio::awaitable<void> Server::associate(Context ctx, netconn::ConnPtr conn, asio::ip::tcp::endpoint src,
                                        std::shared_ptr<request> req, asio::ip::tcp::endpoint local,
                                        LookupPtr lookup) {
  if (!udp_->Reserve()) {
    log_.Debug("inbound association refused", "reason", "association limit");
    co_await answerSocks(conn, repFailure);
    conn->Close();
    co_return;
  }
  // The relay socket and the control task share the connection's loop.
  auto connEx = co_await asio::this_coro::executor;
  auto la = unmapAddr(local.address());
  udp::socket sock(connEx);
  Error err;
  // The client must be told an address it can send to, and an unspecified one gives it none.
  if (la.is_unspecified()) {
    err = ErrRelayAddr;
  } else {
    error_code ec;
    sock.open(la.is_v4() ? udp::v4() : udp::v6(), ec);
    // Port 0 lets the system choose; the port it chose is read back below for the answer.
    if (!ec) sock.bind(udp::endpoint(relayBindAddr(local.address()), 0), ec);
    if (ec) err = errs::FromCode(ec);
  }
  if (err) {
    log_.Debug("inbound relay socket not bound", "listener", la.to_string(), "err", err);
    co_await answerSocks(conn, repFailure);
    conn->Close();
    udp_->Release();
    co_return;
  }
  error_code ec;
  udp::endpoint bound = unmapEP(sock.local_endpoint(ec));
  auto [actx, cancel] = rt::WithCancel(ctx);
  auto a = std::make_shared<association>(*this, conn, std::move(sock), bound, unmapAddr(src.address()), req->fixedPort, actx,
                                         cancel);
  // Fails only when the table was shut in the meantime. Stop then closes the socket, which the
  // association already owns.
  if (!udp_->Register(a)) {
    a->Stop();
    co_await answerSocks(conn, repFailure);
    conn->Close();
    udp_->Release();
    co_return;
  }
  auto controlDone = std::make_shared<rt::Latch>();
  auto control = [a, controlDone] { return a->Control(controlDone); };
  // Started before the answer, so that a client hanging up at once is noticed.
  group_.Go("inbound association control", connEx, std::move(control));
  if (auto r = co_await answerSocks(conn, repSuccess, bound); r) {
    log_.Debug("inbound association started", "relay", endpointText(bound), "app", endpointText(conn->RemoteAddr()));
    co_await a->Run(lookup);
  }
  a->Stop();
  // Makes Control's pending read fail if the client is still connected; without it the wait below
  // might not end.
  conn->Close();
  co_await controlDone->Wait();
  // Up to here the endpoint still counts as a relay for IsRelay.
  udp_->Unregister(a);
  if (auto dg = a->Upstream()) safe::Call("inbound association close", [&] { dg->Close(); });
  log_.Debug("inbound association ended", "relay", endpointText(bound));
  // Released last, so an association still being taken down counts against the limit.
  udp_->Release();
}

}  // namespace vrx::inbound
