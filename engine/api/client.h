// The caller's end of one connection to the engine's control socket. Any
// number of calls may wait at once; each answer finds its call by id.
// Events are merged while the consumer is slow: only the newest of each
// name waits, and at most maxTopics names.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/api/envelope.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::api {

inline const vrx::Error ErrClosed = errs::New("api: connection closed");

inline constexpr auto clientWriteTimeout = std::chrono::seconds(5);
// The most distinct event names waiting at once.
inline constexpr size_t maxTopics = 16;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes over a connected stream and starts reading it on ex.
  static std::shared_ptr<Client> newClient(netconn::ConnPtr conn, boost::asio::any_io_executor ex,
                                           std::string image = "");
  ~Client();

  // One request and its answer: the result's JSON text (empty when the
  // answer had none). params, when given, is JSON text sent as it stands.
  // An answer with an error gives that error (an api::Error through
  // CallError); the context's end gives its error; a failed client gives
  // its own, which matches ErrClosed.
  boost::asio::awaitable<Result<std::string>> Call(Context ctx, std::string method,
                                                   std::optional<std::string> params = std::nullopt);
  // As Call, with params encoded from a record.
  template <class P>
  boost::asio::awaitable<Result<std::string>> CallWith(Context ctx, std::string method, const P& params) {
    auto text = Encode(params);
    if (!text) return failedCall(errs::Errorf("api: encode %s params: %w", method, text.error()));
    return Call(std::move(ctx), std::move(method), std::move(*text));
  }

  // The next event, merged; none once the client has failed or closed.
  boost::asio::awaitable<std::optional<Event>> NextEvent();

  // The server program Dial verified; empty when the caller named the
  // socket.
  const std::string& ServerImage() const { return image_; }

  // Fails the client with ErrClosed (unless it failed already) and waits for
  // its reader. Always succeeds.
  boost::asio::awaitable<void> Close();
  // The error the client failed with; none while it is usable.
  vrx::Error Err() const;

 private:
  struct pending {
    rt::Latch Done;
    Response Resp;
  };

  Client(netconn::ConnPtr conn, std::string image) : conn_(std::move(conn)), image_(std::move(image)) {}
  static boost::asio::awaitable<Result<std::string>> failedCall(vrx::Error err);
  boost::asio::awaitable<Result<void>> write(Context ctx, const Request& req);
  boost::asio::awaitable<void> readLoop();
  void deliver(Response r);
  void queueEvent(Event e);
  void fail(vrx::Error err);

  netconn::ConnPtr conn_;
  const std::string image_;
  safe::Group group_{"api client"};
  rt::Signal wake_;
  rt::Latch done_;
  rt::Chan<bool> wmu_{1};  // holds a token while no one writes

  mutable std::mutex mu_;  // guards the rest
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<pending>> calls_;
  std::map<std::string, Event> queued_;
  std::deque<std::string> order_;
  vrx::Error err_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace vrx::api
