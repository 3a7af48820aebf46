#include "engine/internal/engine/dnshub.h"

#include "engine/internal/engine/parts.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/dns/msg.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/policy/domains.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/routes/routes.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;
using udpEndpoint = asio::ip::udp::endpoint;

namespace {

asio::ip::address hubAsioAddr(const wire::IP& ip) {
  wire::IP u = ip.Unmap();
  if (u.Is4()) return asio::ip::address_v4(u.As4());
  return asio::ip::address_v6(u.As16());
}

wire::IP hubWireAddr(const asio::ip::address& a) {
  if (a.is_v4()) return wire::IP::V4(a.to_v4().to_bytes());
  return wire::IP::V6(a.to_v6().to_bytes()).Unmap();
}

dns::Decision dnsRoute(const policy::Decision& d) {
  dns::Decision out;
  out.Route = d.Action == policy::Action::Direct  ? dns::RouteDirect
              : d.Action == policy::Action::Block ? dns::RouteBlock
                                                  : dns::RouteNode;
  out.Rule = d.RuleID;
  return out;
}

flow::Meta nameMeta(std::string_view name) {
  flow::Meta m;
  m.Dest.Domain = std::string(name);
  m.Domain = std::string(name);
  return m;
}

flow::Process thisProcess() {
  flow::Process p;
  p.PID = static_cast<uint32_t>(getpid());
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    p.Path = exe.string();
    p.Name = exe.filename().string();
  }
  return p;
}

// The exchanges running on an upstream, so that closing it ends them:
// a query still on its way to a dropped or changed server fails as gone
// rather than waiting out its timeout.
class inFlight {
 public:
  struct flight {
    inFlight* f = nullptr;
    Context ctx;
    uint64_t id = 0;
    flight() = default;
    flight(flight&& o) noexcept : f(std::exchange(o.f, nullptr)), ctx(std::move(o.ctx)), id(o.id) {}
    flight(const flight&) = delete;
    ~flight() {
      if (f) f->end(id);
    }
  };

  // A child of ctx that close ends; none once closed.
  std::optional<flight> begin(const Context& ctx) {
    auto [c, cancel] = rt::WithCancel(ctx);
    std::lock_guard lock(mu_);
    if (closed_) {
      cancel();
      return std::nullopt;
    }
    flight fl;
    fl.f = this;
    fl.ctx = c;
    fl.id = ++seq_;
    running_.emplace(fl.id, std::move(cancel));
    return fl;
  }
  void close() {
    std::map<uint64_t, rt::CancelFunc> running;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      running.swap(running_);
    }
    for (auto& [id, cancel] : running) cancel();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void end(uint64_t id) {
    rt::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(id);
      if (it == running_.end()) return;
      cancel = std::move(it->second);
      running_.erase(it);
    }
    cancel();
  }

  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t seq_ = 0;
  std::map<uint64_t, rt::CancelFunc> running_;
};

// Asks one server directly on the physical network.
class directServer final : public dnsHub::upstream {
 public:
  directServer(const directExchangeFunc& ex, udpEndpoint server, bool tcpOnly)
      : ex_(ex), server_(server), tcpOnly_(tcpOnly) {}
  asio::awaitable<Result<dns::Bytes>> Exchange(Context ctx, dns::Bytes query) override {
    return ex_(std::move(ctx), std::move(query), {server_}, tcpOnly_);
  }
  void close() override {}

 private:
  const directExchangeFunc& ex_;
  udpEndpoint server_;
  bool tcpOnly_;
};

// The engine-own association that carries every datagram query of one
// server, opened by its first query.
class dnsAssociation final : public inbound::Replier, public std::enable_shared_from_this<dnsAssociation> {
 public:
  using DeliverFn = std::function<void(const udpEndpoint&, std::span<const uint8_t>)>;
  dnsAssociation(dnsHub& h, std::optional<policy::Decision> fixed) : h_(h), fixed_(std::move(fixed)) {}

  void setDeliver(DeliverFn d) { deliver_ = std::move(d); }

  bool send(const udpEndpoint& server, std::span<const uint8_t> datagram) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!a_) {
      auto opened = h_.associate(shared_from_this(), fixed_);
      if (!opened) {
        h_.log().Warn("a DNS association could not be opened; its query fails", "err", opened.error());
        return false;
      }
      a_ = std::move(*opened);
    }
    wire::Addr dst;
    dst.IP = hubWireAddr(server.address());
    dst.Port = server.port();
    return a_->send(dst, datagram);
  }

  bool Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) override {
    if (src.Type == wire::AddrDomain) return false;
    deliver_(udpEndpoint(hubAsioAddr(src.IP), src.Port), payload);
    return true;
  }

  void close() {
    senderPtr a;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      a = std::move(a_);
    }
    if (a) a->Close();
  }

 private:
  dnsHub& h_;
  std::optional<policy::Decision> fixed_;
  DeliverFn deliver_;
  std::mutex mu_;
  senderPtr a_;
  bool closed_ = false;
};

bool truncated(std::span<const uint8_t> answer) {
  auto h = dns::ParseHeader(answer);
  return h && (h->Flags & 0x0200) != 0;
}

// The tunnel's resolvers behind the session gate.
class tunnelGate final : public dns::Upstream {
 public:
  tunnelGate(sessionGate& s, std::shared_ptr<dnsHub::flowServer> up) : s_(s), up_(std::move(up)) {}
  asio::awaitable<Result<dns::Bytes>> Exchange(Context ctx, dns::Bytes query) override;

 private:
  sessionGate& s_;
  std::shared_ptr<dnsHub::flowServer> up_;
};

// The resolver as the dispatcher asks it.
class resolverNames final : public nameResolver {
 public:
  explicit resolverNames(std::shared_ptr<dns::Resolver> r) : r_(std::move(r)) {}
  asio::awaitable<wire::IP> Classify(Context ctx, std::string name) override {
    auto a = co_await r_->Classify(std::move(ctx), std::move(name));
    co_return a ? hubWireAddr(*a) : wire::IP();
  }
  asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string network,
                                                                 std::string host) override {
    return r_->Lookup(std::move(ctx), std::move(network), std::move(host));
  }

 private:
  std::shared_ptr<dns::Resolver> r_;
};

}  // namespace

// A server asked through engine-own flows: datagrams first (unless TCP
// only), TCP to the first server for a truncated answer.
class dnsHub::flowServer final : public dnsHub::upstream {
 public:
  flowServer(dnsHub& h, std::vector<udpEndpoint> servers, bool tcpOnly, std::optional<policy::Decision> fixed)
      : h_(h), servers_(std::move(servers)), tcpOnly_(tcpOnly), fixed_(std::move(fixed)) {
    if (tcpOnly_) return;
    assoc_ = std::make_shared<dnsAssociation>(h, fixed_);
    auto a = assoc_;
    packets_ = std::make_shared<dns::PacketUpstream>(
        servers_, [a](const udpEndpoint& to, std::span<const uint8_t> p) { return a->send(to, p); }, h.clock());
    std::weak_ptr<dns::PacketUpstream> w = packets_;
    assoc_->setDeliver([w](const udpEndpoint& from, std::span<const uint8_t> p) {
      if (auto up = w.lock()) up->Deliver(from, p);
    });
  }

  asio::awaitable<Result<dns::Bytes>> Exchange(Context ctx, dns::Bytes query) override {
    auto fl = flights_.begin(ctx);
    if (!fl) co_return errServerGone;
    auto r = co_await exchange(fl->ctx, std::move(query));
    if (!r && flights_.closed() && !ctx.IsDone()) co_return errServerGone;
    co_return r;
  }

  void close() override {
    flights_.close();
    if (assoc_) assoc_->close();
  }

 private:
  dnsHub& h_;
  std::vector<udpEndpoint> servers_;
  bool tcpOnly_;
  std::optional<policy::Decision> fixed_;
  std::shared_ptr<dnsAssociation> assoc_;
  std::shared_ptr<dns::PacketUpstream> packets_;
  inFlight flights_;

  asio::awaitable<Result<dns::Bytes>> exchange(Context ctx, dns::Bytes query) {
    if (!tcpOnly_) {
      auto r = co_await packets_->Exchange(ctx, query);
      if (!r || !truncated(*r)) co_return r;
    }
    if (servers_.empty()) co_return dns::ErrNoUpstream;
    co_return co_await h_.exchangeTCP(ctx, servers_.front(), fixed_, std::move(query));
  }
};

asio::awaitable<Result<dns::Bytes>> tunnelGate::Exchange(Context ctx, dns::Bytes query) {
  if (Error err = co_await s_.wait(ctx)) co_return err;
  co_return co_await up_->Exchange(std::move(ctx), std::move(query));
}

dns::Decider ruleDecider(policy::Holder* rules) {
  dns::Decider d;
  d.Decide = [rules](std::string_view name) -> std::pair<dns::Decision, bool> {
    static const policy::Set absent;
    policy::Holder::Lease lease;
    if (rules) lease = rules->Load();
    const policy::Set& set = lease ? *lease : absent;
    flow::Meta m = nameMeta(name);
    return {dnsRoute(set.Decide(m)), set.NeedsAddress(m)};
  };
  d.DecideAddr = [rules](std::string_view name, const asio::ip::address& addr) {
    static const policy::Set absent;
    policy::Holder::Lease lease;
    if (rules) lease = rules->Load();
    const policy::Set& set = lease ? *lease : absent;
    flow::Meta m = nameMeta(name);
    m.Addr = hubWireAddr(addr);
    return dnsRoute(set.Decide(m));
  };
  return d;
}

bool hasGlobalIPv6() {
  static const asio::ip::address globalIPv6 = asio::ip::make_address("2000::1");
  auto& v = routes::DefaultView();
  if (!v.Loaded()) return true;
  return v.PickRoute(globalIPv6).has_value();
}

void sessionGate::set(bool up, std::string_view state) {
  std::shared_ptr<rt::Latch> fire;
  {
    std::lock_guard lock(mu_);
    if (up_ == up && state_ == state) return;
    up_ = up;
    state_ = std::string(state);
    fire = std::move(changed_);
  }
  if (fire) fire->Close();
}

asio::awaitable<Error> sessionGate::wait(Context ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (up_) co_return Error();
    }
    // Outside the lock: it takes the selector's.
    if (!refuse || refuse()) co_return dns::ErrNoUpstream;
    std::shared_ptr<rt::Latch> changed;
    {
      std::lock_guard lock(mu_);
      if (up_) co_return Error();
      if (!changed_) changed_ = std::make_shared<rt::Latch>();
      changed = changed_;
    }
    auto r = co_await (changed->Wait(rt::Quiet) || ctx.Done(rt::Quiet));
    if (r.index() == 1) co_return ctx.Err();
  }
}

namespace {

// Reads exactly buf's size, counting into counted.
asio::awaitable<Error> readFull(const readFunc& read, std::span<uint8_t> buf, int64_t& counted) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read(buf.subspan(got));
    if (!n) co_return n.error();
    got += *n;
    counted += static_cast<int64_t>(*n);
  }
  co_return Error();
}

asio::awaitable<void> watchTCPExchange(Context ctx, std::shared_ptr<rt::Latch> done,
                                       std::shared_ptr<rt::Latch> watched, std::function<void()> abort) {
  auto r = co_await (done->Wait(rt::Quiet) || ctx.Done(rt::Quiet));
  if (r.index() == 1) abort();
  watched->Close();
}

}  // namespace

asio::awaitable<framedResult> exchangeFramed(readFunc read, writeFunc write, dns::Bytes query) {
  framedResult out;
  dns::Bytes framed(query.size() + 2);
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  if (auto w = co_await write(framed); !w) {
    out.err = w.error();
    co_return out;
  }
  out.written = static_cast<int64_t>(framed.size());
  std::array<uint8_t, 2> len{};
  if (Error err = co_await readFull(read, len, out.read)) {
    out.err = err;
    co_return out;
  }
  size_t n = (size_t(len[0]) << 8) | len[1];
  if (n == 0) {
    out.err = errs::Errorf("%w: an empty answer over TCP", dns::ErrMalformed);
    co_return out;
  }
  out.answer.resize(n);
  if (Error err = co_await readFull(read, out.answer, out.read)) {
    out.err = err;
    out.answer.clear();
  }
  co_return out;
}

dnsHub::dnsHub(dnsHubOptions o)
    : log_(o.Log ? *o.Log : logx::Discard()),
      ctx_(o.Ctx),
      ownTCP_(std::move(o.OwnTCP)),
      router_(o.Router),
      direct_(std::move(o.Direct)),
      clock_(o.Clock ? o.Clock : &rt::RealClock()),
      self_(o.Self.Name.empty() ? thisProcess() : o.Self),
      group_(std::make_shared<safe::Group>("dns hub", *clock_)) {
  if (!direct_) {
    direct_ = [clock = clock_](Context ctx, dns::Bytes q, std::vector<udpEndpoint> servers, bool tcpOnly) {
      return outbound::ExchangeServers(std::move(ctx), std::move(q), std::move(servers), tcpOnly, *clock);
    };
  }
  session_.refuse = std::move(o.Refuse);
  dns::ResolverOptions ro;
  ro.Decider = ruleDecider(o.Rules);
  ro.Network = o.Network ? std::move(o.Network) : dns::NetworkServers();
  ro.NetworkLookup = o.NetworkLookup ? std::move(o.NetworkLookup) : dns::NetworkLookupFn(outbound::LookupNetIP);
  ro.IPv6 = o.IPv6 ? std::move(o.IPv6) : std::function<bool()>(hasGlobalIPv6);
  ro.Log = &log_;
  ro.Executor = o.Executor;
  ro.Clock = o.Clock;
  res_ = std::make_shared<dns::Resolver>(std::move(ro));
  names_ = std::make_shared<resolverNames>(res_);
}

dnsHub::~dnsHub() { group_->WaitBlocking(); }

dnsHub::upstreamPtr dnsHub::serverUpstream(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(id);
  return it == servers_.end() ? nullptr : it->second.up;
}

Result<dnsHub::upstreamPtr> dnsHub::build(const config::DNSServer& s) {
  auto ap = config::parseDNSAddress(s.Address);
  if (!ap) return ap.error();
  udpEndpoint server(hubAsioAddr(ap->Addr), ap->Port);
  bool tcpOnly = s.Transport == "tcp";
  if (s.Path == "direct") return upstreamPtr(std::make_shared<directServer>(direct_, server, tcpOnly));
  if (s.Path == "rules")
    return upstreamPtr(std::make_shared<flowServer>(*this, std::vector{server}, tcpOnly, std::nullopt));
  if (s.Path == "node") {
    policy::Decision fixed;
    fixed.Action = policy::Action::Node;
    fixed.Node = s.Node == "auto" ? "" : s.Node;
    return upstreamPtr(std::make_shared<flowServer>(*this, std::vector{server}, tcpOnly, std::move(fixed)));
  }
  return errs::Errorf("engine: DNS server path %q", s.Path);
}

void dnsHub::apply(const config::Engine& cfg, const policy::Geo* geo) {
  std::map<std::string, ownServer> next;
  for (const auto& s : cfg.DNSServers) {
    ownServer o{s, nullptr};
    o.conf.Label.clear();
    auto it = servers_.find(s.ID);
    if (it != servers_.end() && it->second.conf == o.conf) {
      next.emplace(s.ID, it->second);
      continue;
    }
    auto up = build(o.conf);
    if (!up) {
      log_.Error("a DNS server cannot be used; the queries it is asked fail", "server", s.ID, "err", up.error());
      continue;
    }
    o.up = std::move(*up);
    next.emplace(s.ID, std::move(o));
  }
  // Old upstreams close before the resolver learns the new ones: a query
  // sent to them meanwhile fails as gone.
  for (auto& [id, old] : servers_) {
    auto it = next.find(id);
    if (it == next.end() || it->second.up != old.up) old.up->close();
  }
  {
    std::lock_guard lock(mu_);
    servers_ = next;
  }

  useTunnel(cfg.Settings.DNSTunnel);

  dns::Config c;
  auto lists = cfg.DNSDomainLists();
  auto compiled = policy::CompileDomainLists(lists, geo);
  if (!compiled) {
    log_.Error("the DNS rules could not be compiled; no DNS rule applies", "err", compiled.error());
  } else {
    for (const auto& r : cfg.DNSRules) c.Rules.push_back({r.ID, r.Server, r.Action == "block"});
    auto dl = std::make_shared<policy::DomainLists>(std::move(*compiled));
    c.Match = [dl](std::string_view name) { return dl->First(name); };
  }
  c.Default = cfg.Settings.DNSDefault;
  c.RouteDirect = cfg.Settings.DNSRouteDirect;
  c.RouteNode = cfg.Settings.DNSRouteNode;
  for (auto& [id, s] : next) c.Servers.emplace(id, s.up);
  res_->SetConfig(c);
}

void dnsHub::useTunnel(const std::vector<std::string>& list) {
  if (tunnel_ && tunnelAt_ && *tunnelAt_ == list) return;
  std::vector<udpEndpoint> servers;
  for (const auto& a : list) {
    auto ap = config::parseDNSAddress(a);
    if (!ap) {
      log_.Error("a tunnel resolver cannot be used", "address", a, "err", ap.error());
      continue;
    }
    servers.emplace_back(hubAsioAddr(ap->Addr), ap->Port);
  }
  if (tunnel_) tunnel_->close();
  policy::Decision automatic;
  automatic.Action = policy::Action::Node;
  tunnel_ = std::make_shared<flowServer>(*this, std::move(servers), false, std::move(automatic));
  tunnelAt_ = list;
  res_->SetTunnel(std::make_shared<tunnelGate>(session_, tunnel_));
}

void dnsHub::setTunnelState(std::string_view state) {
  session_.set(state == "connected" || state == "degraded", state);
}

asio::awaitable<void> dnsHub::close() {
  co_await res_->Close();
  std::map<std::string, ownServer> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& [id, s] : servers) s.up->close();
  if (tunnel_) tunnel_->close();
  co_await group_->Wait();
}

Result<senderPtr> dnsHub::associate(inbound::ReplierPtr reply, std::optional<policy::Decision> fixed) {
  if (!router_) return errs::Errorf("%w: no datagram router", dns::ErrNoUpstream);
  flow::Meta m;
  m.Network = flow::UDP;
  m.Inbound = flow::DNS;
  m.Process = self_;
  return router_->associateOwn(ctx_, std::move(m), std::move(reply), std::move(fixed));
}

asio::awaitable<Result<dns::Bytes>> dnsHub::exchangeTCP(Context ctx, udpEndpoint server,
                                                        std::optional<policy::Decision> fixed, dns::Bytes query) {
  if (!ownTCP_) co_return inbound::ErrNoUpstream;
  flow::Meta m;
  m.Network = flow::TCP;
  m.Inbound = flow::DNS;
  m.Dest.IP = hubWireAddr(server.address());
  m.Dest.Port = server.port();
  m.Process = self_;
  auto [up, err] = co_await ownTCP_(ctx, std::move(fixed), std::move(m));
  struct counterCloser {
    inbound::CounterPtr c;
    ~counterCloser() {
      if (c) c->Close();
    }
  } closer{up.Counter};
  if (err) {
    if (up.Conn) up.Conn->Close();
    if (up.Stream) up.Stream->Reset(wire::CodeCancelled);
    co_return err;
  }
  readFunc read;
  writeFunc write;
  std::function<void()> abort;
  if (up.Conn) {
    auto c = up.Conn;
    read = [c](std::span<uint8_t> b) { return c->Read(b); };
    write = [c](std::span<const uint8_t> b) { return c->Write(b); };
    abort = [c] { c->Close(); };
  } else if (up.Stream) {
    auto s = up.Stream;
    read = [s](std::span<uint8_t> b) { return s->Read(b); };
    write = [s](std::span<const uint8_t> b) { return s->Write(b); };
    abort = [s] { s->Reset(wire::CodeCancelled); };
  } else {
    co_return inbound::ErrNoUpstream;
  }

  auto done = std::make_shared<rt::Latch>();
  auto watched = std::make_shared<rt::Latch>();
  auto watch = [ctx, done, watched, abort] { return watchTCPExchange(ctx, done, watched, abort); };
  auto ex = co_await asio::this_coro::executor;
  group_->Go("dns over tcp watch", ex, std::move(watch));
  auto res = co_await exchangeFramed(std::move(read), std::move(write), std::move(query));
  done->Close();
  co_await watched->Wait(rt::Quiet);
  // The server never ends its side first, so ending the stream is its
  // reset either way.
  if (up.Conn) up.Conn->Close();
  if (up.Stream) up.Stream->Reset(wire::CodeCancelled);
  if (up.Counter) up.Counter->Add(res.written, res.read);
  if (res.err) {
    if (ctx.IsDone()) co_return ctx.Err();
    co_return res.err;
  }
  co_return std::move(res.answer);
}

}  // namespace vrx::engine

namespace vrx::engine {

asio::awaitable<Error> Engine::ready(rt::Context ctx) {
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  if (serving_.IsClosed()) co_return Error();
  auto r = co_await (ctx.Done(rt::Quiet) || rt::QuietSleep(clock_, readyWait) || stopped_.Wait(rt::Quiet) ||
                     serving_.Wait(rt::Quiet));
  if (r.index() == 0) co_return ctx.Err();
  if (r.index() == 1) co_return ErrBusy;
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  co_return Error();
}

std::shared_ptr<dns::Resolver> Engine::resolver() const {
  std::lock_guard lock(mu_);
  if (!live_ || !parts_) return nullptr;
  return parts_->Resolver();
}

asio::awaitable<Result<dns::Entry>> Engine::DNSCheck(rt::Context ctx, std::string name, uint16_t qtype) {
  if (Error err = co_await ready(ctx)) co_return err;
  auto r = resolver();
  if (!r) co_return ErrShuttingDown;
  co_return co_await r->Check(std::move(ctx), std::move(name), qtype);
}

dns::JournalView Engine::DNSJournal(std::string_view filter, int limit) const {
  auto r = resolver();
  if (!r) return {};
  return r->Journal(filter, limit);
}

}  // namespace vrx::engine

namespace vrx::engine {

bool dnsChanged(const config::Engine& a, const config::Engine& b) {
  const auto& x = a.Settings;
  const auto& y = b.Settings;
  return a.DNSServers != b.DNSServers || a.DNSRules != b.DNSRules || x.DNSDefault != y.DNSDefault ||
         x.DNSRouteDirect != y.DNSRouteDirect || x.DNSRouteNode != y.DNSRouteNode || x.DNSTunnel != y.DNSTunnel;
}

void nodeParts::startDNS(Engine& e, asio::any_io_executor ex, const config::Engine& cfg) {
  dnsHubOptions h;
  h.Log = &e.log_;
  h.Ctx = ctx_;
  h.Rules = &rules_;
  auto* disp = disp_.get();
  h.OwnTCP = [disp](Context ctx, std::optional<policy::Decision> fixed, flow::Meta meta) {
    return disp->own(std::move(ctx), std::move(fixed), std::move(meta));
  };
  auto* sel = sel_.get();
  h.Router = router_.get();
  h.Refuse = [sel] { return sel->step("").final; };
  h.Executor = ex;
  h.Clock = &e.clock_;
  hub_ = std::make_unique<dnsHub>(std::move(h));
  disp_->useNames(hub_->names());
  router_->useNames(hub_->names());
  geoView view(geo_ ? geo_->current() : nullptr);
  hub_->apply(cfg, &view);
  resolver_.store(hub_->resolver());
}

std::string nodeParts::tunnelState(const config::Engine& cfg) const {
  if (!cfg.Desired.Connected) return "off";
  const member* m = sel_->fastMember("");
  return m && m->node->Health().first ? "connected" : "connecting";
}

}  // namespace vrx::engine
