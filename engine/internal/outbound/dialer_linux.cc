/*
 * Turns a host and port text into a connected stream. DialContext splits the text, gets endpoints
 * from a resolver, a literal or the system, and hands them in order to dialOne. That packs the
 * destination check and the interface binding into a callback, which connectTCP runs on the new
 * descriptor before it connects. partialDeadline sizes the attempts so that a silent address
 * leaves time for later ones. Errors are wrapped with %w on the way up, which lets Classify find
 * the errno, lookup error or deadline underneath.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/outbound/lookup.h"

namespace vrx::outbound {

namespace ip = asio::ip;
using tcp = ip::tcp;
using boost::system::error_code;

const char* String(Cause c) {
  switch (c) {
    case Cause::Refused:
      return "refused";
    case Cause::HostUnreachable:
      return "host unreachable";
    case Cause::NetUnreachable:
      return "network unreachable";
    case Cause::TimedOut:
      return "timed out";
    default:
      return "failed";
  }
}

Cause Classify(const Error& err) {
  if (!err) return Cause::Failed;
  // A lookup that timed out still means the host could not be found.
  if (errs::As<DNSError>(err)) return Cause::HostUnreachable;
  auto sys = [&](int e) { return errs::Is(err, std::error_code(e, std::system_category())); };
  if (sys(ECONNREFUSED)) return Cause::Refused;
  if (sys(EHOSTUNREACH)) return Cause::HostUnreachable;
  if (sys(ENETUNREACH) || errs::Is(err, ErrNoRoute)) return Cause::NetUnreachable;
  // A timeout has three forms: the kernel's ETIMEDOUT, a context deadline such as the share
  // DialContext sets for one address, and a deadline of the connection itself.
  if (sys(ETIMEDOUT) || errs::Is(err, rt::ErrDeadlineExceeded) || errs::Is(err, netconn::ErrDeadline)) {
    return Cause::TimedOut;
  }
  return Cause::Failed;
}

Dialer New() { return Dialer(); }

Dialer Checked(CheckFunc check) {
  Dialer d;
  d.check_ = std::move(check);
  return d;
}

// The rest of the settings come along in the copy, so a dialer from Checked keeps its check
// whatever resolver it is given.
Dialer Dialer::WithLookup(LookupFunc lookup) const {
  Dialer d = *this;
  d.lookup_ = std::move(lookup);
  return d;
}

Dialer Dialer::WithClock(rt::Clock& clock) const {
  Dialer d = *this;
  // Only the pointer is kept: the clock must outlive this dialer and its copies.
  d.clock_ = &clock;
  return d;
}

std::optional<rt::TimePoint> partialDeadline(std::optional<rt::TimePoint> deadline, rt::TimePoint now, size_t left) {
  // Also keeps zero out of the division below.
  if (!deadline || left <= 1) return deadline;
  rt::Duration remaining = *deadline - now;
  rt::Duration share = remaining / static_cast<int64_t>(left);
  if (share >= minDialSlice) return now + share;
  // With 10 s left, four addresses give a share of 2.5 s, while six give 1.67 s, which is raised
  // to 2 s. With 1.5 s left the raised slice would overrun the caller's deadline, so that deadline
  // stands; one already past comes back unchanged here too.
  if (remaining < minDialSlice) return deadline;
  return now + minDialSlice;
}

namespace detail {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  auto missing = [&](const char* why) { return errs::New(gofmt::Sprintf("address %s: %s", a, why)); };
  if (a.empty()) return missing("missing port in address");
  std::string_view host, port;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    // The bound is tested first, so an address that ends at its bracket is not read past its end.
    if (close + 1 >= a.size() || a[close + 1] != ':') return missing("missing port in address");
    // For "[::1]:443" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6.
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return missing("missing port in address");
    host = a.substr(0, colon);
    // An IPv6 address without brackets ends up here: "::1:80" splits at its last colon and leaves
    // "::1" as the host. An empty host or port is no error at this level.
    if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
    port = a.substr(colon + 1);
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string joinHostPort(const ip::address& a, uint16_t port) {
  // The brackets keep the address's own colons apart from the port's, so splitHostPort can read
  // the text back.
  if (a.is_v6()) return gofmt::Sprintf("[%s]:%d", a.to_string(), port);
  return gofmt::Sprintf("%s:%d", a.to_string(), port);
}

asio::awaitable<Result<std::shared_ptr<netconn::StreamConn>>> connectTCP(Context ctx, tcp::endpoint ep,
                                                                          std::function<Result<void>(int)> control,
                                                                          rt::Duration keepAlive, rt::Clock& clock) {
  const bool v6 = ep.address().is_v6();
  int fd = engineSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return errs::FromCode(std::error_code(errno, std::system_category()));
  // Zero leaves keep-alive off. The option results are not looked at: a socket without keep-alive
  // still connects.
  if (keepAlive > rt::Duration::zero()) {
    int on = 1, secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // Must come before the connect, since a binding made later could not steer the first packet.
  // Until the hand-over below this function owns the descriptor, so a refusal has to close it.
  if (control) {
    if (auto r = control(fd); !r) {
      ::close(fd);
      co_return r.error();
    }
  }
  co_return co_await netconn::StreamConn::Connect(std::move(ctx), fd, ep, clock);
}

}  // namespace detail

asio::awaitable<Result<netconn::ConnPtr>> Dialer::dialOne(Context ctx, std::string network, tcp::endpoint ep) const {
  auto check = check_;
  // Holds its own copies of the check and the endpoint. The check goes first: a refused
  // destination is neither bound nor connected.
  std::function<Result<void>(int)> control = [check, ep](int fd) -> Result<void> {
    if (check) {
      if (Error err = check(ep)) return err;
    }
    return socketControl(fd, ep.address());
  };
  auto conn = co_await detail::connectTCP(ctx, ep, control, keepAlive_, *clock_);
  if (!conn) co_return errs::Errorf("dial %s %s: %w", network, detail::joinHostPort(ep.address(), ep.port()), conn.error());
  co_return netconn::ConnPtr(*conn);
}

asio::awaitable<Result<netconn::ConnPtr>> Dialer::DialContext(Context ctx, std::string network,
                                                              std::string address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return errs::New(gofmt::Sprintf("dial %s %s: unknown network %s", network, address, network));
  }
  auto hp = detail::splitHostPort(address);
  if (!hp) co_return errs::Errorf("dial %s %s: %w", network, address, hp.error());
  auto& [host, portText] = *hp;
  const std::string lookupNet = network == "tcp4" ? "ip4" : network == "tcp6" ? "ip6" : "ip";

  unsigned port = 0;
  auto [pend, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number in range. "80x" stops early and "70000" is too large, so both
  // go to the system resolver as service names.
  const bool numericPort = !portText.empty() && pec == std::errc{} && pend == portText.data() + portText.size() && port <= 65535;
  error_code aec;
  auto literal = ip::make_address(host, aec);

  std::vector<tcp::endpoint> eps;
  LookupFunc resolver = lookup_;
  if (!resolver && networkDNSOn()) {
    resolver = [](Context c, std::string n, std::string h) { return LookupNetIP(std::move(c), std::move(n), std::move(h)); };
  }
  // A set aec means the host is not an address literal; literals skip the lookup.
  if (resolver && !host.empty() && aec && numericPort) {
    auto addrs = co_await resolver(ctx, lookupNet, host);
    if (!addrs) co_return errs::Errorf("dial %s %s: %w", network, address, addrs.error());
    // An IPv4-mapped IPv6 address becomes plain IPv4 here, and connectTCP then opens an IPv4
    // socket for it.
    for (const auto& a : *addrs) eps.emplace_back(routes::Unmap(a), static_cast<uint16_t>(port));
  } else if (!aec && numericPort) {
    eps.emplace_back(routes::Unmap(literal), static_cast<uint16_t>(port));
  } else {
    // What the system dialer would do: its own resolver, service names
    // included.
    auto found = co_await systemResolve(ctx, lookupNet, host, portText);
    if (!found) co_return errs::Errorf("dial %s %s: %w", network, address, found.error());
    eps = std::move(*found);
  }
  if (eps.empty()) co_return errs::New(gofmt::Sprintf("dial %s %s: no addresses", network, address));

  Error last;
  for (size_t i = 0; i < eps.size(); ++i) {
    // Worked out afresh for each address, so time that a quick refusal saves goes to those after
    // it. Six silent addresses in 10 s get 2 s each until the fifth uses up the deadline; the
    // sixth is not tried.
    auto deadline = partialDeadline(ctx.Deadline(), clock_->Now(), eps.size() - i);
    Context attempt = ctx;
    rt::CancelFunc cancel = [] {};
    // A share equal to the caller's deadline, as for the last address, needs no context of its
    // own.
    if (deadline && deadline != ctx.Deadline()) std::tie(attempt, cancel) = rt::WithDeadline(ctx, *deadline, *clock_);
    auto c = co_await dialOne(attempt, network, eps[i]);
    cancel();
    if (c) co_return c;
    last = c.error();
    // Tests the caller's context, not the attempt's: a spent share moves on to the next address,
    // while the caller's end stops the dial with the latest error.
    if (ctx.IsDone()) break;
  }
  co_return last;
}

}  // namespace vrx::outbound
