// The control API's methods over the engine: the handler the control
// server hands every request it does not answer itself, the hook it calls
// on each subscription, and the publisher of status and stats events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/control/server.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"

namespace vrx::enginecmd {

namespace asio = boost::asio;

struct MethodOptions {
  std::string Version;
  int Protocol = 1;
  std::function<std::string()> Pipe;  // the control server's socket
  std::function<Error()> Control;     // the control server's publication problem
  std::function<Error()> Retry;       // asks the supervisor to retry; absent when standalone
  std::shared_ptr<logx::Logger> Log;
};

struct Methods {
  using EventsFunc = std::function<boost::asio::awaitable<void>(rt::Context, control::Publisher&)>;
  std::shared_ptr<control::Handler> Handler;
  std::function<void(std::string_view)> OnSubscribe;
  // Publishes events until its context ends; absent: none are published.
  EventsFunc Events;
};

// The program's one table of methods.
Methods NewMethods(std::shared_ptr<engine::Engine> e, MethodOptions o);

}  // namespace vrx::enginecmd
