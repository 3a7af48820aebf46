// Plain stream connections on one event loop: TCP, and Unix stream sockets
// (which carry no IP addresses: theirs read as empty).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "engine/internal/netconn/loopconn.h"
#include "engine/internal/rt/context.h"

namespace vrx::netconn {

inline const Error ErrAddress = errs::New("netconn: address must be an IP address and a port");

// Parses "1.2.3.4:443" or "[2001:db8::1]:443".
Result<Addr> ParseAddr(std::string_view text);

class StreamConn final : public LoopConn {
 public:
  // Takes over a connected socket; its deadlines are measured on clock.
  static std::shared_ptr<StreamConn> New(asio::ip::tcp::socket sock, rt::Clock& clock = rt::RealClock());
  static std::shared_ptr<StreamConn> NewLocal(asio::local::stream_protocol::socket sock,
                                              rt::Clock& clock = rt::RealClock());
  // Connects fd, a new non-blocking TCP socket that this takes over, to
  // remote from the caller's loop, and makes it the connection as it is.
  // A failed connect reads "connect: <reason>"; the attempt ends with the
  // context's error when ctx ends first.
  static asio::awaitable<Result<std::shared_ptr<StreamConn>>> Connect(Context ctx, int fd, Addr remote,
                                                                      rt::Clock& clock = rt::RealClock());

  Result<void> CloseWrite() override;
  Result<void> SetLinger(int seconds) override;
  // Any thread: a socket option set on the loop, behind what was asked
  // before it. Failures are not reported: callers use it only for options
  // that are a preference.
  Result<void> SetRawOption(int level, int name, std::vector<uint8_t> value);
  // On the connection's loop, while none of its operations is under way:
  // the same socket as a new connection on ex's loop, whose reads and writes
  // then run there. This one reads as closed from then on; deadlines do not
  // carry over. ErrClosed when it was closed before.
  Result<std::shared_ptr<StreamConn>> MoveTo(asio::any_io_executor ex);

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 private:
  StreamConn(asio::generic::stream_protocol::socket sock, Addr local, Addr remote, rt::Clock& clock);
  // A socket whose connect has finished, as the connection.
  static std::shared_ptr<StreamConn> connected(asio::generic::stream_protocol::socket sock, int fd,
                                               const Addr& remote, rt::Clock& clock);
  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> readPartsHere(std::span<const std::span<uint8_t>> parts) override;
  using readBuffers = std::array<asio::mutable_buffer, MaxReadParts>;
  asio::awaitable<Result<size_t>> readInto(readBuffers bufs, size_t count);
  asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>> parts) override;
  // Parts a write gathers without allocating: a carrier's batch of TLS
  // records and a relay's lent megabyte of 16 KiB blocks (65 parts) both fit.
  static constexpr size_t inlineWriteParts = 72;
  void closeHere() override;

  asio::generic::stream_protocol::socket sock_;
  Addr local_, remote_;
};

using TCPConn = StreamConn;

// Connects to address ("ip:port") from the caller's loop; the attempt ends
// with the context's error when the context ends first.
asio::awaitable<Result<ConnPtr>> DialTCP(Context ctx, std::string address, rt::Clock& clock = rt::RealClock());

}  // namespace vrx::netconn
