// The capture's TCP path as a program, for bench/run-capture.sh: it opens a
// TUN device in the namespace it runs in and captures every TCP flow routed
// there, relaying each directly to the same port of one upstream host (the
// dispatcher answers "direct" at once). Everything runs on one loop, the
// calling thread. It stops on SIGINT or SIGTERM and prints its CPU seconds.
//
//   bench_capturepath --upstream 10.77.0.2 [--name vrx0] [--mtu 9000]
//                     [--addr 198.18.0.1/30] [--offload] [--loss 0.01]
//
// --loss drops that share of the packets in each direction between the
// device and the stack, at random: an impaired link in front of the stack.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "engine/internal/capture/capture.h"
#include "engine/internal/netconn/tcp.h"

namespace {

namespace asio = boost::asio;
using namespace vrx;

class noNames final : public capture::Names {
 public:
  std::optional<dns::FakeAddrs> FakeOf(std::string_view) override { return std::nullopt; }
  dns::LookupResult Lookup(const asio::ip::address&) override { return {}; }
  void Touch(const asio::ip::address&) override {}
};

class noResolver final : public capture::Resolver {
 public:
  bool Query(std::span<const uint8_t>, bool, Respond) override { return false; }
};

// Drops packets at random on their way between the device and the stack.
class lossyDevice final : public tun::Device {
 public:
  lossyDevice(std::shared_ptr<tun::Device> d, double loss) : d_(std::move(d)), loss_(loss) {}
  asio::awaitable<Error> Close() override { return d_->Close(); }
  int MTU() const override { return d_->MTU(); }
  asio::awaitable<Error> Read(PacketFn fn) override {
    auto pass = [this, &fn](std::span<const uint8_t> b, bool checked) {
      if (!drop()) fn(b, checked);
    };
    co_return co_await d_->Read(pass);
  }
  Error Write(std::span<const uint8_t> p) override { return drop() ? Error{} : d_->Write(p); }
  bool Offload() const override { return d_->Offload(); }
  Error WriteSegments(std::span<uint8_t> p, uint16_t segment) override {
    return drop() ? Error{} : d_->WriteSegments(p, segment);
  }

 private:
  // Called on the loop only.
  bool drop() { return loss_ > 0 && coin_(rng_) < loss_; }
  std::shared_ptr<tun::Device> d_;
  double loss_;
  std::mt19937_64 rng_{12345};
  std::uniform_real_distribution<double> coin_{0.0, 1.0};
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_capturepath --upstream HOST [--name NAME] [--mtu N] [--addr PREFIX] [--offload] "
               "[--loss SHARE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string upstream, name = "vrx0", addr = "198.18.0.1/30";
  int mtu = 9000;
  bool offload = false;
  double loss = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--upstream")
      upstream = next();
    else if (a == "--name")
      name = next();
    else if (a == "--mtu")
      mtu = std::atoi(next().c_str());
    else if (a == "--addr")
      addr = next();
    else if (a == "--offload")
      offload = true;
    else if (a == "--loss")
      loss = std::atof(next().c_str());
    else
      return usage();
  }
  if (upstream.empty()) return usage();
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  tun::Options to;
  to.Name = name;
  to.MTU = mtu;
  auto prefix = tun::ParsePrefix(addr);
  if (!prefix) {
    std::fprintf(stderr, "bench_capturepath: %s\n", prefix.error().Message().c_str());
    return 2;
  }
  to.Addr4 = *prefix;
  to.Offload = offload;
  auto a = tun::Open(to, io.get_executor(), std::make_shared<tun::RecordingDNS>());
  if (!a) {
    std::fprintf(stderr, "bench_capturepath: %s\n", a.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<tun::Adapter> adapter = std::move(*a);

  capture::Options o;
  o.Device = loss > 0 ? std::make_shared<lossyDevice>(adapter, loss) : std::shared_ptr<tun::Device>(adapter);
  o.Addr4 = to.Addr4;
  o.Names = std::make_shared<noNames>();
  o.Resolver = std::make_shared<noResolver>();
  o.Budget = bufpool::NewBudget(64 << 20);
  o.Dispatch = [upstream](Context ctx, flow::Meta m, inbound::LookupPtr)
      -> asio::awaitable<std::pair<inbound::Upstream, Error>> {
    auto c = co_await netconn::DialTCP(ctx, upstream + ":" + std::to_string(m.Dest.Port));
    if (!c) co_return std::pair{inbound::Upstream{}, c.error()};
    inbound::Upstream up;
    up.Conn = *c;
    co_return std::pair{up, Error{}};
  };
  o.Associate = [](Context, flow::Meta, inbound::LookupPtr, inbound::ReplierPtr)
      -> asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> {
    co_return std::pair{inbound::DatagramsPtr{}, inbound::ErrBlocked};
  };
  auto cap = capture::Capture::New(std::move(o));
  if (!cap) {
    std::fprintf(stderr, "bench_capturepath: %s\n", cap.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([cancel = cancel](const boost::system::error_code&, int) { cancel(); });
  Error runErr;
  asio::co_spawn(io, (*cap)->Run(ctx), [&](std::exception_ptr, Error e) {
    runErr = e;
    stop.cancel();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  auto s = (*cap)->Stats();
  std::printf("cpu %.3f connections %lld ringfull %llu toolarge %llu\n", cpuSeconds(), (long long)s.Connections,
              (unsigned long long)s.RingFull, (unsigned long long)s.TooLarge);
  if (runErr) {
    std::fprintf(stderr, "bench_capturepath: %s\n", runErr.Message().c_str());
    return 1;
  }
  return 0;
}
