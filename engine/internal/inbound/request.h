// Reading one proxy request off a connection and writing the proxy's
// answers: the I/O around the SOCKS5 and HTTP readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/inbound/credentials.h"
#include "engine/internal/inbound/httpreq.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/relay/relay.h"
#include "engine/internal/wire/addr.h"

namespace vrx::inbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration requestTimeout = 10s;
inline constexpr rt::Duration replyTimeout = 5s;
inline constexpr rt::Duration refusalLinger = 100ms;
inline constexpr size_t refusalDrain = 65536;

struct request {
  wire::Addr dst;  // empty for UDP ASSOCIATE
  bool socks = false;
  bool associate = false;
  uint16_t fixedPort = 0;
  std::optional<HTTPRequest> forward;  // a plain HTTP request to pass on
};

// One answer in both protocols.
struct outcome {
  uint8_t socks;
  int http;
};
inline constexpr outcome success{0, 200};
inline constexpr outcome blocked{2, 403};
inline constexpr outcome unavailable{1, 503};
inline constexpr outcome failed{1, 502};

// The answer for a dispatcher's error.
outcome refusal(const Error& err);
// The answer for a stream the node did not confirm.
outcome notEstablished(const Error& err);

// The accepted connection with the bytes read past its request: reads take
// those first, so a TLS greeting sent right behind CONNECT or a request body
// is not lost; everything else goes to the connection.
class bufferedConn final : public relay::WrappedConn {
 public:
  bufferedConn(netconn::ConnPtr c, std::vector<uint8_t> pending)
      : WrappedConn(std::move(c)), pending_(std::move(pending)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> ReadParts(std::span<const std::span<uint8_t>> parts) override;
  // What is left of the bytes read past the request, ahead of c instead:
  // for the same socket moved to another loop. This one is left without them.
  std::shared_ptr<bufferedConn> Over(netconn::ConnPtr c);

 private:
  // Up to buf's size of what was read past the request, if any is left.
  size_t takePending(std::span<uint8_t> buf);

  std::vector<uint8_t> pending_;
  size_t off_ = 0;
};

struct readResult {
  Result<request> req = Error();
  std::shared_ptr<bufferedConn> conn;  // set when the request was read
};

// Reads one request under requestTimeout. creds is what a client that logs
// in is checked against (missing when no login is configured); needLogin is
// false for loopback clients.
asio::awaitable<readResult> readRequest(netconn::ConnPtr conn, CredentialsPtr creds, bool needLogin,
                                        bool associateAvailable);

asio::awaitable<Result<void>> answer(netconn::ConnPtr conn, const request& req, outcome o);
// A SOCKS5 reply under replyTimeout, with the bound address when given.
asio::awaitable<Result<void>> answerSocks(netconn::ConnPtr conn, uint8_t code,
                                          std::optional<asio::ip::udp::endpoint> bound = std::nullopt);
// After a failed login: half-close, drain what the client still sends for a
// moment, close; so the client reads the refusal instead of a reset.
asio::awaitable<void> refuse(netconn::ConnPtr conn);

// Writes the forwarded request: its head in origin form, then the body read
// from conn exactly as the client framed it.
relay::SendFunc forwardSend(std::shared_ptr<const request> req, netconn::ConnPtr conn);

}  // namespace vrx::inbound
