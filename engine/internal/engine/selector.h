// The node selector: which node connection carries a new flow.
//
// A flow names a node (a rule's decision) or leaves the choice to the engine
// (an empty target). For the automatic choice the selector keeps one current
// node and moves only for a reason: it lost its session for longer than
// switchAfter, it refuses this device, or it reports no egress. Flows wake
// the connections they need; connections nobody uses are let go after
// idleClose. A flow without a session waits at most the fail-closed wait,
// counted from the start of the outage, and is then refused.
//
// Lock order: the selector's mutex, then a candidate's own. TryOpen is never
// called under the selector's mutex, and candidates only kick the selector.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/stream.h"
#include "engine/internal/wire/addr.h"

namespace vrx::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const Error ErrTunnelOff = errs::New("engine: the tunnel is switched off");
inline const Error ErrNoNode = errs::New("engine: no enabled node to send the flow to");
inline const Error ErrNodeDisabled = errs::New("engine: the node is disabled");
inline const Error ErrNodePaused = errs::New("engine: the node refused this device or is paused");
inline const Error ErrOutage = errs::New("engine: no session to the node");

inline constexpr rt::Duration switchAfter = 10s;
inline constexpr rt::Duration egressHold = 5min;
inline constexpr rt::Duration recheck = 1s;
// A variable so that tests may shorten it.
extern rt::Duration idleClose;

// What the selector needs of a node connection (or of a node held back by
// a problem). Candidates are compared by identity.
class candidate {
 public:
  virtual ~candidate() = default;
  virtual void CloseFlow(uint64_t flow) = 0;
  // Whether the node reports no way out, and when it last did.
  virtual std::pair<bool, rt::TimePoint> Egress() = 0;
  // Whether a usable session exists, and when the last one went down.
  virtual std::pair<bool, rt::TimePoint> Health() = 0;
  virtual rt::Duration Idle() = 0;
  virtual bool Rejected() = 0;
  virtual void SetWanted(bool w) = 0;
  // Opens a stream without waiting; client::ErrUnavailable (that very value)
  // when there is no usable session.
  virtual Result<session::StreamPtr> TryOpen(const wire::Addr& dst, bool bulk, const flow::Meta* meta) = 0;
  virtual Result<void> TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload) = 0;
  virtual bool Wanted() = 0;
  // The loop datagrams leave on now (session::Session::DatagramLoop); empty
  // when there is no session or its carrier belongs to no loop.
  virtual asio::any_io_executor DatagramLoop() { return {}; }
};
using candidatePtr = std::shared_ptr<candidate>;

struct member {
  std::string id;
  candidatePtr node;
};

// Why no node could take a flow. Its text is the reason's, then ": " and
// the node when one is named; it unwraps to the reason.
struct refusal {
  Error reason;
  std::string node;
  rt::TimePoint since{};

  std::string Message() const { return node.empty() ? reason.Message() : reason.Message() + ": " + node; }
  Error Unwrap() const { return reason; }
};

// The outcome of one step.
struct verdict {
  candidatePtr node;
  std::string id;
  refusal down;
  bool final = false;
  // With a paused verdict: a rejected node, whose own error tells whether
  // it refused this device for good (a revocation is never sent direct).
  candidatePtr rejected;
  // A session exists somewhere: retry after a short pause instead of
  // measuring the outage.
  bool hold = false;
  // Closed by the next membership change, off switch or kick.
  std::shared_ptr<rt::Latch> changed;
};

class selector {
 public:
  selector(logx::Logger& log, rt::Duration wait, rt::Clock& clock = rt::RealClock());
  selector(const selector&) = delete;
  selector& operator=(const selector&) = delete;

  // The new membership: candidates may be chosen automatically; all holds
  // every configured, enabled node, candidates or not.
  void use(std::vector<member> candidates, std::vector<member> all);
  void setOff(bool off);
  void setWait(rt::Duration wait) { wait_.store(wait.count(), std::memory_order_relaxed); }
  rt::Duration waitTime() const { return rt::Duration(wait_.load(std::memory_order_relaxed)); }
  // Asks run for a reselection now; never blocks.
  void kick() { kicks_.Notify(); }

  // The task: a reselection and an idle check every second, and a
  // reselection at once on a kick.
  asio::awaitable<void> run(Context ctx);

  verdict step(const std::string& target);
  struct opened {
    session::StreamPtr stream;
    std::string id;
  };
  // Opens a stream to dst on the target's node, waiting as the outage
  // allows. The end of ctx gives the last refusal, not the context's error.
  asio::awaitable<Result<opened>> open(Context ctx, std::string target, wire::Addr dst, flow::Meta meta);

  std::string currentID() const;

  // The datagram path's lock-free reads: the current automatic pick, or
  // the target's member (the pick for an empty target); null when there is
  // none. The pointer stays valid until this thread's next call, on any
  // selector. Inline, so that while nothing changed the pick costs the
  // published pick's load and a compare with the one this thread holds,
  // and a named node asked again the view's load, a compare, and a compare
  // of its id.
  const member* fastPick() const {
    const member* p = publishedPick_.load(std::memory_order_acquire);
    if (p != readerPick_) [[unlikely]]
      p = hold()->pick;
    return p;
  }
  const member* fastMember(const std::string& target) const {
    if (target.empty()) return fastPick();
    const view* v = published_.load(std::memory_order_acquire);
    if (v != readerView_) [[unlikely]]
      v = hold();
    if (readerNamed_ && readerNamed_->id == target) return readerNamed_;
    return namedMember(*v, target);
  }
  // The shared hold on a candidate fastMember gave, while the published
  // view still lists it; null otherwise.
  candidatePtr holderOf(const candidate* n) const;

  // Reselect now, as run does on a tick (broadcast false) or a kick (true).
  void reselect(bool broadcast);
  void closeIdle();

 private:
  using memberMap = std::map<std::string, member, std::less<>>;
  // What lock-free readers see; never changed after publication.
  struct view {
    bool off = false;
    std::shared_ptr<const memberMap> byID;
    std::optional<member> chosen;
    const member* pick = nullptr;  // the automatic pick: chosen, unless off
  };
  // The view this thread read last, kept alive apart (by hold), and its
  // pick. Trivially destructible and constant-initialised, so reading them
  // needs no thread-local guard. While this thread holds a view, no other
  // view or pick can be published at its address or its pick's: equal
  // pointers are the same object. Every view has a pick of its own.
  static inline thread_local constinit const view* readerView_ = nullptr;
  static inline thread_local constinit const member* readerPick_ = nullptr;
  // The named member this thread found last in that view; hold clears it.
  static inline thread_local constinit const member* readerNamed_ = nullptr;
  // Holds the view published now for this thread; that view.
  const view* hold() const;
  const member* namedMember(const view& v, const std::string& target) const;

  void publishLocked();
  void broadcastLocked();
  candidatePtr chooseLocked(rt::TimePoint now);
  candidatePtr healthiestLocked(rt::TimePoint now, const candidate* except);
  candidatePtr selectLocked(const candidatePtr& n);
  verdict selectedLocked(rt::TimePoint now);
  verdict namedLocked(rt::TimePoint now, const std::string& id, const candidatePtr& n);
  void wakeLocked(rt::TimePoint now, const candidatePtr& n);
  void wakeCandidatesLocked();
  bool outlived(rt::TimePoint since) const;
  int index(const candidate* n) const;
  std::string idOf(const candidate* n) const;
  asio::awaitable<Error> pause(Context ctx, rt::Duration d, std::shared_ptr<rt::Latch> changed, refusal down);
  asio::awaitable<Error> await(Context ctx, refusal down, std::shared_ptr<rt::Latch> changed);

  logx::Logger& log_;
  rt::Clock& clock_;
  std::atomic<int64_t> wait_;
  rt::Signal kicks_;

  // The published view: its address and its pick's for readers without a
  // lock, and the view itself behind a small lock of its own for readers
  // whose copy is out of date. The addresses have a cache line to
  // themselves, so that kicks and locks nearby never take them from the
  // readers' caches.
  alignas(64) std::atomic<const view*> published_{nullptr};
  std::atomic<const member*> publishedPick_{nullptr};
  alignas(64) mutable std::mutex pubMu_;
  std::shared_ptr<const view> view_;

  mutable std::mutex mu_;
  rt::TimePoint born_;
  bool ready_ = false;
  bool off_ = false;
  std::vector<candidatePtr> nodes_;
  std::vector<rt::TimePoint> left_;
  std::vector<member> all_;
  std::map<const candidate*, std::string> ids_;
  std::shared_ptr<const memberMap> byID_;
  std::map<const candidate*, rt::TimePoint> woken_;
  candidatePtr current_;
  std::optional<member> chosen_;
  std::shared_ptr<rt::Latch> changed_;
};

}  // namespace vrx::engine
