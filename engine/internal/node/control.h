// The node's side of the control socket: the dispatch of requests to the
// registry and the socket server (control_linux.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/value.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/node/controlproto.h"
#include "engine/internal/node/errors.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"

namespace vrx::node {

class registry;

// Runs one method against the registry.
boost::asio::awaitable<Result<boost::json::value>> dispatchControl(Context ctx, registry& reg, controlRequest req);

// The node's side of the socket.
class controlServer {
 public:
  controlServer(std::string path, logx::Logger& log);
  ~controlServer();

  // Opens the socket (one attempt now, then every 10 s) and serves it on the
  // task "node control" until the server is closed or ctx ends.
  void start(Context ctx, registry& reg, safe::Group& group, boost::asio::any_io_executor ex);
  // Closes the listener (its file goes) and keeps none from now on.
  void close();
  const std::string& path() const { return path_; }

 private:
  struct listener;
  bool keep(std::shared_ptr<listener> ln);
  std::pair<std::shared_ptr<listener>, bool> current();
  void openControl(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> serveControl(Context ctx, registry* reg, safe::Group* group);
  boost::asio::awaitable<void> acceptControl(Context ctx, std::shared_ptr<listener> ln, registry* reg,
                                             safe::Group* group);

  const std::string path_;
  logx::Logger& log_;
  std::atomic<size_t> slots_{0};
  std::mutex mu_;
  std::shared_ptr<listener> ln_;
  bool closed_ = false;
  logThrottle openLog_, acceptLog_;
};

// Exposed for tests: makes the directory (0700) or checks an existing one
// is the node user's own and closed to others, clears a stale socket, and
// listens.
Result<localsock::Listener> listenControl(const std::string& path, bool removeStale);

// One connection's exchange, ended by the limit at the latest (the
// server's is controlExchange).
boost::asio::awaitable<void> handleControl(boost::asio::local::stream_protocol::socket conn, registry* reg,
                                           logx::Logger* log, std::chrono::steady_clock::duration limit);

}  // namespace vrx::node
