// The node's UDP port sockets. A node with several addresses answers every
// client from the address the client sent to, so a port bound to all
// addresses reports each datagram's arrival address, and its writers choose
// the source address of every reply. Receives never surface errors that
// belong to earlier datagrams; sends never wait.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/outbound/udp.h"

namespace vrx::outbound {

inline constexpr int portRecvBuffer = 16384;
inline constexpr int portSendBuffer = 1024 * 1024;
inline constexpr size_t controlSize = 64;
// Datagrams one read of a port takes at most: a busy port's peers send
// runs of up to sendBatch datagrams, each on its own where the path cuts
// them, and a smaller read took each run in two calls.
inline constexpr size_t portReadBatch = recvBatchMax;

class PortWriter;

class PortConn : public std::enable_shared_from_this<PortConn> {
 public:
  struct token;  // only ListenUDPPort builds one
  PortConn(token, asio::any_io_executor ex, asio::ip::udp::socket sock, asio::ip::udp::endpoint local, Family fam,
           bool wildcard, bool gro);
  PortConn(const PortConn&) = delete;
  PortConn& operator=(const PortConn&) = delete;

  using GetFunc = std::function<bufpool::Buffer()>;
  using PutFunc = std::function<void(bufpool::Buffer)>;
  struct Packet {
    bufpool::Buffer Buf;
    // The datagram's full length: above the buffer's when it was cut.
    size_t N = 0;
    asio::ip::udp::endpoint From;  // unmapped, without scope
    // The node address it arrived at; none when the socket did not tell.
    std::optional<asio::ip::address> Local;
  };

  // One datagram into a buffer from get; a buffer not handed back in the
  // result goes back through put. ErrClosed after Close. One reader at a
  // time; awaitable from any loop.
  asio::awaitable<Result<Packet>> ReadPacket(GetFunc get, PutFunc put);
  // Reads datagrams with one system call, one into each of the first
  // packets of out, whose buffer comes from get where it has none; returns
  // how many. A read takes up to portReadBatch datagrams, or as many runs of
  // equal datagrams that a sender let its system cut, where this system
  // hands those over whole: each datagram of a run is copied into a buffer
  // of its own, and those out cannot take wait for the next call. The
  // packets past the ones filled keep their buffers for the next call, and
  // the caller gives back whatever out holds once done; while the read
  // waits for datagrams, out holds none (they went back through put).
  // ErrClosed after Close. One reader at a time; awaitable from any loop.
  asio::awaitable<Result<size_t>> ReadPackets(GetFunc get, PutFunc put, std::span<Packet> out);
  Result<void> SetReadBuffer(int bytes);
  // The receive and send buffer sizes as the kernel reports them.
  Result<std::pair<int, int>> SocketBuffers() const;
  asio::ip::udp::endpoint LocalAddr() const { return local_; }
  // The loop the port is read on.
  const asio::any_io_executor& Executor() const noexcept { return ex_; }
  Family family() const { return fam_; }
  bool wildcard() const { return wildcard_; }
  // Ends a read in progress with ErrClosed; later sends fail with it. Any
  // thread; idempotent.
  Result<void> Close();
  // A writer of its own for one sender.
  std::unique_ptr<PortWriter> NewWriter();

 private:
  friend class PortWriter;
  asio::awaitable<Result<size_t>> readHere(GetFunc get, PutFunc put, std::span<Packet> out);
  // One read of whole runs, cut into buffers from get: the first into out,
  // the rest into spill_. 0 with err set when none came (-1: no buffer).
  // Buffers of out it did not fill stay there, or go back through put.
  size_t readCoalesced(const GetFunc& get, const PutFunc& put, std::span<Packet> out, int& err);
  // Moves what the last read left into out; how many.
  size_t takeSpill(const PutFunc& put, std::span<Packet> out);

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  Family fam_;
  bool wildcard_;
  std::atomic<bool> closed_{false};
  // Writers hold it shared for a send, Close exclusively, so no send runs on
  // a descriptor being closed.
  mutable std::shared_mutex useMu_;
  // Reader only.
  alignas(8) std::array<std::array<uint8_t, controlSize>, portReadBatch> control_{};
  // Whether the system cuts equal datagrams sent as one.
  std::atomic<bool> gso_{true};
  // Whether the system hands over runs of equal datagrams whole.
  bool gro_ = false;
  // Reader only: datagrams of runs the last read's out could not take.
  std::vector<Packet> spill_;
  size_t spillHead_ = 0;
};

// Sends from one port; one task at a time.
class PortWriter {
 public:
  explicit PortWriter(std::shared_ptr<PortConn> c) : c_(std::move(c)) {}
  // Sends datagram to `to`, from the node address `from` when the port is
  // bound to all addresses and from is given. ErrFamily when the socket
  // cannot reach `to` or from and to differ in family on such a port;
  // ErrWouldBlock for a full send buffer; ErrMsgSize for a datagram above
  // the path's size; ErrClosed after the port closed.
  Result<void> WriteTo(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& to,
                       const std::optional<asio::ip::address>& from);
  // Sends datagrams in order as WriteTo sends each, several per system
  // call; stops at the first that fails, with WriteTo's errors.
  SentBatch WriteManyTo(std::span<const std::span<const uint8_t>> datagrams, const asio::ip::udp::endpoint& to,
                        const std::optional<asio::ip::address>& from);

 private:
  std::shared_ptr<PortConn> c_;
  alignas(8) std::array<uint8_t, controlSize> control_{};
};

// Binds one of the node's ports: the unspecified IPv6 address gives one
// socket for both families, an IPv4 address an IPv4 socket, any other IPv6
// address an IPv6 one. An address in use fails with ErrAddrInUse.
Result<std::shared_ptr<PortConn>> ListenUDPPort(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind);

// The destination address in packet information control data; none for
// malformed data or none found.
std::optional<asio::ip::address> pktinfoLocal(std::span<const uint8_t> control);

}  // namespace vrx::outbound
