// The node's half of a UDP carrier for tests, built from the real envelope,
// handshake and packet protection code: a socket kept in memory whose time is
// a test clock, the node's handshake answers and data packets, and a node
// serving several loopback ports.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/record/packet.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::carrier::udptest {

using Bytes = std::vector<uint8_t>;

// A connected socket in memory. The client's side is the DatagramSocket; the
// test delivers datagrams to it and sees what it wrote. Deadlines are read
// on the given clock.
class FakeSocket final : public DatagramSocket {
 public:
  FakeSocket(rt::Clock& clock, UDPAddr local, UDPAddr remote);

  Result<void> Close() override;
  UDPAddr LocalAddr() const override { return local_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  UDPAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(rt::TimePoint t) override;
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> buf) override;

  struct Written {
    rt::TimePoint at;
    Bytes data;
  };
  void Deliver(Bytes datagram);
  std::vector<Written> Sent() const;
  size_t SentCount() const;
  // Blocks the test thread until n datagrams were written; false after the
  // real-time limit.
  bool AwaitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool Closed() const;

  // Runs for every Write, without the socket's lock; an error fails the
  // write and nothing counts as sent. Set before the socket is used.
  std::function<Error(std::span<const uint8_t>)> OnWrite;

 private:
  rt::Clock& clock_;
  UDPAddr local_, remote_;
  mutable std::mutex mu_;
  mutable std::condition_variable sentCv_;
  std::deque<Bytes> inbox_;
  std::vector<Written> sent_;
  rt::TimePoint deadline_{};
  bool closed_ = false;
  rt::Signal changed_;
};

// The node's side of the handshake and of data packets, for one carrier.
class TestNode {
 public:
  TestNode();

  handshake::KeyPair key;
  secret::Key secret;
  std::shared_ptr<const UDPKeys> keys;
  // What the node answers with; Cipher is chosen from the client's offer.
  handshake::Welcome welcome;

  handshake::Config ClientConfig() const;
  UDPTarget Target(UDPAddr addr) const;

  struct Init {
    EchoBytes echo{};
    size_t size = 0;
    Bytes msg1;
    CookieBytes cookie{};
  };
  // An Init as the node opens it; none for anything else.
  std::optional<Init> ReadInit(std::span<const uint8_t> datagram) const;
  // The Response that completes init's handshake; the node then holds the
  // carrier's record keys. nodeTime goes into the envelope.
  Bytes Respond(const Init& init, uint64_t nodeTime = 0);
  // A Response whose message 2 does not authenticate.
  Bytes Forged(const Init& init) const;
  Bytes Refuse(const Init& init, handshake::RefusalCode code);
  Bytes Cookie(const Init& init, const CookieBytes& cookie) const;

  // Data packets, once Respond has run. Thread-safe.
  Bytes Seal(uint64_t num, std::span<const uint8_t> payload);
  // The next number's packet.
  Bytes SealNext(std::span<const uint8_t> payload);
  struct Packet {
    uint64_t num = 0;
    Bytes payload;
  };
  std::optional<Packet> Open(std::span<const uint8_t> datagram);

 private:
  mutable std::mutex mu_;
  std::optional<record::PacketSealer> sealer_;
  std::optional<record::PacketOpener> opener_;
  HeaderMask sealMask_, openMask_;
  uint64_t next_ = 0;
};

// A node on loopback: one socket per port, all on one loop. It answers
// Inits, opens data packets from any of its ports, and sends its own on the
// port and to the address of the newest packet it opened, so it follows a
// client that hops.
class LoopNode {
 public:
  LoopNode(asio::any_io_executor ex, TestNode& crypto, size_t ports);
  ~LoopNode();

  uint16_t Port(size_t i) const { return ports_[i]; }
  std::vector<uint16_t> Ports() const { return ports_; }
  UDPAddr Addr(size_t i) const;

  // Runs on the node's loop for every record opened.
  std::function<void(LoopNode&, uint64_t num, std::span<const uint8_t> payload, uint16_t port)> OnRecord;
  // On the node's loop: sends one record to the client.
  void Send(std::span<const uint8_t> payload);
  // From any thread.
  void Post(Bytes payload);
  // The port the node answers on now (0 before any packet).
  uint16_t ReplyPort() const;
  uint64_t Opened() const;
  // Closes the sockets and waits for the node's tasks.
  void Stop();

 private:
  asio::awaitable<void> serve(size_t i);

  asio::any_io_executor ex_;
  TestNode& crypto_;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> socks_;
  std::vector<uint16_t> ports_;
  safe::Group group_{"test node"};
  mutable std::mutex mu_;
  size_t replySock_ = 0;
  std::optional<UDPAddr> client_;
  uint64_t highest_ = 0;
  uint64_t opened_ = 0;
  bool stopped_ = false;
};

}  // namespace vrx::carrier::udptest
