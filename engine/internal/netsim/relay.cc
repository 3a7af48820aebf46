#include "engine/internal/netsim/relay.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/outbound/recv.h"

namespace vrx::netsim {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;

constexpr int socketBuffer = 4 << 20;
// Batches one read loop takes in a row before letting the loop's other
// tasks (the other direction, the timers) run.
constexpr int readsInARow = 8;

// The relay's own sockets must not be where datagrams are lost: only the
// impairments and the bottleneck's queue decide that. A relay loop that falls
// behind for a moment leans on these.
// Each socket also reads a sender's run of equal datagrams as one, as the
// carriers' own sockets do: the relay cuts it into its datagrams and decides
// each one's fate apart, so the run changes nothing but the cost.
void bigBuffers(udp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(socketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(socketBuffer), ec);
  (void)outbound::enableCoalesced(s.native_handle());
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
  // A datagram that leaves without delay, at the end of the batch it came
  // in: its flow and its bytes, still in the read's buffer.
  struct outgoing {
    flow* f;
    std::span<const uint8_t> d;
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
  void relay(bool isUp, const std::shared_ptr<flow>& f, std::span<const uint8_t> d, const Impairment& imp,
             std::vector<outgoing>& leaving);
  void flush(bool isUp, std::vector<outgoing>& leaving);
  void send(bool isUp, flow& f, std::span<const std::span<const uint8_t>> run);
  void closeAll();

  // Relays what arrives at p from clients (f null), or at f's upstream
  // socket from the server.
  static asio::awaitable<void> readLoop(std::shared_ptr<state> s, std::shared_ptr<port> p, std::shared_ptr<flow> f);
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
  group.Go("netsim downstream", ex, [self, p]() { return readLoop(self, p, nullptr); });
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
  group.Go("netsim upstream", ex, [self, f]() { return readLoop(self, f->front, f); });
  return f;
}

void Relay::state::relay(bool isUp, const std::shared_ptr<flow>& f, std::span<const uint8_t> d,
                         const Impairment& imp, std::vector<outgoing>& leaving) {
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
  if (delay <= rt::Duration::zero()) {
    // Nothing runs on the loop before the batch is flushed, so these leave
    // in the order they came, behind the batch's earlier ones.
    for (int i = 0; i < copies; i++) leaving.push_back({f.get(), d});
    return;
  }
  auto data = std::make_shared<std::vector<uint8_t>>(d.begin(), d.end());
  for (int i = 0; i < copies; i++) {
    auto timer = std::make_shared<asio::steady_timer>(ex, delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, isUp, f, data](error_code ec) {
      if (ec) return;
      const std::span<const uint8_t> one(*data);
      self->send(isUp, *f, std::span(&one, 1));
    });
  }
}

void Relay::state::flush(bool isUp, std::vector<outgoing>& leaving) {
  std::vector<std::span<const uint8_t>> run;
  for (size_t i = 0; i < leaving.size();) {
    flow* f = leaving[i].f;
    run.clear();
    for (; i < leaving.size() && leaving[i].f == f; i++) run.push_back(leaving[i].d);
    send(isUp, *f, run);
  }
  leaving.clear();
}

void Relay::state::send(bool isUp, flow& f, std::span<const std::span<const uint8_t>> run) {
  if (closed.load()) return;
  const int fd = isUp ? f.back.native_handle() : f.front->sock.native_handle();
  const void* name = isUp ? nullptr : f.client.data();
  const size_t nameLen = isUp ? 0 : f.client.size();
  // Each datagram leaves on its own, several to a call: handed on as one
  // segmented run, they reached the carriers' sockets whole, and the client
  // carrier's hops and path size search then went wrong in the hop tests.
  bool gso = false;
  uint64_t forwarded = 0;
  for (size_t done = 0; done < run.size();) {
    auto r = outbound::sendMany(fd, run.subspan(done), name, nameLen, {}, gso);
    forwarded += r.n;
    done += r.n;
    // A datagram refused (a full socket buffer, an ICMP report on the
    // upstream socket) is lost, as on a real path; the rest still go.
    if (r.err != 0) done++;
  }
  (isUp ? up : down).forwarded += forwarded;
}

void Relay::state::closeAll() {
  error_code ec;
  std::lock_guard lock(mu);
  for (auto& p : ports) p->sock.close(ec);
  for (auto& [_, f] : flows) f->back.close(ec);
}

asio::awaitable<void> Relay::state::readLoop(std::shared_ptr<state> s, std::shared_ptr<port> p,
                                            std::shared_ptr<flow> f) {
  const bool isUp = f == nullptr;
  udp::socket& sock = isUp ? p->sock : f->back;
  std::array<outbound::recvSlot, outbound::recvBatchMax> slots;
  alignas(cmsghdr) std::array<std::array<uint8_t, 64>, outbound::recvBatchMax> control;
  std::vector<outgoing> leaving;
  // The last client's flow: a port mostly hears one client after another.
  std::shared_ptr<flow> last;
  for (int inARow = 0;;) {
    // Read while the socket has datagrams; wait only once it has none (its
    // readiness is reported on arrival, not while some remain).
    auto area = outbound::coalescedArea(slots.size());
    for (size_t i = 0; i < slots.size(); i++) {
      slots[i].buf = area.subspan(i * outbound::coalescedSlot, outbound::coalescedSlot);
      slots[i].control = control[i];
    }
    const size_t k = outbound::recvBatch(sock.native_handle(), slots);
    if (s->closed.load()) co_return;
    if (k == 0) {
      const int e = slots[0].got.err;
      if (e == EBADF) co_return;
      // A server port that is not listening answers with ICMP errors, which
      // arrive at the upstream socket; the path itself stays.
      if (e != EAGAIN) continue;
      inARow = 0;
      error_code ec;
      co_await sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    Impairment imp;
    {
      std::lock_guard lock(s->mu);
      imp = isUp ? s->upImp : s->downImp;
    }
    for (size_t i = 0; i < k; i++) {
      const outbound::received& r = slots[i].got;
      std::shared_ptr<flow> to = f;
      if (isUp) {
        if (!last || last->client != r.from) last = s->flowFor(p, r.from);
        if (!last) continue;
        to = last;
      }
      outbound::forEachCoalesced(r, slots[i].buf, [&](std::span<const uint8_t> d, size_t) {
        s->relay(isUp, to, d, imp, leaving);
        return true;
      });
    }
    s->flush(isUp, leaving);
    if (++inARow == readsInARow) {
      inARow = 0;
      co_await asio::post(s->ex, asio::use_awaitable);
      if (s->closed.load()) co_return;
    }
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
