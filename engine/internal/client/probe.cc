/*
 * Tries the ports of a link with a real device handshake and turns each outcome into a short code,
 * a message and, where the node answered, a round trip. Probe lays out one row per port, resolves
 * the host once and runs a task for each row that is not skipped. A task writes only its own row,
 * so the rows need no lock, but the list must not change size meanwhile. The tasks borrow the
 * settings and the rows by pointer, which is why Probe waits for all of them before it returns.
 */
#include "engine/internal/client/probe.h"

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/client/node.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/record/record.h"
#include "engine/internal/safe/safe.h"

namespace vrx::client {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What the port tasks share, read-only once they run. If the UDP keys could not be derived, keys
// is null and keyErr says why; only the UDP rows fail then.
struct prober {
  ProbeOptions o;
  std::shared_ptr<const carrier::UDPKeys> keys;
  Error keyErr;
  rt::Clock& clock = rt::RealClock();

  handshake::Config config(handshake::Transport t) const {
    handshake::Config c;
    c.Device = o.Device;
    c.NodeKey = o.Link.NodeKey;
    c.Secret = o.Link.Secret;
    // Each handshake takes its own timestamp from the shared clock, which is why Probe makes one
    // when the caller gives none.
    c.Timestamp = o.Clock->Next();
    c.Ciphers = preferredCiphers();
    // The probe asks to join and not to open a session, so a refusal can be the expected answer:
    // answerCode maps refusal code 5 to ok.
    c.Intent = handshake::IntentJoin;
    c.Session = handshake::SessionID{};
    c.StreamWindow = handshake::DefaultStreamWindow;
    c.SessionWindow = handshake::DefaultSessionWindow;
    c.DeviceName = o.DeviceName;
    c.Transport = t;
    return c;
  }
};

bool isProtocol(const Error& err) {
  return errs::Is(err, handshake::ErrMessageLen) || errs::Is(err, handshake::ErrMalformed) ||
         errs::Is(err, handshake::ErrHandshake);
}

// A success, a refusal and a malformed reply all count as an answer. Callers keep a round trip
// only when this holds.
bool answered(const Error& err) { return !err || errs::As<handshake::RefusedError>(err) || isProtocol(err); }

// The device handshake as the probe runs it: the round trip is timed from
// message 1 leaving to the answer arriving, so the key agreement's own work
// on this side is not counted as network time. An answer too long to be a
// handshake message (a web server's page) still gives a round trip.
asio::awaitable<std::pair<rt::Duration, Error>> shakeProbe(Context ctx, netconn::ConnPtr nc, handshake::Config cfg,
                                                           rt::Clock* clock) {
  using out = std::pair<rt::Duration, Error>;
  // The context's deadline is put on the connection itself, so the write and the reads below are
  // bounded too.
  if (auto r = nc->SetDeadline(carrier::deadlineOf(ctx, *clock)); !r) co_return out{0, r.error()};
  if (ctx.IsDone()) co_return out{0, ctx.Err()};
  auto init = handshake::Initiate(cfg);
  if (!init) co_return out{0, init.error()};
  auto framed = handshake::frameMessage(init->second);
  if (!framed) co_return out{0, framed.error()};
  const auto start = clock->Now();
  if (auto r = co_await nc->Write(*framed); !r) co_return out{0, r.error()};
  // The reply starts with a two-byte length, which has to be read before the size of the rest is
  // known.
  std::array<uint8_t, 2> head;
  if (auto r = co_await netconn::ReadFull(*nc, head); !r) co_return out{0, r.error()};
  auto n = handshake::messageLength(head);
  if (!n) {
    if (errs::Is(n.error(), handshake::ErrMessageLen)) co_return out{clock->Now() - start, n.error()};
    co_return out{0, n.error()};
  }
  std::vector<uint8_t> reply(*n);
  if (auto r = co_await netconn::ReadFull(*nc, reply); !r) {
    // The length was already read, so an end here cuts a message short and is reported as
    // unexpected.
    if (errs::Is(r.error(), netconn::ErrEOF)) co_return out{0, record::ErrUnexpectedEOF};
    co_return out{0, r.error()};
  }
  // Taken before Complete, which would add local work to the time.
  const auto rtt = clock->Now() - start;
  auto done = init->first.Complete(reply);
  co_return out{rtt, done ? Error() : done.error()};
}

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(Context ctx, const prober& p) {
  asio::ip::address a;
  // A literal address needs no lookup and is returned as it is.
  if (isLiteral(p.o.Link.Host, a)) co_return std::vector<asio::ip::address>{a};
  auto [c, cancel] = rt::WithTimeout(ctx, probeResolveTimeout);
  Result<std::vector<asio::ip::address>> got = errNoAddress;
  if (p.o.Lookup) got = co_await p.o.Lookup(c, "ip", p.o.Link.Host);
  else got = co_await outbound::LookupNetIP(c, "ip", p.o.Link.Host);
  cancel();
  if (!got) co_return got.error();
  std::vector<asio::ip::address> out;
  for (const auto& x : *got) out.push_back(plainAddress(x));
  // Success must mean at least one address, because Probe takes the front of the list for its UDP
  // rows.
  if (out.empty()) co_return errs::Errorf("%w: %s resolved to no address", errNoAddress, p.o.Link.Host);
  co_return out;
}

asio::awaitable<void> probeStream(Context ctx, const prober* p, std::vector<asio::ip::address> addrs,
                                  ProbePort* e) {
  auto [c, cancel] = rt::WithTimeout(ctx, probeAttemptTimeout, p->clock);
  const auto until = p->clock.Now() + probeAttemptTimeout;
  Error last = errNoAddress;
  std::optional<carrier::Dialed> dialed;
  for (size_t i = 0; i < addrs.size(); i++) {
    // Rewritten on each try, so the row ends with the address that connected or, if none did, the
    // last one tried.
    e->Addr = addrs[i];
    auto left = until - p->clock.Now();
    // The time left is shared among the addresses still to try. With 6 s and two addresses the
    // first gets 3 s; if it is refused after 1 s, the second gets the remaining 5 s.
    auto [one, cancelOne] = rt::WithTimeout(c, left / int64_t(addrs.size() - i), p->clock);
    carrier::Target t;
    t.Addr = netconn::Addr(addrs[i], e->Port);
    t.Kind = link::Kind(e->Kind);
    t.ServerName = p->o.Link.ServerName();
    t.Pin = p->o.Link.Pin;
    auto r = co_await carrier::DialTransport(one, p->o.Dialer, t, p->clock);
    cancelOne();
    if (r) {
      dialed = std::move(*r);
      break;
    }
    last = r.error();
    if (p->clock.Now() >= until) break;
  }
  if (!dialed) {
    cancel();
    e->Code = dialCode(last);
    e->Message = probeMessage(last.Message());
    co_return;
  }
  auto nc = dialed->Conn;
  auto finished = std::make_shared<rt::Latch>();
  safe::Group watch("node probe");
  // This watcher waits on c, so it acts at the port's own time limit as well as when the whole
  // probe is cancelled.
  auto fn = [c, finished, nc]() -> asio::awaitable<void> {
    co_await (finished->Wait() || c.Done());
    // The port's time is up: the handshake ends at once.
    if (!finished->IsClosed()) (void)nc->SetDeadline(rt::TimePoint(1s));
  };
  watch.Go("node probe watch", co_await asio::this_coro::executor, fn);
  const auto transport = e->Kind == link::TLS ? handshake::TransportTLS : handshake::TransportTCP;
  auto [rtt, err] = co_await shakeProbe(c, nc, p->config(transport), &p->clock);
  // The latch is closed before cancel(), so the watcher wakes to a closed latch and leaves the
  // connection alone. Waiting for it empties the group before it goes out of scope.
  finished->Close();
  co_await watch.Wait();
  cancel();
  e->Code = answerCode(err);
  // Refusals and malformed replies keep their time too; a silent or closed port gets none.
  if (answered(err)) e->RTT = rtt;
  if (!e->OK()) e->Message = probeMessage(err.Message());
  (void)nc->Close();
}

// Probes one UDP port at a single address. The attempt measures the round trip itself, so unlike
// probeStream there is no timing here.
asio::awaitable<void> probeUDP(Context ctx, const prober* p, asio::ip::address addr, ProbePort* e) {
  e->Addr = addr;
  if (!p->keys) {
    e->Code = "failed";
    e->Message = probeMessage(p->keyErr.Message());
    co_return;
  }
  auto [c, cancel] = rt::WithTimeout(ctx, probeAttemptTimeout, p->clock);
  carrier::UDPTarget t;
  t.Addr = carrier::UDPAddr(addr, e->Port);
  t.Keys = p->keys;
  t.Config = p->config(handshake::TransportUDP);
  t.Dial = p->o.DialUDP;
  Error err;
  carrier::UDPAnswer ans;
  if (auto a = co_await carrier::StartUDP(c, t); !a) {
    err = a.error();
  } else {
    auto w = co_await (*a)->Wait(c);
    if (w) (void)w->first->Close();
    else err = w.error();
    // Read after a failed wait as well: a refusal still has a round trip, and a time-out may still
    // have seen a cookie.
    ans = (*a)->Answer();
  }
  cancel();
  if (answered(err)) {
    e->Code = answerCode(err);
    e->RTT = ans.RTT;
  } else if (errs::Is(err, carrier::ErrUDPUnanswered) || timedOut(err)) {
    e->Code = "timeout";
    // The code stays timeout; only the message gains the hint. Wrapping with %w keeps the original
    // error inside.
    if (ans.Cookie) err = errs::Errorf("%w; the node answered only with a COOKIE", err);
  } else {
    e->Code = dialCode(err);
  }
  if (!e->OK()) e->Message = probeMessage(err.Message());
}

}  // namespace

std::vector<uint16_t> pickUDPPorts(std::vector<uint16_t> ports) {
  // A partial shuffle: each step swaps a random port from the untouched rest into place i, so no
  // port is drawn twice. With ten ports and a limit of three, the draws cover indexes 0 to 9, 1 to
  // 9 and 2 to 9. A list within the limit is kept whole.
  if (ports.size() > probeUDPPorts) {
    thread_local std::mt19937_64 r{std::random_device{}()};
    for (size_t i = 0; i < probeUDPPorts; i++) {
      std::uniform_int_distribution<size_t> u(i, ports.size() - 1);
      std::swap(ports[i], ports[u(r)]);
    }
    ports.resize(probeUDPPorts);
  }
  // The draw leaves the ports in random order; sorting makes the rows come out ascending.
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<ProbePort> probePorts(const link::Link& l) {
  std::vector<ProbePort> out;
  size_t streams = 0;
  for (const auto& t : l.Transports) {
    if (t.Kind != link::TCP && t.Kind != link::TLS) continue;
    ProbePort p;
    p.Kind = uint8_t(t.Kind);
    p.Port = t.Port;
    // Entries past the limit stay in the result as skipped, so the list still shows every stream
    // entry of the link. The count runs over tcp and tls together.
    if (++streams <= probeStreamPorts) {
      // Only a starting value: the row's task writes the real outcome over it.
      p.Code = "failed";
    } else {
      p.Code = "skipped";
      p.Message = gofmt::Sprintf("only the first %d tcp and tls entries are probed", probeStreamPorts);
    }
    out.push_back(std::move(p));
  }
  for (uint16_t port : pickUDPPorts(link::UDPPorts(l.Transports))) {
    ProbePort p;
    p.Kind = uint8_t(link::UDP);
    p.Port = port;
    p.Code = "failed";
    out.push_back(std::move(p));
  }
  return out;
}

ProbeCode dialCode(const Error& err) {
  // Tested before the TLS error, so a pin mismatch keeps its own code even if both match.
  if (errs::Is(err, carrier::ErrPin)) return "pin";
  // A time-out within TLS is reported as silent, while one during connecting ends as timeout
  // below.
  if (errs::Is(err, carrier::ErrTLS)) return timedOut(err) ? "silent" : "tls";
  switch (outbound::Classify(err)) {
    case outbound::Cause::Refused:
      return "refused";
    case outbound::Cause::HostUnreachable:
    case outbound::Cause::NetUnreachable:
      return "unreachable";
    case outbound::Cause::TimedOut:
      return "timeout";
    default:
      return "failed";
  }
}

// Sorts the outcome of a handshake, as dialCode does for a dial. The order matters: time-outs are
// tested before the last group, since Classify gives them a cause other than Failed and they would
// otherwise be reported as closed.
ProbeCode answerCode(const Error& err) {
  if (!err) return "ok";
  if (const auto* r = errs::As<handshake::RefusedError>(err)) {
    switch (r->Code.value) {
      case 1:
        return "version";
      case 2:
        return "revoked";
      case 3:
        return "locked";
      case 4:
        return "deviceLimit";
      case 5:
        // The node took the device and refused only the join, so the port works.
        return "ok";
      case 6:
        return "overloaded";
      default:
        return "failed";
    }
  }
  if (isProtocol(err)) return "protocol";
  if (timedOut(err)) return "silent";
  if (errs::Is(err, netconn::ErrEOF) || errs::Is(err, record::ErrUnexpectedEOF) || errs::Is(err, netconn::ErrClosed) ||
      outbound::Classify(err) != outbound::Cause::Failed)
    return "closed";
  return "failed";
}

std::string probeMessage(std::string_view text) {
  // Only whole, valid UTF-8 sequences stay.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = uint8_t(text[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte or an impossible lead gives 0 and is dropped.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is rejected here, before its missing bytes could
    // be read.
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; k++) ok = (uint8_t(text[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      const uint32_t c0 = b, c1 = uint8_t(text[i + 1]);
      // Overlong forms, surrogates and code points past U+10FFFF.
      if ((n == 2 && c0 < 0xC2) || (n == 3 && c0 == 0xE0 && c1 < 0xA0) || (n == 3 && c0 == 0xED && c1 >= 0xA0) ||
          (n == 4 && c0 == 0xF0 && c1 < 0x90) || (n == 4 && (c0 > 0xF4 || (c0 == 0xF4 && c1 >= 0x90))))
        ok = false;
    }
    if (!ok) {
      // Only one byte is skipped, so a good character after a broken lead survives: of 0xE2 0x41
      // the first byte goes and the A stays.
      i++;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  if (out.size() > probeMessageMax) {
    // Steps back to the start of a character so that the cut splits none. If a two-byte letter
    // begins at probeMessageMax - 1, the byte at the limit is a continuation, cut moves back by
    // one and the whole letter is dropped.
    size_t cut = probeMessageMax;
    while (cut > 0 && (uint8_t(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

asio::awaitable<ProbeResult> Probe(Context ctx, ProbeOptions o) {
  prober p;
  p.o = std::move(o);
  if (!p.o.Clock) p.o.Clock = std::make_shared<handshake::Clock>(0);
  if (auto k = carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(p.o.Link.NodeKey)); k)
    p.keys = std::make_shared<const carrier::UDPKeys>(std::move(*k));
  else
    p.keyErr = k.error();
  // One limit spans the lookup and all ports; each port's own limit is set inside it.
  auto [c, cancel] = rt::WithTimeout(ctx, ProbeTimeout);
  ProbeResult res;
  res.Host = p.o.Link.Host;
  res.Ports = probePorts(p.o.Link);
  auto addrs = co_await resolve(c, p);
  if (!addrs) {
    // Without an address no port can be tried, so every row gets the same code except those
    // skipped from the start.
    for (auto& e : res.Ports) {
      if (e.Code == "skipped") continue;
      e.Code = "dns";
      e.Message = probeMessage(addrs.error().Message());
    }
    cancel();
    co_return res;
  }
  safe::Group g("node probe");
  auto ex = co_await asio::this_coro::executor;
  for (auto& e : res.Ports) {
    if (e.Code == "skipped") continue;
    // The pointer stays good because the rows were all created before the first task and are not
    // moved until the wait below ends.
    ProbePort* port = &e;
    const prober* pp = &p;
    if (e.Kind == uint8_t(link::UDP)) {
      // UDP rows use just the first address, while stream rows try the whole list in turn.
      auto first = addrs->front();
      // The lambda only passes its captures as arguments to the coroutine, which takes them by
      // value, so the running task does not depend on the lambda.
      auto fn = [c, pp, first, port]() { return probeUDP(c, pp, first, port); };
      g.Go("node probe udp", ex, fn);
    } else {
      auto list = *addrs;
      auto fn = [c, pp, list, port]() { return probeStream(c, pp, list, port); };
      g.Go("node probe stream", ex, fn);
    }
  }
  // p, res and the pointers into them must outlive the tasks, so nothing is returned before all
  // have ended.
  co_await g.Wait();
  cancel();
  co_return res;
}

}  // namespace vrx::client
