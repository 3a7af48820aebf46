// Test-only: a node's UDP intake on loopback ports with a device registry
// that answers at once, and the client's dial to it.
#pragma once

#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/node/udpintake.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::node::udptestnode {

namespace ip = asio::ip;

inline secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

// The device registry, answering at once.
struct Registry final : handshake::Admission {
  std::mutex mu;
  std::map<handshake::PublicKey, handshake::DeviceRecord> devices;
  Error deviceErr, enrollErr, attachErr;
  // The carrier number of the next attachment, and how far it moves on
  // after each (0: every carrier gets the same).
  uint64_t carrier = 3, carrierStep = 0;
  asio::awaitable<Result<handshake::Attachment>> Attach(Context, handshake::PublicKey, handshake::Hello) override {
    std::lock_guard lock(mu);
    if (attachErr) co_return attachErr;
    uint64_t num = carrier;
    carrier += carrierStep;
    co_return handshake::Attachment{handshake::SessionID{7}, true, false, num};
  }
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context, handshake::PublicKey k) override {
    std::lock_guard lock(mu);
    if (deviceErr) co_return deviceErr;
    auto it = devices.find(k);
    co_return it == devices.end() ? handshake::DeviceRecord{} : it->second;
  }
  asio::awaitable<Result<handshake::ReplayFilterPtr>> Enroll(Context, handshake::PublicKey k, std::string) override {
    std::lock_guard lock(mu);
    if (enrollErr) co_return enrollErr;
    auto f = handshake::NewReplayFilter();
    devices[k] = handshake::DeviceRecord{handshake::DeviceEnrolled, f};
    co_return f;
  }
};

// Counts what the intake sends.
struct countingPorts final : udpPortSet {
  std::shared_ptr<udpPortSet> inner;
  std::atomic<int> replies{0};
  Result<std::shared_ptr<carrier::NodeUDPConn>> NewCarrier(const carrier::NodeCarrierParams& p) override {
    return inner->NewCarrier(p);
  }
  void ReleaseID(uint32_t id, rt::WallTime now) override { inner->ReleaseID(id, now); }
  Result<void> Reply(const carrier::Packet& p, std::span<const uint8_t> d) override {
    replies++;
    return inner->Reply(p, d);
  }
  std::pair<uint32_t, bool> ReserveID(rt::WallTime now) override { return inner->ReserveID(now); }
};

struct Node {
  rt::Loops loops{2, 1};
  // Loops of their own that the ports are read on, one port to each in turn;
  // none: every port on loop 0.
  std::unique_ptr<rt::Loops> portLoops;
  std::atomic<size_t> nextPortLoop{0};
  handshake::KeyPair key = *handshake::KeyPairFrom(keyOf(0x22));
  secret::Key linkSecret = keyOf(0x33);
  std::shared_ptr<const carrier::UDPKeys> keys = std::make_shared<const carrier::UDPKeys>(
      carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(key.Public)).value());
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  handshake::Responder resp;
  std::unique_ptr<admission> adm;
  std::shared_ptr<carrier::PortSet> ps;
  std::shared_ptr<countingPorts> ports = std::make_shared<countingPorts>();
  std::shared_ptr<udpHost> host;
  std::mutex mu;
  std::vector<std::shared_ptr<carrier::NodeUDPConn>> attached;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  rt::CancelFunc cancel;
  std::future<void> running;
  uint16_t port = 0;

  std::vector<uint16_t> allPorts;
  // Runs for every carrier the intake hands on; set before dialling.
  std::function<void(std::shared_ptr<carrier::NodeUDPConn>)> onAttach;

  // readLoops > 0: the ports are read on that many loops of their own, as
  // the node spreads its ports over its loops.
  explicit Node(admissionLimits lim = {}, size_t nports = 1, size_t readLoops = 0) {
    resp.Key = key;
    resp.Secrets = [this] { return std::vector<secret::Key>{linkSecret}; };
    resp.Params.Transports = "udp";
    resp.Admission = reg;
    // As the node's server does: AES-GCM where the processor has it.
    resp.HasAES = record::HasAESHardware();
    adm = std::make_unique<admission>(lim);
    carrier::PortSetConfig cfg;
    cfg.Listen = ip::make_address("127.0.0.1");
    cfg.Ports = rt::testing::FreeUDPPorts(*cfg.Listen, std::max<size_t>(nports, 1));
    port = cfg.Ports[0];
    allPorts = cfg.Ports;
    cfg.Keys = keys;
    cfg.Budget = bufpool::NewBudget(int64_t{1} << 30);
    cfg.Unrouted = [this](carrier::Packet& p) { host->unrouted(p); };
    if (readLoops > 0) {
      portLoops = std::make_unique<rt::Loops>(readLoops, 1);
      cfg.NextLoop = [this] { return portLoops->At(nextPortLoop++ % portLoops->Size()).get_executor(); };
    }
    ps = carrier::NewPortSet(cfg).value();
    ports->inner = portSetOf(ps);
    udpHostConfig hc;
    hc.Keys = keys;
    hc.Ports = ports;
    hc.Resp = &resp;
    hc.Adm = adm.get();
    hc.Now = [this] { return std::chrono::steady_clock::now() - start; };
    hc.Executor = loops.At(1).get_executor();
    hc.Attach = [this](std::shared_ptr<carrier::NodeUDPConn> c, handshake::Accepted) -> asio::awaitable<bool> {
      std::function<void(std::shared_ptr<carrier::NodeUDPConn>)> on;
      {
        std::lock_guard lock(mu);
        attached.push_back(c);
        on = onAttach;
      }
      if (on) on(c);
      co_return true;
    };
    host = newUDPHost(hc).value();
    auto [ctx, c] = rt::WithCancel(rt::Background());
    cancel = c;
    running = asio::co_spawn(loops.At(0).get_executor(), ps->Run(ctx), asio::use_future);
    for (int i = 0; i < 500 && ps->Stats().Bound == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Node() {
    adm->closeAll();
    rt::testing::RunOn(loops.At(1).get_executor(), host->Stop());
    cancel();
    running.wait();
    std::lock_guard lock(mu);
    for (auto& c : attached) (void)c->Close();
  }

  handshake::Config device(uint8_t fill = 0x11) const {
    handshake::Config c;
    c.Device = *handshake::KeyPairFrom(keyOf(fill));
    c.NodeKey = key.Public;
    c.Secret = linkSecret;
    c.Timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    c.Ciphers = record::Preferred(record::HasAESHardware());
    c.DeviceName = "laptop";
    return c;
  }
  // Through to when given (a relay), else straight to the first port; the
  // client's socket on ex when given, else on loop 0.
  Result<std::pair<std::shared_ptr<carrier::UDPConn>, handshake::Welcome>> dial(handshake::Config c,
                                                                                uint16_t to = 0,
                                                                                asio::any_io_executor ex = {}) {
    carrier::UDPTarget t;
    t.Addr = carrier::UDPAddr(ip::make_address("127.0.0.1"), to ? to : port);
    t.Keys = keys;
    t.Config = std::move(c);
    t.RetryBase = carrier::udpRetryFloor;
    if (!ex) ex = loops.At(0).get_executor();
    auto a = rt::testing::RunOn(ex, carrier::StartUDP({}, t));
    if (!a) return a.error();
    return rt::testing::RunOn(ex, (*a)->Wait({}));
  }
};

}  // namespace vrx::node::udptestnode
