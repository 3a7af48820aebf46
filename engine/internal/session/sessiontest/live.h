// Test-only: a client and a node session over real carriers on loopback,
// each end on its own loop, with their budgets and the node's stream tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::session::sessiontest {

struct LiveOpts {
  uint64_t MaxStreams = 1000;
  Windows Client{1 << 20, 16 << 20};
  Windows Node{256 << 10, 4 << 20};
  int64_t Budget = int64_t{1} << 30;
  rt::Clock* Clock = nullptr;
  rt::Duration Grace = std::chrono::seconds(120);
  std::function<NodeStatus()> Status;
  // Adjusts the client's and then the node's configuration (handlers
  // included) before each session starts.
  std::function<void(Config&)> Configure;
};

// Loops: 0 and 1 hold the carriers (the client's ends on 0 and the node's on
// 1 for Attach, the other way round for AttachCrossed), 2 and 3 the client's
// and the node's keepers and the node's stream tasks.
struct LivePair {
  rt::Loops Loops{4};
  Pairs Straight{Loops, 0, 1};
  Pairs Crossed{Loops, 1, 0};
  std::shared_ptr<bufpool::Budget> ClientBudget, NodeBudget;
  std::shared_ptr<Session> Client, Node;
  // The tasks of the test's streams, on either side.
  safe::Group Apps{"test streams"};
  // Runs each stream the node accepts; by default the node refuses it.
  std::function<asio::awaitable<void>(StreamPtr)> Serve;
  // Take the datagrams each side receives, when set before traffic starts.
  std::function<void(uint64_t, const wire::RawAddr&, std::span<const uint8_t>)> ClientDatagram, NodeDatagram;
  std::atomic<int> ClientClosed{0}, NodeClosed{0};
  // GOAWAY frames the client was told of.
  std::atomic<int> Goaways{0};
  std::vector<std::array<uint64_t, 5>> Statuses;
  std::mutex StatusMu;
  uint64_t Number = 0;

  explicit LivePair(LiveOpts o = {});
  ~LivePair();

  // Attaches one more pair of carriers of kind.
  Result<void> Attach(link::Kind kind);
  Result<void> AttachCrossed(link::Kind kind);
  // The client closes; waits for both sessions and every stream task.
  void End();
  // Waits for both sessions to finish; a fake clock is moved on meanwhile,
  // as the finish waits on it for lanes that do not end.
  void WaitBoth();

 private:
  rt::FakeClock* fake_ = nullptr;
  Result<void> attachFrom(Pairs& pairs, link::Kind kind);
};

}  // namespace vrx::session::sessiontest
