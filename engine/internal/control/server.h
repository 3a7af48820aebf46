// The engine's control server: the control API on a local stream socket.
// It serves up to maxClients clients, learns who each one is, runs every
// request as a task of its own through the method handler, and writes
// answers and events back. No client can make it hold unbounded memory or
// stall another: reading pauses while a client's answers go unread, a client
// whose unread answers would pass maxQueuedBytes is cut, and at most one
// event per topic waits for each client (the newest).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/envelope.h"
#include "engine/api/pipe.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"

namespace vrx::control {

namespace asio = boost::asio;

inline const Error ErrPublish = errs::New("control: the pipe name was not published");
inline const Error errPanicked = errs::New("control: the handler panicked");
inline const Error ErrPipeDir = errs::New("control: the socket folder cannot be trusted");
inline const Error ErrPipeInUse = errs::New("control: the socket's path is taken");

inline constexpr size_t maxClients = 16;
inline constexpr size_t maxInflight = 32;
inline constexpr size_t maxQueued = 64;
inline constexpr size_t pauseQueuedBytes = 4194304;
inline constexpr size_t maxQueuedBytes = 16777216;
inline constexpr size_t maxText = 256;

inline constexpr std::array<std::string_view, 2> topicNames{"status", "stats"};
inline constexpr size_t topics = topicNames.size();

// Who a client is. Root's processes outside any login session (services)
// count as the system; root's others as elevated.
struct Caller {
  uint32_t PID = 0;
  bool Elevated = false;
  bool System = false;
  bool Privileged() const { return Elevated || System; }
};

// Answers the methods the server does not serve itself. The result is JSON
// text (empty: {}); an error that is or wraps an api::Error is sent as its
// code and message, any other as "INTERNAL". Handlers run concurrently, also
// for one client, and may take long: they wait without holding a loop.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<Result<std::string>> Handle(Context ctx, Caller caller, std::string method,
                                                      std::string params) = 0;
};

// What the event publisher needs of the server.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // data is the event's JSON text.
  virtual void Publish(std::string_view topic, std::string_view data) = 0;
  virtual int Subscribers(std::string_view topic) = 0;
};

// The server's time limits; tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration FrameTimeout = std::chrono::seconds(5);  // first byte of a frame to its last
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(5);  // one frame
  std::chrono::steady_clock::duration ShutdownFlush = std::chrono::seconds(1);
  std::chrono::steady_clock::duration AcceptBackoff = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration AcceptBackoffMax = std::chrono::seconds(5);
};

struct Options {
  std::string Pipe;      // the socket path; empty: a new random one in Dir
  bool Publish = false;  // publish the socket in Store (only a random one)
  control::Handler* Handler = nullptr;
  std::function<void(std::string_view)> OnSubscribe;  // called per subscribed topic
  logx::Logger* Log = nullptr;
  std::string Dir = std::string(api::RuntimeDir);
  std::string Store = std::string(api::StoreDir);
  control::Timing Timing;
};

class Server final : public Publisher {
 public:
  explicit Server(Options o);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, publishes when asked, and serves on the calling loop until ctx
  // ends; then answers what is still being handled with "SHUTTING_DOWN",
  // flushes each client for at most ShutdownFlush and removes its socket.
  // No error after a normal stop.
  asio::awaitable<Result<void>> Run(Context ctx);

  // The socket being served; empty before Run listens.
  std::string Pipe() const;
  // The error of publishing it; none when published or not asked.
  Error Published() const;

  void Publish(std::string_view topic, std::string_view data) override;
  int Subscribers(std::string_view topic) override;

 private:
  struct conn;
  using connPtr = std::shared_ptr<conn>;
  using framePtr = std::shared_ptr<const std::string>;

  asio::awaitable<void> acceptLoop(Context ctx, void* acceptor);
  void admit(Context ctx, int fd, asio::any_io_executor ex);
  asio::awaitable<void> runConn(connPtr c);
  asio::awaitable<void> readLoop(conn* c);
  asio::awaitable<bool> waitRoom(conn* c);
  bool dispatch(conn* c, std::string body);
  asio::awaitable<void> handle(conn* c, uint64_t num, api::Request req);
  asio::awaitable<void> subscription(conn* c, uint64_t num, const api::Request& req, bool subscribe);
  std::string response(uint64_t id, std::string_view method, Result<std::string> r);
  std::string errorFrame(uint64_t id, std::string_view code, std::string_view message);
  void respond(conn* c, uint64_t num, std::string frame);
  bool answer(conn* c, uint64_t id, const api::Error& e);
  void overflow(conn* c);
  // Bytes of frame written at once into c's socket; the rest of a partial
  // write is queued first. Under c's mutex.
  size_t sendNow(conn* c, const std::string& frame);
  asio::awaitable<void> writeLoop(conn* c);
  asio::awaitable<framePtr> next(conn* c);
  void closeConn(conn* c);
  void shutdownConn(conn* c, rt::TimePoint flushBy);

  Options o_;
  logx::Logger& log_;
  safe::Group group_{"control"};
  mutable std::mutex mu_;  // before any client's
  std::string pipe_;
  Error pubErr_;
  bool closing_ = false;
  std::set<connPtr> conns_;
};

// The caller behind a connected socket (platform).
Caller lookupCaller(int fd, logx::Logger& log);

}  // namespace vrx::control
