// A seeded discrete-event model of one network path, for tests: flows of
// bulk records cross a bottleneck with a drop-tail queue, propagation
// delay, random and burst loss, reordering and rate changes, driven by the
// real acknowledgement, loss recovery, congestion model and pacer on
// simulated time. The same seed gives the same run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <vector>

#include "engine/internal/congestion/bbr.h"
#include "engine/internal/congestion/loss.h"

namespace vrx::congestion::pathsim {

struct pathConfig {
  uint64_t rate = 6250000;  // bottleneck, bytes per second
  Duration rtt = std::chrono::milliseconds(40);
  int64_t queue = 250000;  // bytes the bottleneck holds besides the one on the wire
  double loss = 0;         // random loss before the queue
  // Burst loss: a two-state chain entered and left with these chances per
  // packet; in the bad state packets are lost with burstLoss.
  double burstEnter = 0;
  double burstLeave = 1;
  double burstLoss = 1;
  // A share of packets held back by reorderDelay after the bottleneck.
  double reorder = 0;
  Duration reorderDelay{0};
  // The bottleneck changes to changeRate at changeAt (0: never).
  Duration changeAt{0};
  uint64_t changeRate = 0;
  // Nothing gets through in [silentFrom, silentUntil).
  Duration silentFrom{0};
  Duration silentUntil{0};
  // The receiving host is off the processor now and then, as on a loaded
  // machine: stalls of up to stallFor (uniform), started at random about
  // every stallEvery (0: never). What arrives meanwhile waits in its
  // socket and is answered, all at once, when it runs again.
  Duration stallEvery{0};
  Duration stallFor{0};
  // A sender told by its pacer to wait wakes up to this much later
  // (uniform), as a loaded machine's timers do.
  Duration senderLate{0};
};

struct flowConfig {
  Duration start{0};
  // Records of content to deliver; 0 for an endless transfer.
  uint64_t chunks = 0;
};

inline constexpr int64_t simRecord = 1400;  // MaxRecord of every flow
inline constexpr Duration binWidth = std::chrono::milliseconds(100);

class pathSim {
 public:
  pathSim(const pathConfig& cfg, uint64_t seed);
  ~pathSim();

  int addFlow(const flowConfig& f);
  void run(Duration until);

  // Content bytes the receiver of flow got for the first time in [from, to),
  // per second.
  double goodput(int flow, Duration from, Duration to) const;
  // Average time packets waited in the bottleneck's queue, for packets that
  // entered service in [from, to).
  Duration queueDelay(Duration from, Duration to) const;
  // The first time t ≥ from at which the goodput of flow over [t − window, t)
  // came within share of rate and the queue delay over that window stayed
  // below maxDelay; a negative duration when it never did.
  Duration settledAt(int flow, Duration from, uint64_t rate, double share, Duration maxDelay,
                     Duration window) const;

  struct flowReport {
    bool complete = false;  // every chunk delivered and acknowledged
    uint64_t chunks = 0;
    UDPCounters counters;
    uint64_t maxMorePackets = 0;
    uint64_t maxMoreEighths = 0;
    std::vector<Duration> ptoGaps;  // times between consecutive PTOs
  };
  flowReport report(int flow) const;
  // Packets the full bottleneck queue turned away, all flows.
  uint64_t overflow() const;
  // The sending side of flow, to look at its state between runs.
  const udpCore& sender(int flow) const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace vrx::congestion::pathsim
