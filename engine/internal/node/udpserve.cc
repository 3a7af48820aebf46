// The node's UDP ports: one port set for every configured UDP port, whose
// stray datagrams go to the handshake intake, which hands each confirmed
// carrier to its device's session.
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/node/server.h"

namespace vrx::node {

// The verbs take the arguments by position, so a new counter needs its label and its argument at
// the same place in both lists.
std::string portStatsText(const carrier::PortSetStats& s) {
  return gofmt::Sprintf(
      "bound=%d missing=%d refusedReservations=%d ringDrops=%d oversize=%d undersize=%d wouldBlock=%d "
      "validations=%d validationFailures=%d heldBack=%d unknownID=%d authFailed=%d replayed=%d tooOld=%d "
      "unconfirmedExpired=%d",
      s.Bound, s.Missing, s.RefusedReservations, s.RingDrops, s.Oversize, s.Undersize, s.WouldBlock, s.Validations,
      s.ValidationFailures, s.HeldBack, s.UnknownID, s.AuthFailed, s.Replayed, s.TooOld, s.UnconfirmedExpired);
}

// Builds the port set before the host, because the host's config takes ports_. responder_, adm_,
// registry_ and sessions_ are handed over as raw pointers, so they must be set before this runs
// and outlive the host. With no UDP ports it succeeds and leaves udp_ empty, which startUDP takes
// as nothing to run.
Result<void> Server::newUDP(std::shared_ptr<logx::Logger> log) {
  if (parsed_.udpPorts.empty()) return {};
  auto keys = carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(parsed_.key.Public));
  if (!keys) return keys.error();
  auto shared = std::make_shared<const carrier::UDPKeys>(std::move(*keys));

  carrier::PortSetConfig pc;
  pc.Listen = parsed_.listen;
  pc.Ports = parsed_.udpPorts;
  pc.Keys = shared;
  pc.Budget = budget_;
  // The intake is built after the set; the set delivers nothing before Run.
  pc.Unrouted = [this](carrier::Packet& p) {
    // udp_ is also empty when newUDPHost failed, since ports_ is already stored by then.
    if (udp_) udp_->unrouted(p);
  };
  pc.Log = log;
  auto ps = carrier::NewPortSet(std::move(pc));
  if (!ps) return ps.error();
  ports_ = *ps;

  udpHostConfig hc;
  hc.Keys = shared;
  hc.Ports = portSetOf(ports_);
  hc.Resp = responder_.get();
  hc.Adm = adm_.get();
  hc.Now = [this] { return now(); };
  hc.Log = log;
  hc.Executor = ex_;
  registry* reg = registry_.get();
  sessionHost* sessions = sessions_.get();
  // The coroutine reads reg and sessions through this closure, so the function object must live at
  // least until the coroutine has started.
  hc.Attach = [reg, sessions](std::shared_ptr<carrier::NodeUDPConn> c,
                              handshake::Accepted acc) -> asio::awaitable<bool> {
    auto id = acc.Welcome.Session;
    auto device = acc.Device;
    // Copies id and device, so the lookup does not depend on the coroutine's frame; the registry
    // is asked only when the lookup is called.
    sessionHost::lookupFunc lookup = [reg, id, device](Context ctx) {
      return reg->session(std::move(ctx), id, device);
    };
    co_return co_await sessions->attachUDP(Context(), std::move(c), std::move(lookup));
  };
  auto host = newUDPHost(std::move(hc));
  if (!host) return host.error();
  udp_ = *host;
  return {};
}

// Returns the function that stops the loop. Without UDP it is an empty one, so the caller can call
// it either way.
std::function<void()> Server::startUDP() {
  if (!udp_) return [] {};
  // An overlap only warns and the ports still start; a range that cannot be read is passed over.
  if (auto r = ephemeralOverlap(parsed_.udpPorts); r && r->overlap) {
    log_.Warn(
        "udp ports overlap the kernel's ephemeral port range (net.ipv4.ip_local_port_range): outgoing connections "
        "may take them",
        "ports", link::FormatTransports(parsed_.all), "ephemeral",
        std::to_string(r->first) + "-" + std::to_string(r->last));
  }
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // The loop holds its own reference, so the set stays alive while Run is going.
  std::shared_ptr<carrier::PortSet> ps = ports_;
  auto run = [ps](Context c) { return ps->Run(std::move(c)); };
  group_.Loop(ctx, "node udp ports", ex_, std::move(run));
  return cancel;
}

}  // namespace vrx::node
