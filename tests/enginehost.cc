// A test-only host for the client engine: builds it on a data directory,
// runs it, and takes one command a line on standard input, answering each
// with one JSON line on standard output:
//
//   change <engine.json document on one line>   replace the configuration
//   connect | disconnect                         switch the tunnel
//   state                                        the configuration's source and the device key
//   nodes                                        the configured node ids
//   probe                                        the actor answers
//   stop                                         end Run and exit
//
// The first line written is {"ready":true} once the actor serves. Usage:
// vrx-enginehost <data dir> [level]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "engine/internal/config/document.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/jsonx/jsonx.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vrx-enginehost <data dir> [level]\n");
    return 2;
  }
  startup::Prepare();
  rt::Loops loops(2, 2);
  engine::Options o;
  o.Dir = argv[1];
  o.Level = argc > 2 ? std::atoi(argv[2]) : 0;
  o.Blocking = &loops.Blocking();
  o.Version = "test";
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
    } else if (cmd == "state") {
      auto v = e->View();
      say("{\"serving\":" + std::string(e->Serving() ? "true" : "false") + ",\"source\":" + jsonx::QuoteJSON(v.source) +
          ",\"readOnly\":" + (v.readOnly ? "true" : "false") + ",\"connected\":" +
          (e->Config().Desired.Connected ? "true" : "false") + ",\"deviceKeyOK\":" + (v.keyOK ? "true" : "false") +
          ",\"deviceKeyProblem\":" + jsonx::QuoteJSON(v.keyProblem) + "}");
    } else if (cmd == "nodes") {
      std::string out = "{\"nodes\":[";
      auto cfg = e->Config();
      for (size_t i = 0; i < cfg.Nodes.size(); i++) out += (i ? "," : "") + jsonx::QuoteJSON(cfg.Nodes[i].ID);
      say(out + "]}");
    } else if (cmd == "stop") {
      break;
    } else {
      say("{\"ok\":false,\"error\":" + jsonx::QuoteJSON("unknown command " + cmd) + "}");
    }
  }
  cancel();
  auto r = run.get();
  say(answer(r));
  loops.Stop();
  return r ? 0 : 1;
}
