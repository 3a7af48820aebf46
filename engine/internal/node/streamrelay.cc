// One device stream: a slot among the session's dials, the dial to its
// destination, then bytes both ways until both sides have ended.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/node/sessionhost.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/session/relay.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> addressOf(const wire::Addr& a) {
  if (!a.IP.IsValid()) return std::nullopt;
  return fromWire(a.IP);
}

}  // namespace

asio::awaitable<void> sessionHost::relay(std::shared_ptr<dialSlots> dials, session::StreamPtr st) {
  streams_.fetch_add(1);
  struct done {
    std::atomic<int64_t>& n;
    ~done() { n.fetch_sub(1); }
  } counted{streams_};
  auto [conn, code] = co_await dialFor(dials, st);
  if (code != 0) {
    st->Reset(wire::ErrorCode(code));
    co_return;
  }
  st->Establish();
  co_await session::Relay(relays_, *deps_.group, st, conn, wire::CodeConnectionReset);
}

asio::awaitable<std::pair<netconn::ConnPtr, uint64_t>> sessionHost::dialFor(std::shared_ptr<dialSlots> dials,
                                                                             session::StreamPtr st) {
  auto [ctx, cancel] = rt::WithTimeout(relays_, dialTimeout);
  while (!dials->TryTake()) {
    auto woke = co_await (dials->Room() || st->Aborted().Wait() || ctx.Done());
    if (woke.index() == 0) continue;
    cancel();
    co_return std::pair<netconn::ConnPtr, uint64_t>{nullptr, woke.index() == 1 ? codeCancelled : codeDialTimeout};
  }
  const wire::Addr& dst = st->Addr();
  // The slot goes back on every way out, a dialer that throws included: the
  // crash is caught here only to be passed on once the slot is free.
  std::pair<netconn::ConnPtr, uint64_t> out;
  std::exception_ptr crash;
  try {
    out = co_await dial(ctx, dst);
  } catch (...) {
    crash = std::current_exception();
  }
  dials->Free();
  cancel();
  if (crash) std::rethrow_exception(crash);
  if (!relays_.IsDone()) egress_.record(egressHost(addressOf(dst), dst.Domain), out.second, deps_.now());
  co_return out;
}

asio::awaitable<std::pair<netconn::ConnPtr, uint64_t>> sessionHost::dial(Context ctx, wire::Addr dst) {
  using out = std::pair<netconn::ConnPtr, uint64_t>;
  std::string host;
  if (auto a = addressOf(dst)) {
    host = a->to_string();
  } else if (validDialName(dst.Domain)) {
    host = dst.Domain;
  } else {
    // A name no resolver should see (cut short, or with bytes no host
    // name has) fails as a failed lookup would.
    co_return out{nullptr, codeDNSFailed};
  }
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" : host + ":";
  target += std::to_string(dst.Port);
  auto c = co_await dialer_.DialContext(ctx, "tcp", target);
  if (c) co_return out{*c, 0};
  dialFailure f;
  f.err = c.error();
  f.contextEnded = ctx.IsDone();
  f.lookupFailed = errs::As<outbound::DNSError>(f.err) != nullptr;
  f.timedOut = outbound::Classify(f.err) == outbound::Cause::TimedOut;
  co_return out{nullptr, dialCode(f)};
}

}  // namespace vrx::node
