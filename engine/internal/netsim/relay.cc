#include "engine/internal/netsim/relay.h"

#include <array>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrx::netsim {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;

constexpr size_t maxDatagram = 65536;
constexpr int socketBuffer = 4 << 20;

// The relay's own sockets must not be where datagrams are lost: only the
// impairments and the bottleneck's queue decide that. A relay loop that falls
// behind for a moment leans on these.
void bigBuffers(udp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(socketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(socketBuffer), ec);
}

struct counters {
  std::atomic<uint64_t> received{0}, forwarded{0}, lost{0}, tooBig{0}, duplicated{0}, reordered{0}, overflow{0};
  // When the bottleneck has sent everything queued so far; loop only.
  std::chrono::steady_clock::time_point busyUntil{};

  DirectionCounts snapshot() const {
    return {received.load(),   forwarded.load(), lost.load(),    tooBig.load(),
            duplicated.load(), reordered.load(), overflow.load()};
  }
};

}  // namespace

struct Relay::state : std::enable_shared_from_this<Relay::state> {
  // A port clients send to, and the server address it relays to.
  struct port {
    port(asio::any_io_executor ex, udp::endpoint srv) : sock(std::move(ex)), server(srv) {}
    udp::socket sock;
    udp::endpoint server;
  };
  // One client's path through one port: the socket that speaks to the
  // server for it.
  struct flow {
    flow(asio::any_io_executor ex, std::shared_ptr<port> p, udp::endpoint c)
        : front(std::move(p)), client(c), back(std::move(ex)) {}
    std::shared_ptr<port> front;
    udp::endpoint client;
    udp::socket back;
    udp::endpoint upstream;
  };
  using flowKey = std::pair<const port*, udp::endpoint>;

  state(asio::any_io_executor e, uint64_t seed) : ex(e), rng(seed), group("netsim") {}

  asio::any_io_executor ex;
  std::mt19937_64 rng;  // drawn on the loop only
  std::atomic<bool> closed{false};
  counters up, down;

  mutable std::mutex mu;  // guards the settings and the flow table
  Impairment upImp, downImp;
  std::vector<std::shared_ptr<port>> ports;
  std::map<flowKey, std::shared_ptr<flow>> flows;

  safe::Group group;

  Result<udp::endpoint> open(udp::endpoint server);
  std::shared_ptr<flow> flowFor(const std::shared_ptr<port>& p, const udp::endpoint& client);
  void relay(bool isUp, const std::shared_ptr<flow>& f, std::span<const uint8_t> d);
  void send(bool isUp, const std::shared_ptr<flow>& f, const std::shared_ptr<std::vector<uint8_t>>& d);
  void closeAll();

  static asio::awaitable<void> frontLoop(std::shared_ptr<state> s, std::shared_ptr<port> p);
  static asio::awaitable<void> backLoop(std::shared_ptr<state> s, std::shared_ptr<flow> f);
};

Result<udp::endpoint> Relay::state::open(udp::endpoint server) {
  auto p = std::make_shared<port>(ex, server);
  const bool v6 = server.address().is_v6();
  udp::endpoint bindTo(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                          : asio::ip::address(asio::ip::address_v4::loopback()),
                       0);
  error_code ec;
  p->sock.open(bindTo.protocol(), ec);
  if (!ec) bigBuffers(p->sock);
  if (!ec) p->sock.bind(bindTo, ec);
  if (!ec) p->sock.non_blocking(true, ec);
  udp::endpoint addr;
  if (!ec) addr = p->sock.local_endpoint(ec);
  if (ec) return errs::Wrap(errs::FromCode(ec), "netsim: relay socket");
  {
    std::lock_guard lock(mu);
    ports.push_back(p);
  }
  auto self = shared_from_this();
  group.Go("netsim downstream", ex, [self, p]() { return frontLoop(self, p); });
  return addr;
}

std::shared_ptr<Relay::state::flow> Relay::state::flowFor(const std::shared_ptr<port>& p,
                                                          const udp::endpoint& client) {
  flowKey key(p.get(), client);
  {
    std::lock_guard lock(mu);
    if (auto it = flows.find(key); it != flows.end()) return it->second;
  }
  if (closed.load()) return nullptr;
  auto f = std::make_shared<flow>(ex, p, client);
  error_code ec;
  f->back.open(p->server.protocol(), ec);
  if (!ec) bigBuffers(f->back);
  if (!ec) f->back.connect(p->server, ec);
  if (!ec) f->back.non_blocking(true, ec);
  if (!ec) f->upstream = f->back.local_endpoint(ec);
  if (ec) return nullptr;
  {
    std::lock_guard lock(mu);
    flows.emplace(key, f);
  }
  auto self = shared_from_this();
  group.Go("netsim upstream", ex, [self, f]() { return backLoop(self, f); });
  return f;
}

void Relay::state::relay(bool isUp, const std::shared_ptr<flow>& f, std::span<const uint8_t> d) {
  Impairment imp;
  {
    std::lock_guard lock(mu);
    imp = isUp ? upImp : downImp;
  }
  counters& c = isUp ? up : down;
  c.received++;
  // The same four draws for every datagram, whatever the settings, so that
  // changing one knob does not shift the choices of the others.
  std::uniform_real_distribution<double> unit(0, 1);
  const double lossDraw = unit(rng), reorderDraw = unit(rng), dupDraw = unit(rng), jitterDraw = unit(rng);
  if (imp.MaxDatagram > 0 && d.size() > imp.MaxDatagram) {
    c.tooBig++;
    return;
  }
  if (lossDraw < imp.Loss) {
    c.lost++;
    return;
  }
  rt::Duration delay = imp.Delay + std::chrono::duration_cast<rt::Duration>(imp.Jitter * jitterDraw);
  if (imp.Rate > 0) {
    auto now = std::chrono::steady_clock::now();
    auto start = std::max(now, c.busyUntil);
    if (start - now > imp.QueueFor) {
      c.overflow++;
      return;
    }
    c.busyUntil = start + std::chrono::nanoseconds(d.size() * 1000000000 / imp.Rate);
    delay += c.busyUntil - now;
  }
  if (reorderDraw < imp.Reorder) {
    c.reordered++;
    delay += imp.ReorderBy;
  }
  const int copies = dupDraw < imp.Duplicate ? 2 : 1;
  if (copies == 2) c.duplicated++;
  auto data = std::make_shared<std::vector<uint8_t>>(d.begin(), d.end());
  for (int i = 0; i < copies; i++) {
    if (delay <= rt::Duration::zero()) {
      send(isUp, f, data);
      continue;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, isUp, f, data](error_code ec) {
      if (!ec) self->send(isUp, f, data);
    });
  }
}

void Relay::state::send(bool isUp, const std::shared_ptr<flow>& f, const std::shared_ptr<std::vector<uint8_t>>& d) {
  if (closed.load()) return;
  error_code ec;
  if (isUp) {
    f->back.send(asio::buffer(*d), 0, ec);
  } else {
    f->front->sock.send_to(asio::buffer(*d), f->client, 0, ec);
  }
  // A full socket buffer loses the datagram, as a real path would.
  if (!ec) (isUp ? up : down).forwarded++;
}

void Relay::state::closeAll() {
  error_code ec;
  std::lock_guard lock(mu);
  for (auto& p : ports) p->sock.close(ec);
  for (auto& [_, f] : flows) f->back.close(ec);
}

asio::awaitable<void> Relay::state::frontLoop(std::shared_ptr<state> s, std::shared_ptr<port> p) {
  std::vector<uint8_t> buf(maxDatagram);
  for (;;) {
    udp::endpoint from;
    error_code ec;
    size_t n = co_await p->sock.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (s->closed.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    if (auto f = s->flowFor(p, from)) s->relay(true, f, std::span<const uint8_t>(buf.data(), n));
  }
}

asio::awaitable<void> Relay::state::backLoop(std::shared_ptr<state> s, std::shared_ptr<flow> f) {
  std::vector<uint8_t> buf(maxDatagram);
  for (;;) {
    error_code ec;
    size_t n = co_await f->back.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (s->closed.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // A server port that is not listening answers with ICMP errors, which
    // arrive here; the path itself stays.
    if (ec) continue;
    s->relay(false, f, std::span<const uint8_t>(buf.data(), n));
  }
}

Result<std::unique_ptr<Relay>> Relay::Start(asio::any_io_executor ex, udp::endpoint server, uint64_t seed) {
  auto s = std::make_shared<state>(ex, seed);
  auto addr = s->open(server);
  if (!addr) return addr.error();
  return std::unique_ptr<Relay>(new Relay(std::move(s), *addr, server));
}

Relay::Relay(std::shared_ptr<state> s, udp::endpoint addr, udp::endpoint server)
    : s_(std::move(s)), addr_(addr), server_(server) {}

Relay::~Relay() {
  Close();
  s_->group.WaitBlocking();
}

void Relay::Set(const Impairment& both) {
  std::lock_guard lock(s_->mu);
  s_->upImp = both;
  s_->downImp = both;
}

void Relay::SetUp(const Impairment& up) {
  std::lock_guard lock(s_->mu);
  s_->upImp = up;
}

void Relay::SetDown(const Impairment& down) {
  std::lock_guard lock(s_->mu);
  s_->downImp = down;
}

Counts Relay::Snapshot() const { return {s_->up.snapshot(), s_->down.snapshot()}; }

Result<udp::endpoint> Relay::AddPort(udp::endpoint server) {
  if (s_->closed.load()) return errs::New("netsim: relay closed");
  return s_->open(server);
}

udp::endpoint Relay::UpstreamOf(const udp::endpoint& client) const {
  std::lock_guard lock(s_->mu);
  for (auto& [key, f] : s_->flows) {
    if (key.second == client) return f->upstream;
  }
  return udp::endpoint();
}

void Relay::Close() {
  if (s_->closed.exchange(true)) return;
  auto s = s_;
  asio::post(s->ex, [s] { s->closeAll(); });
}

asio::awaitable<void> Relay::Wait() { co_await s_->group.Wait(); }

}  // namespace vrx::netsim
