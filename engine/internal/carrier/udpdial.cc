/*
 * Opens a UDP carrier by repeating a handshake Init until an answer settles the attempt, the
 * caller gives up or the time runs out. StartUDP checks the target, prepares message 1, opens the
 * socket and starts two tasks: run, which drives loop, and watch, which turns the end of the
 * context into a cancel. loop alternates between send and a read whose datagram goes to receive.
 * The outcome is recorded under mu_ and announced by decided_; ended_ tells that the handshake
 * task is through with the socket. Wait needs both before it returns.
 */
#include "engine/internal/carrier/udpdial.h"

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::carrier {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The address as Go prints a UDP address: IPv6 in brackets.
std::string addrText(const UDPAddr& a) {
  auto ep = outbound::Unmap(a);
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The node's clock minus ours, taking the midpoint of the round trip on the
// wall clock as the moment the node read its clock.
rt::Duration udpClockOffset(uint64_t nodeTime, rt::WallTime received, rt::Duration rtt) {
  // Assumes that both directions take equally long, so the error can reach half of rtt. Received
  // at 10.250 s with an rtt of 250 ms, the midpoint is 10.125 s; a node time of 12.125 s then
  // gives +2 s, a node ahead of us.
  rt::WallTime mid = received - rtt / 2;
  auto midNs = std::chrono::duration_cast<rt::Duration>(mid.time_since_epoch());
  return rt::Duration(static_cast<int64_t>(nodeTime)) - midNs;
}

class outboundSocket final : public DatagramSocket {
 public:
  explicit outboundSocket(std::shared_ptr<outbound::DatagramConn> c) : c_(std::move(c)) {}
  Result<void> Close() override {
    c_->Close();
    return {};
  }
  UDPAddr LocalAddr() const override { return c_->LocalAddr(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { co_return co_await c_->Read(buf); }
  UDPAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(rt::TimePoint t) override {
    c_->SetReadDeadline(t);
    return {};
  }
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> buf) override { co_return co_await c_->Write(buf); }
  void OnTooBig(std::function<void(outbound::TooBig)> fn) override { c_->OnTooBig(std::move(fn)); }
  bool Batches(const asio::any_io_executor& here) const override { return here == c_->Executor(); }
  outbound::SentBatch SendNow(std::span<const std::span<const uint8_t>> datagrams) override {
    return c_->SendNow(datagrams);
  }
  std::optional<size_t> TakeAhead(std::span<uint8_t> buf) override { return c_->TakeAhead(buf); }

 private:
  std::shared_ptr<outbound::DatagramConn> c_;
};

std::mt19937_64& jitterSource() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

Result<SocketPtr> dialOutbound(asio::any_io_executor ex, const UDPAddr& addr) {
  auto c = outbound::DialUDP(std::move(ex), addr);
  if (!c) return c.error();
  return SocketPtr(std::make_shared<outboundSocket>(std::move(*c)));
}

bool isTimeout(const Error& err) { return errs::Is(err, outbound::ErrDeadline); }

// Zero is caught before the clamp, which would otherwise raise it to the 200 ms floor instead of
// the 1 s default. 50 ms becomes 200 ms, and 5 s becomes 1 s.
rt::Duration retryBase(rt::Duration d) {
  if (d <= rt::Duration::zero()) return udpRetryDefault;
  return std::clamp<rt::Duration>(d, udpRetryFloor, udpRetryDefault);
}

rt::Duration jittered(rt::Duration d) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return rt::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * (0.9 + 0.2 * u(jitterSource()))));
}

// GCC 12 takes the frame allocator of Asio's coroutines for a mismatched
// one when this frame is freed on an early return.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<UDPAttempt>>> StartUDP(rt::Context ctx, UDPTarget target) {
  if (!target.Keys) co_return errNoUDPKeys;
  if (ctx.IsDone()) co_return errs::Errorf("carrier: udp handshake: %w", ctx.Err());

  std::shared_ptr<UDPAttempt> a(new UDPAttempt());
  a->target_ = std::move(target);
  a->target_.Config.Transport = handshake::TransportUDP;
  a->clock_ = a->target_.Clock ? a->target_.Clock : &rt::RealClock();
  if (!a->target_.Dial) a->target_.Dial = dialOutbound;

  // Message 1 is made once and repeated in every Init, so a Response to whichever copy completes
  // the same initiator.
  auto init = handshake::Initiate(a->target_.Config);
  if (!init) co_return init.error();
  a->in_.emplace(std::move(init->first));
  a->msg1_ = std::move(init->second);

  auto ex = co_await asio::this_coro::executor;
  auto sock = a->target_.Dial(ex, a->target_.Addr);
  if (!sock) co_return errs::Errorf("carrier: udp socket to %v: %w", addrText(a->target_.Addr), sock.error());
  a->sock_ = std::move(*sock);
  a->sbuf_.reserve(InitMax);
  a->rbuf_.resize(udpBufSize);

  a->first_ = a->clock_->Now();
  a->end_ = a->first_ + udpHandshakeBound;
  a->group_ = std::make_unique<safe::Group>("udp attempt", *a->clock_);
  // The lambdas hold the attempt until their tasks have fully ended, so the
  // group outlives its tasks.
  safe::Group::TaskFn runTask = [a] { return UDPAttempt::run(a); };
  safe::Group::TaskFn watchTask = [a, ctx] { return UDPAttempt::watch(a, ctx); };
  a->group_->Go("udp handshake", ex, std::move(runTask));
  a->group_->Go("udp handshake context", ex, std::move(watchTask));
  co_return a;
}
#pragma GCC diagnostic pop

UDPAttempt::~UDPAttempt() = default;

asio::awaitable<void> UDPAttempt::run(std::shared_ptr<UDPAttempt> a) {
  // Also when the loop crashes: the socket is not leaked, Wait is not left
  // hanging.
  struct finish {
    UDPAttempt* a;
    bool handedOver = false;
    // decide does nothing once an outcome exists, so errAttempt shows only when the loop left
    // none. ended_ closes last because Wait relies on the socket being closed or handed over by
    // then.
    ~finish() {
      if (!handedOver) a->sock_->Close();
      a->decide(nullptr, errAttempt, {});
      a->ended_.Close();
    }
  } fin{a.get()};
  received r = co_await a->loop();
  fin.handedOver = r.handedOver;
}

asio::awaitable<UDPAttempt::received> UDPAttempt::loop() {
  rt::Duration gap = retryBase(target_.RetryBase);
  rt::TimePoint next = first_;
  for (;;) {
    rt::TimePoint now = clock_->Now();
    attemptState st;
    rt::TimePoint linger;
    {
      std::lock_guard lock(mu_);
      st = state_;
      linger = lingerEnd_;
    }
    rt::TimePoint deadline;
    if (st == attemptRunning) {
      if (now >= end_) {
        decide(nullptr, errs::Errorf("%w within %v", ErrUDPUnanswered, udpHandshakeBound), {});
        co_return received{};
      }
      if (now >= next) {
        auto sent = co_await send();
        if (!sent) {
          decide(nullptr, sent.error(), {});
          co_return received{};
        }
        // Counting from the planned time keeps delays from adding up. After a stall the result may
        // still lie in the past: planned 1 s, gap 1 s, now 5 s gives about 2 s, so the next line
        // counts from now instead of sending a burst.
        next += jittered(gap);
        if (next <= now) next = now + jittered(gap);
        // Jitter is applied to each gap but not carried into the doubling: 200 ms grows to 400 ms,
        // 800 ms and 1.6 s, then stays at 2 s.
        gap = std::min<rt::Duration>(udpRetryCap, 2 * gap);
        continue;
      }
      deadline = earliest(end_, next);
    } else if (st == attemptAbandoned) {
      if (now >= linger) co_return received{};
      deadline = linger;
    } else {
      co_return received{};
    }
    if (!arm(st, deadline)) continue;
    auto n = co_await sock_->Read(rbuf_);
    if (!n) {
      // A timeout is no failure here: a send, the bound or the linger's end is due, or cancel or
      // Abandon woke the read. The next pass finds out which.
      if (isTimeout(n.error())) continue;
      decide(nullptr, errs::Errorf("carrier: udp handshake read: %w", n.error()), {});
      co_return received{};
    }
    received r = co_await receive(std::span<uint8_t>(rbuf_).first(*n), st, clock_->Now());
    if (r.finished) co_return r;
  }
}

asio::awaitable<Result<void>> UDPAttempt::send() {
  auto size = InitSize();
  if (!size) co_return size.error();
  sbuf_.clear();
  auto echo = target_.Keys->SealInit(sbuf_, msg1_, cookie_, *size);
  if (!echo) co_return echo.error();
  // A ring of the last 16 Inits: the seventeenth would overwrite the first, and an answer to an
  // overwritten one is no longer recognised.
  copies_[ncopies_ % udpCopiesKept] = udpCopy{*echo, clock_->Now()};
  ncopies_++;
  auto w = co_await sock_->Write(sbuf_);
  // A would-block Init is simply lost; the schedule sends another.
  if (!w && !errs::Is(w.error(), outbound::ErrWouldBlock))
    co_return errs::Errorf("carrier: udp handshake send: %w", w.error());
  Result<void> ok;
  co_return ok;
}

std::optional<rt::TimePoint> UDPAttempt::sentAt(std::span<const uint8_t, EchoLen> echo) const {
  // Before the ring is full the rest of it holds default entries, which must not match an echo.
  size_t kept = std::min<uint64_t>(ncopies_, udpCopiesKept);
  for (size_t i = 0; i < kept; i++) {
    if (std::equal(echo.begin(), echo.end(), copies_[i].echo.begin())) return copies_[i].at;
  }
  return std::nullopt;
}

void UDPAttempt::noteAnswer() {
  if (target_.OnAnswer) safe::Call("udp handshake answer", target_.OnAnswer);
}

asio::awaitable<UDPAttempt::received> UDPAttempt::receive(std::span<uint8_t> datagram, attemptState state,
                                                         rt::TimePoint now) {
  auto env = target_.Keys->OpenEnvelope(datagram, datagram);
  if (!env || (env->Type != HandshakeResponse && env->Type != HandshakeCookie)) co_return received{};
  auto at = sentAt(env->Echo);
  if (!at) co_return received{};
  noteAnswer();
  if (state != attemptRunning) co_return received{true, false};

  if (env->Type == HandshakeCookie) {
    {
      std::lock_guard lock(mu_);
      cookied_ = true;
    }
    // Kept even when the resends are used up, so the next scheduled Init carries the newest
    // cookie. The limit stops an endless exchange with a node that answers each Init with a
    // Cookie.
    cookie_ = env->Cookie;
    if (cookies_ >= udpCookieResends) co_return received{};
    cookies_++;
    auto sent = co_await send();
    if (!sent) {
      decide(nullptr, sent.error(), {});
      co_return received{true, false};
    }
    co_return received{};
  }

  auto done = in_->Complete(env->Message);
  // A forged or damaged answer must not spoil the attempt that the genuine
  // one may still complete.
  if (!done && errs::Is(done.error(), handshake::ErrHandshake)) co_return received{};
  // Measured from the copy that the answer echoes, not from the first Init. It is stored before
  // the error check below, so a refusal counts as answered too.
  rt::Duration rtt = now - *at;
  {
    std::lock_guard lock(mu_);
    answered_ = true;
    answerRTT_ = rtt;
  }
  if (!done) {
    decide(nullptr, done.error(), {});
    co_return received{true, false};
  }
  auto& [welcome, keys] = *done;
  auto ex = co_await asio::this_coro::executor;
  auto conn = newUDPConn(sock_, target_, keys, welcome, rtt, now, ex);
  if (!conn) {
    decide(nullptr, conn.error(), {});
    co_return received{true, false};
  }
  // Must precede decide, after which another task may already take the carrier. A time of 0 means
  // that the node gave none, and the offset stays unset.
  if (env->Time != 0) (*conn)->setOffset(udpClockOffset(env->Time, clock_->Wall(), rtt));
  // Abandon or cancel may have come first; then nobody else will close this carrier. The socket
  // belongs to the carrier by now, hence handedOver in both cases.
  if (!decide(*conn, {}, welcome)) (*conn)->Close();
  co_return received{true, true};
}

// Check and deadline share one lock with cancel and Abandon, so their pastDeadline cannot be
// overwritten by a later one that would leave the read blocked.
bool UDPAttempt::arm(attemptState state, rt::TimePoint deadline) {
  std::lock_guard lock(mu_);
  if (state_ != state) return false;
  sock_->SetReadDeadline(deadline);
  return true;
}

bool UDPAttempt::decide(std::shared_ptr<UDPConn> conn, Error err, handshake::Welcome welcome) {
  std::lock_guard lock(mu_);
  if (state_ != attemptRunning) return false;
  state_ = attemptDone;
  conn_ = std::move(conn);
  err_ = std::move(err);
  welcome_ = std::move(welcome);
  decided_.Close();
  return true;
}

// The effect depends on the state: a running attempt gets the error as its outcome, an abandoned
// one keeps errAbandoned and only stops listening, and a finished one loses its carrier unless
// Wait has taken it.
void UDPAttempt::cancel(Error err) {
  std::shared_ptr<UDPConn> orphan;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case attemptRunning:
        err_ = std::move(err);
        decided_.Close();
        state_ = attemptCancelled;
        sock_->SetReadDeadline(pastDeadline);
        break;
      case attemptAbandoned:
        state_ = attemptCancelled;
        sock_->SetReadDeadline(pastDeadline);
        break;
      case attemptDone:
        if (conn_ && !taken_) {
          orphan = std::move(conn_);
          conn_.reset();
          err_ = std::move(err);
        }
        break;
      case attemptCancelled:
        break;
    }
  }
  if (orphan) orphan->Close();
}

void UDPAttempt::Abandon() {
  std::shared_ptr<UDPConn> orphan;
  {
    std::lock_guard lock(mu_);
    if (state_ == attemptRunning) {
      state_ = attemptAbandoned;
      err_ = errAbandoned;
      // Abandoned at 9 s, the attempt listens until 10 s, not 11 s. The past deadline below wakes
      // the read so that the loop arms this one.
      lingerEnd_ = earliest(end_, clock_->Now() + udpAbandonLinger);
      decided_.Close();
      sock_->SetReadDeadline(pastDeadline);
    } else if (state_ == attemptDone && conn_ && !taken_) {
      orphan = std::move(conn_);
      conn_.reset();
      err_ = errAbandoned;
    }
  }
  // Closed after mu_ is released, so the carrier's Close does not run under the attempt's lock.
  if (orphan) orphan->Close();
}

UDPAnswer UDPAttempt::Answer() const {
  std::lock_guard lock(mu_);
  return UDPAnswer{answerRTT_, cookied_, answered_};
}

asio::awaitable<void> UDPAttempt::waitFor(rt::Latch& latch, const rt::Context& ctx) {
  if (latch.IsClosed()) co_return;
  auto r = co_await (latch.Wait() || ctx.Done());
  if (r.index() == 1) {
    cancel(errs::Errorf("carrier: udp handshake: %w", ctx.Cause()));
    // This second wait ignores the context: cancel ends what the loop was waiting for, so the
    // latch is about to close, and Wait must not return while the tasks still run.
    co_await latch.Wait();
  }
}

asio::awaitable<void> UDPAttempt::watch(std::shared_ptr<UDPAttempt> a, rt::Context ctx) {
  // Waiting for ended_ as well lets this task end with the handshake; otherwise group_->Wait would
  // hang on a context that stays open.
  auto r = co_await (a->ended_.Wait() || ctx.Done());
  if (r.index() == 1) a->cancel(errs::Errorf("carrier: udp handshake: %w", ctx.Cause()));
}

asio::awaitable<Result<std::pair<std::shared_ptr<UDPConn>, handshake::Welcome>>> UDPAttempt::Wait(rt::Context ctx) {
  co_await waitFor(decided_, ctx);
  std::shared_ptr<UDPConn> conn;
  handshake::Welcome welcome;
  Error err;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    welcome = welcome_;
    err = err_;
    // Set under the same lock as the copy: from here cancel and Abandon leave the carrier to the
    // caller.
    if (conn) taken_ = true;
  }
  co_await waitFor(ended_, ctx);
  co_await group_->Wait();
  if (conn) co_return std::make_pair(std::move(conn), std::move(welcome));
  co_return err;
}

}  // namespace vrx::carrier
