// The DNS server answering from its cache. Without sockets: batches of 64
// queries handed to the server's entry point, each answered from the
// cache, on one loop. With --serve=<port>: the server behind the loopback
// front, forwarding to 127.0.0.1:<port>, for bench/run-dns.sh to measure
// with dnsperf beside a caching dnsmasq; it prints its port and runs until
// its standard input closes. With --hub=<port>: the same front on the
// engine's DNS hub, whose one server 127.0.0.1:<port> is reached the way
// the rules say (here: direct), through the datagram router's engine-own
// association.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/dns/server.h"
#include "engine/internal/dns/testfront.h"
#include "engine/internal/engine/dnshub.h"
#include "engine/internal/engine/router.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/loops.h"

namespace {

namespace ip = boost::asio::ip;
using namespace vrx;
using namespace vrx::dns;

// Answers every A question with one address, TTL one hour.
class instantUpstream final : public Upstream {
 public:
  asio::awaitable<Result<Bytes>> Exchange(Context, Bytes q) override {
    Query query;
    if (Error err = ParseQuery(q, query)) co_return err;
    Bytes a(q.begin(), q.begin() + query.QEnd);
    a[2] = 0x81;
    a[3] = 0x80;
    a[7] = 1;   // one answer
    a[11] = 0;  // no OPT record
    const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 1};
    a.insert(a.end(), std::begin(rr), std::end(rr));
    co_return a;
  }
};

// The direct client's exchange with one server.
class serverUpstream final : public Upstream {
 public:
  explicit serverUpstream(int port) : ep_(ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)) {}
  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes q) override {
    return outbound::ExchangeServers(std::move(ctx), std::move(q), {ep_}, false);
  }

 private:
  ip::udp::endpoint ep_;
};

std::shared_ptr<Resolver> forwardingResolver(UpstreamPtr network, asio::any_io_executor ex) {
  ResolverOptions o;
  o.Network = std::move(network);
  o.Executor = ex;
  auto r = std::make_shared<Resolver>(std::move(o));
  Config c;
  c.Default = "network";
  r->SetConfig(c);
  return r;
}

constexpr int batch = 64;
constexpr int names = 1000;

void BM_ServerCached(benchmark::State& state) {
  rt::Loops loops(1, 1);
  auto r = forwardingResolver(std::make_shared<instantUpstream>(), loops.Next());
  Server s(ServerOptions{nullptr, r, nullptr, loops.Next(), nullptr});
  std::vector<Bytes> queries(names);
  for (int i = 0; i < names; ++i) (void)NewQuery(queries[i], static_cast<uint16_t>(i), "n" + std::to_string(i) + ".bench.test", TypeA, 0);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  auto respond = [&](std::span<const uint8_t> b) {
    std::lock_guard lock(mu);
    if (!b.empty()) ++answered;
    cv.notify_one();
  };
  auto round = [&](int first) {
    {
      std::lock_guard lock(mu);
      answered = 0;
    }
    for (int i = 0; i < batch; ++i) s.Query(queries[(first + i) % names], false, respond);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered == batch; });
  };
  for (int i = 0; i < names; i += batch) round(i);  // fills the cache
  int at = 0;
  for (auto _ : state) {
    round(at);
    at = (at + batch) % names;
  }
  state.SetItemsProcessed(state.iterations() * batch);
  if (s.Stats().Cached < static_cast<uint64_t>(state.iterations()) * batch) state.SkipWithError("not answered from the cache");
  s.CloseBlocking();
  r->CloseBlocking();
}
BENCHMARK(BM_ServerCached)->UseRealTime();

void frontUntilEOF(const std::shared_ptr<Resolver>& r, rt::Loops& loops);

int serve(int port) {
  rt::Loops loops(1, 1);
  auto r = forwardingResolver(std::make_shared<serverUpstream>(port), loops.Next());
  frontUntilEOF(r, loops);
  r->CloseBlocking();
  return 0;
}

// Runs a front until standard input closes.
void frontUntilEOF(const std::shared_ptr<Resolver>& r, rt::Loops& loops) {
  auto s = std::make_unique<Server>(ServerOptions{nullptr, r, nullptr, loops.Next(), nullptr});
  auto front = std::make_unique<TestFront>(*s, loops.Next());
  std::cout << front->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  s->CloseBlocking();
  front->Close();
}

int serveHub(int port) {
  rt::Loops loops(1, 1);
  auto ex = loops.At(0).get_executor();
  logx::Logger& log = logx::Discard();
  engine::selector sel{log, std::chrono::seconds(30)};
  policy::Holder rules;
  rules.Store(std::move(*policy::Compile({}, policy::Default{"direct", ""}, nullptr)));
  engine::dispatcherOptions d;
  d.Rules = &rules;
  d.Selector = &sel;
  engine::dispatcher disp(std::move(d));
  disp.setStats(stats::Collector::New());
  engine::routerOptions ro;
  ro.Dispatcher = &disp;
  ro.Budget = std::make_shared<bufpool::Budget>(64 << 20);
  ro.Executor = ex;
  engine::router rtr(std::move(ro));
  engine::dnsHubOptions h;
  h.Rules = &rules;
  h.OwnTCP = [&disp](Context ctx, std::optional<policy::Decision> fixed, flow::Meta meta) {
    return disp.own(std::move(ctx), std::move(fixed), std::move(meta));
  };
  h.Router = &rtr;
  h.Executor = ex;
  engine::dnsHub hub(std::move(h));
  disp.useNames(hub.names());
  rtr.useNames(hub.names());
  config::Engine cfg = config::Defaults();
  config::DNSServer up;
  up.ID = "s1";
  up.Address = "127.0.0.1:" + std::to_string(port);
  up.Transport = "udp";
  up.Path = "rules";
  cfg.DNSServers = {up};
  cfg.Settings.DNSDefault = "s1";
  hub.apply(cfg, nullptr);
  frontUntilEOF(hub.resolver(), loops);
  asio::co_spawn(ex, hub.close(), asio::use_future).wait();
  asio::co_spawn(ex, rtr.close(), asio::use_future).wait();
  asio::co_spawn(ex, disp.close(), asio::use_future).wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--serve=", 0) == 0) return serve(std::stoi(a.substr(8)));
    if (a.rfind("--hub=", 0) == 0) return serveHub(std::stoi(a.substr(6)));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
