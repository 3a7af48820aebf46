// Test-only: a client and a node session over stream carriers on loopback,
// straight or through a relay with a real round trip and a bottleneck, for
// datagrams under load, and the round trip of an interactive flow that the
// node echoes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/internal/netsim/tcprelay.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::session::sessiontest {

// A path between the client and the node: each direction's delay and the
// rate in bytes per second that all carriers share, split evenly among them
// (the relay limits each connection on its own). The zero value: straight
// loopback.
struct LoadPath {
  rt::Duration OneWay{};
  uint64_t Rate = 0;
};

// The node hands each datagram to OnNode, set before any is on its way; the
// client takes the echoes of PingPong.
struct LoadPair {
  rt::Loops Loops{4};
  Pairs Carriers{Loops, 0, 1};
  std::shared_ptr<bufpool::Budget> ClientBudget = bufpool::NewBudget(int64_t{1} << 28);
  std::shared_ptr<bufpool::Budget> NodeBudget = bufpool::NewBudget(int64_t{1} << 28);
  std::shared_ptr<Session> Client, Node;
  std::function<void(uint64_t, const wire::RawAddr&, std::span<const uint8_t>)> OnNode;
  wire::Addr Dst = *wire::HostAddr("192.0.2.7", 53);

  // Throws when a carrier cannot be made or attached.
  explicit LoadPair(int carriers, LoadPath path = {});
  ~LoadPair();

  // The node echoes flow echoFlow and hands every other datagram to other.
  void EchoAndCount(uint64_t echoFlow, std::function<void(uint64_t)> other);
  // Round trips of echoFlow through the node's echo, n in a row, each
  // waiting at most a lost ping's retry time; the median, or the largest
  // duration when none came back.
  std::chrono::steady_clock::duration PingPong(uint64_t echoFlow, int n);
  // Sends datagrams of BulkPayload bytes on flow until stop, keeping at
  // most BulkWindow of them on their way (sent, neither delivered to the
  // node nor dropped by the client), as a sender that heeds its receiver
  // would; returns once the flow turned bulk or within limit.
  static constexpr size_t BulkPayload = 1200;
  static constexpr uint64_t BulkWindow = 2048;
  bool StartBulk(uint64_t flow, std::atomic<bool>& stop, std::thread& sender, std::chrono::seconds limit);

 private:
  std::mutex mu_;
  std::condition_variable echo_;
  uint64_t echoFlow_ = 0;
  uint32_t echoed_ = ~0u;
  // Set with a path; the relay runs on a loop of its own so that its pace
  // does not wait for the sessions' work.
  std::unique_ptr<rt::Loops> relayLoop_;
  std::unique_ptr<netsim::TCPRelay> relay_;
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace vrx::session::sessiontest
