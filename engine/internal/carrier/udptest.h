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
#include <set>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/record/packet.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/netsim/relay.h"
#include "engine/internal/logx/logger.h"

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
// port and to the address of the first packet from a source it had not seen,
// so it follows a client that hops.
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
  std::set<std::pair<size_t, UDPAddr>> seen_;
  uint64_t opened_ = 0;
  bool stopped_ = false;
};


// Record payloads of the stand-in session below: a kind byte, a number, and
// for data a fill derived from the number.
enum pumpKind : uint8_t { pumpData = 0, pumpProbe = 1, pumpAck = 2, pumpProbeAck = 3 };
// Every data record's payload: the smallest record limit a path has.
inline constexpr size_t pumpRecord = UDPBase - packetOverheadC2S;

// The node's half of the stand-in session: checks every data record,
// answers with the number of records it holds without a gap, and
// acknowledges probes at once.
class PumpSink {
 public:
  // The answers' size.
  static constexpr size_t AnswerSize = 9;

  void Attach(LoopNode& node);
  // Takes one record's payload; true when answer holds the reply to send.
  bool Answer(std::span<const uint8_t> payload, std::span<uint8_t, AnswerSize> answer);
  uint64_t Distinct() const { return distinct_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  uint64_t Corrupt() const { return corrupt_.load(); }
  uint64_t Probes() const { return probes_.load(); }

 private:
  std::vector<bool> seen_;  // node loop only
  uint64_t contiguous_ = 0;
  std::atomic<uint64_t> distinct_{0}, bytes_{0}, corrupt_{0}, probes_{0};
};

// A stand-in for the session on one UDP carrier: a writer that sends data
// records of pumpRecord bytes within a window opened by the node's
// acknowledgements (going back to the first missing one when they stall) and
// the probes the carrier asks for, and a reader that reports the probes'
// fate. Both run on one loop.
class Pump {
 public:
  struct Options {
    uint64_t bytes = 0;  // data to send
    size_t window = 96;  // data records unacknowledged at most
    bool probes = true;
    rt::Duration probeLoss = 500ms;  // a probe unanswered this long is lost
    uint64_t suspectEvery = 0;       // bytes between calls of Suspect; 0: never
    rt::Duration resendAfter = 100ms;  // no acknowledgement progress this long
  };
  Pump(std::shared_ptr<UDPConn> c, asio::any_io_executor ex, Options o);
  ~Pump();
  // Attaches the carrier and starts the two tasks.
  void Start();
  // Stops asking for probes (what is out is still reported).
  void StopProbes() { probes_.store(false); }
  // Blocks the calling thread (not the loop) until every byte is
  // acknowledged, or the limit passes; true when they were.
  bool AwaitDone(std::chrono::seconds limit);
  // Closes the carrier and waits for the tasks.
  void Stop();
  // Data records written, resends included, and resends alone.
  uint64_t Records() const { return records_.load(); }
  uint64_t Resent() const { return resent_; }

 private:
  asio::awaitable<void> writer();
  asio::awaitable<void> reader();

  std::shared_ptr<UDPConn> c_;
  asio::any_io_executor ex_;
  Options o_;
  std::atomic<bool> probes_;
  const uint64_t total_;  // data records
  safe::Group group_{"pump"};
  rt::Signal wake_;
  rt::Latch done_;
  std::atomic<uint64_t> records_{0};
  // Loop only.
  uint64_t next_ = 0, nextIndex_ = 0, acked_ = 0, sinceSuspect_ = 0;
  std::atomic<uint64_t> resent_{0};
  std::map<uint64_t, std::pair<uint64_t, rt::TimePoint>> probesOut_;
};

// A node on loopback behind one impairment relay per port, and a client on
// its own loop.
struct Loopback {
  explicit Loopback(size_t ports, uint64_t seed = 1);
  ~Loopback();
  // A carrier through the first relay; the gate, when given, is set before
  // anything attaches it.
  std::shared_ptr<UDPConn> Connect(std::shared_ptr<HopGate> gate = nullptr);
  uint16_t RelayPort(size_t i) const { return relays[i]->Addr().port(); }
  // The local addresses of the client's sockets, in the order they opened.
  std::vector<UDPAddr> Locals() const;

  rt::Loops loops{2, 1};
  asio::any_io_executor client = loops.At(0).get_executor();
  asio::any_io_executor server = loops.At(1).get_executor();
  TestNode crypto;
  std::unique_ptr<LoopNode> node;
  std::vector<std::unique_ptr<netsim::Relay>> relays;
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();

 private:
  mutable std::mutex localsMu_;
  std::vector<UDPAddr> locals_;
};

}  // namespace vrx::carrier::udptest
