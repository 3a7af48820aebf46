// A test-only host for the client engine: builds it on a data directory with
// its node connections, selector and dispatcher, runs it, and takes one
// command a line on standard input, answering each with one JSON line on
// standard output:
//
//   change <engine.json document on one line>   replace the configuration
//   connect | disconnect                         switch the tunnel
//   state                                        the configuration's source and the device key
//   nodes                                        the configured nodes, their connections' states and health
//   probe                                        the actor answers
//   probenode <link> [seconds]                   the engine's probe of a node link, per port
//   proxy                                        the local proxy's bound address
//   dnscheck <name>                              the engine's resolver asked for the name's A records
//   advance <seconds>                            moves the engine's clock forward
//   stop                                         end Run and exit
//
// The first line written is {"ready":true} once the actor serves. Usage:
// vrx-enginehost <data dir> [level] [--proxy=<host:port>] [--capture]
//
// With --capture the engine runs its capture as vrx-engine does, with the
// programs behind its flows found in the host's network namespace.
//
// The engine's clock is the real one plus an offset that advance adds to:
// timers keep running in real time, so the node connections work as they
// would, while the actor's once-a-second tick sees the moved clock (key
// retries and the last-known-good copy come due without waiting for them).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "engine/internal/config/document.h"
#include "engine/internal/dns/msg.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/parts.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/link/link.h"
#include "engine/internal/procinfo/procinfo.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/startup/startup.h"

namespace {

using namespace vrx;
namespace asio = boost::asio;

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

std::string answer(const Result<void>& r) {
  if (r) return "{\"ok\":true}";
  return "{\"ok\":false,\"error\":" + jsonx::QuoteJSON(r.error().Message()) + "}";
}

// The real clock, moved forward by advance.
class skewClock final : public rt::Clock {
 public:
  rt::TimePoint Now() const override { return rt::RealClock().Now() + rt::Duration(skew_.load()); }
  rt::WallTime Wall() const override { return rt::RealClock().Wall(); }
  rt::Duration Boot() const override { return rt::RealClock().Boot(); }
  asio::awaitable<void> Sleep(rt::Duration d) override { return rt::RealClock().Sleep(d); }
  std::shared_ptr<rt::TimerHandle> AfterFunc(rt::Duration d, std::function<void()> fn) override {
    return rt::RealClock().AfterFunc(d, std::move(fn));
  }
  void advance(rt::Duration d) { skew_ += d.count(); }

 private:
  std::atomic<int64_t> skew_{0};
};

std::string probeAnswer(const Result<client::ProbeResult>& r) {
  if (!r) return answer(r.error());
  std::string out = "{\"ok\":true,\"ports\":[";
  for (size_t i = 0; i < r->Ports.size(); i++) {
    const auto& p = r->Ports[i];
    out += std::string(i ? "," : "") + "{\"kind\":" + std::to_string(p.Kind) + ",\"port\":" + std::to_string(p.Port) +
           ",\"code\":" + jsonx::QuoteJSON(p.Code) + ",\"message\":" + jsonx::QuoteJSON(p.Message) + "}";
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string proxyAddr;
  bool capture = false;
  std::erase_if(args, [&](const std::string& a) {
    if (a == "--capture") return capture = true;
    if (!a.starts_with("--proxy=")) return false;
    proxyAddr = a.substr(8);
    return true;
  });
  if (args.empty()) {
    std::fprintf(stderr, "usage: vrx-enginehost <data dir> [level] [--proxy=<host:port>] [--capture]\n");
    return 2;
  }
  startup::Prepare();
  rt::Loops loops(2, 2);
  skewClock clock;

  // The proxy is made once the dispatcher exists; the loop guard asks it
  // for its address from the start.
  std::shared_ptr<inbound::Server> proxy;
  std::mutex proxyMu;
  engine::partsOptions po;
  po.Loops = &loops;
  po.Bound = [&]() -> std::optional<asio::ip::tcp::endpoint> {
    std::lock_guard lock(proxyMu);
    return proxy ? proxy->Listening().Bound : std::nullopt;
  };
  std::unique_ptr<procinfo::Resolver> programs;
  if (capture) {
    engine::markSockets();
    auto r = procinfo::Resolver::New(rt::Background(), procinfo::Options{loops.Blocking().get_executor()});
    if (r) programs = std::move(*r);
    engine::withCapture(po, programs.get());
  }
  auto parts = std::make_shared<engine::nodeParts>(std::move(po));

  engine::Options o;
  o.Dir = args[0];
  o.Level = args.size() > 1 ? std::atoi(args[1].c_str()) : 0;
  o.Blocking = &loops.Blocking();
  o.Version = "test";
  o.Clock = &clock;
  o.Log = std::make_shared<logx::StderrLogger>(logx::Level::Info);
  o.Components = parts;
  auto made = engine::Engine::New(o);
  if (!made) {
    say(answer(made.error()));
    return 1;
  }
  auto e = *made;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto ex = loops.At(0).get_executor();
  auto callers = loops.At(1).get_executor();
  auto run = asio::co_spawn(ex, e->Run(ctx), asio::use_future);
  while (!e->Serving()) {
    if (run.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
      say(answer(run.get()));
      return 1;
    }
  }
  std::future<void> proxyRun;
  if (!proxyAddr.empty()) {
    inbound::Options io;
    io.Addr = proxyAddr;
    io.Dispatch = parts->dispatcher().func();
    io.Associate = parts->router().func();
    io.Log = o.Log.get();
    {
      std::lock_guard lock(proxyMu);
      proxy = std::make_shared<inbound::Server>(std::move(io));
    }
    proxyRun = asio::co_spawn(loops.At(1), proxy->Run(ctx), asio::use_future);
    while (!proxy->Listening().Bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  say("{\"ready\":true}");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "change") {
      auto doc = config::decode(arg);
      if (!doc) {
        say(answer(doc.error()));
        continue;
      }
      auto fn = [next = *doc](config::Engine& c) -> Result<void> {
        c = next;
        return {};
      };
      say(answer(rt::testing::RunOn(callers, e->Change(rt::Background(), fn))));
    } else if (cmd == "connect") {
      say(answer(rt::testing::RunOn(callers, e->Connect(rt::Background()))));
    } else if (cmd == "disconnect") {
      say(answer(rt::testing::RunOn(callers, e->Disconnect(rt::Background()))));
    } else if (cmd == "probe") {
      say(answer(rt::testing::RunOn(callers, e->Probe(rt::Background()))));
    } else if (cmd == "probenode") {
      auto space = arg.find(' ');
      auto l = link::Parse(arg.substr(0, space));
      if (!l) {
        say(answer(l.error()));
        continue;
      }
      auto [pctx, pcancel] = space == std::string::npos
                                 ? rt::WithCancel(rt::Background())
                                 : rt::WithTimeout(rt::Background(), std::chrono::seconds(std::atoll(arg.c_str() + space)));
      say(probeAnswer(rt::testing::RunOn(callers, e->ProbeNode(pctx, *l))));
      pcancel();
    } else if (cmd == "state") {
      auto v = e->View();
      std::string pub = v.devicePublic ? engine::hexOf(v.devicePublic->data(), v.devicePublic->size()) : "";
      say("{\"serving\":" + std::string(e->Serving() ? "true" : "false") + ",\"source\":" + jsonx::QuoteJSON(v.source) +
          ",\"readOnly\":" + (v.readOnly ? "true" : "false") + ",\"connected\":" +
          (e->Config().Desired.Connected ? "true" : "false") + ",\"deviceKeyOK\":" + (v.keyOK ? "true" : "false") +
          ",\"deviceKeyProblem\":" + jsonx::QuoteJSON(v.keyProblem) + ",\"devicePublic\":" + jsonx::QuoteJSON(pub) +
          "}");
    } else if (cmd == "nodes") {
      std::string out = "{\"nodes\":[";
      auto cfg = e->Config();
      auto now = parts->connections().current();
      for (size_t i = 0; i < cfg.Nodes.size(); i++) {
        std::string state;
        bool healthy = false;
        for (const auto& c : now.conns)
          if (c.id == cfg.Nodes[i].ID) state = c.node->Status().State, healthy = c.node->Health().first;
        for (const auto& h : now.held)
          if (h->id == cfg.Nodes[i].ID) state = "held";
        out += std::string(i ? "," : "") + "{\"id\":" + jsonx::QuoteJSON(cfg.Nodes[i].ID) +
               ",\"state\":" + jsonx::QuoteJSON(state) + ",\"healthy\":" + (healthy ? "true" : "false") + "}";
      }
      say(out + "]}");
    } else if (cmd == "proxy") {
      auto b = proxy ? proxy->Listening().Bound : std::nullopt;
      say("{\"proxy\":" + jsonx::QuoteJSON(b ? b->address().to_string() + ":" + std::to_string(b->port()) : "") + "}");
    } else if (cmd == "dnscheck") {
      auto r = rt::testing::RunOn(callers, e->DNSCheck(rt::Background(), arg, dns::TypeA));
      if (!r) {
        say(answer(r.error()));
        continue;
      }
      std::string addrs;
      for (const auto& a : r->Addrs) addrs += (addrs.empty() ? "" : ",") + jsonx::QuoteJSON(a.to_string());
      say("{\"ok\":true,\"answer\":" + jsonx::QuoteJSON(dns::OutcomeText(r->Answer)) +
          ",\"server\":" + jsonx::QuoteJSON(r->Server) + ",\"addrs\":[" + addrs + "],\"err\":" +
          jsonx::QuoteJSON(r->Err) + "}");
    } else if (cmd == "advance") {
      clock.advance(std::chrono::seconds(std::atoll(arg.c_str())));
      say(answer(Result<void>{}));
    } else if (cmd == "stop") {
      break;
    } else {
      say("{\"ok\":false,\"error\":" + jsonx::QuoteJSON("unknown command " + cmd) + "}");
    }
  }
  cancel();
  if (proxyRun.valid()) proxyRun.wait();
  auto r = run.get();
  say(answer(r));
  programs.reset();
  loops.Stop();
  return r ? 0 : 1;
}
