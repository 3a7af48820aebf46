// Process attribution: which local process owns a TCP connection or a UDP
// socket. A caller starts a Lookup and gets it back at once; the answer
// arrives later, from a snapshot of the system's connection table shared by
// every lookup of its kind that arrived meanwhile. A lookup is never an
// error: every failure ends in the empty Process, and waiting ends at the
// latest a second after the start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/procinfo/table.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::procinfo {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration snapshotGap = 50ms;
inline constexpr int gapFactor = 10;
inline constexpr rt::Duration maxGap = 1s;
inline constexpr size_t firstTable = 16384;
inline constexpr size_t maxTable = 32 << 20;
inline constexpr int tableTries = 4;
inline constexpr rt::Duration shrinkAfter = 60s;
inline constexpr size_t cacheSize = 4096;
inline constexpr int64_t maxPending = 8192;
inline constexpr rt::Duration lookupBound = 1s;

// An open process: it stays the same process while open, whatever happens
// to its PID.
using handle = uintptr_t;

// What attribution asks of the operating system. Times of creation and now
// are on one clock, so they compare.
class source {
 public:
  virtual ~source() = default;
  virtual Result<uint64_t> created(handle h) = 0;
  // The table of kind k in buf: the bytes used, or errShort with the bytes
  // it needs. Rows that wanted refuses (it is given them with PID 0) may
  // be left out: nobody asked for them.
  struct filled {
    size_t n = 0;
    Error err;
  };
  using wantedFunc = std::function<bool(const row&)>;
  virtual filled fill(kind k, std::span<uint8_t> buf, const wantedFunc& wanted) = 0;
  virtual Result<std::string> image(handle h) = 0;
  // Path (possibly empty) and name of a process that cannot be opened.
  virtual Result<std::pair<std::string, std::string>> imageByID(uint32_t pid) = 0;
  virtual uint64_t now() = 0;
  // errDenied (wrapped) when the process may not be opened.
  virtual Result<handle> open(uint32_t pid) = 0;
  virtual void release(handle h) = 0;
};

// The system's source for the calling thread's network namespace: sock_diag
// sockets opened now (so later calls from any thread read this namespace)
// and /proc.
Result<std::unique_ptr<source>> newSystemSource();

// The part of a path after its last slash or backslash.
std::string_view baseName(std::string_view path);

class Resolver;
class Lookup;
using LookupPtr = std::shared_ptr<Lookup>;
// The lookup answered at once with the empty Process.
LookupPtr unknownLookup();

// One pending attribution.
class Lookup final : public inbound::ProcessLookup {
 public:
  rt::Latch& Done() override { return done_; }
  // The answer once finished; the empty Process before, without waiting.
  flow::Process Process() const override;
  // The answer, waiting at most until the lookup's deadline or ctx's end;
  // the empty Process when neither brought it.
  asio::awaitable<flow::Process> Wait(Context ctx) override;

 private:
  friend class Resolver;
  friend struct batcher;
  friend LookupPtr unknownLookup();
  bool complete(flow::Process p);

  rt::Latch done_;
  std::atomic<bool> finished_{false};
  flow::Process result_;
  rt::Clock* clock_ = nullptr;
  rt::TimePoint deadline_{};
  kind kind_{};
  bool tryOther_ = false;
  flow::AddrPort local_;
  flow::AddrPort remote_;
};

// Processes described before, by PID and creation time; the least recently
// used goes first.
class processCache {
 public:
  explicit processCache(size_t size = cacheSize) : size_(size) {}
  std::optional<flow::Process> get(uint32_t pid, uint64_t created);
  void put(uint32_t pid, uint64_t created, const flow::Process& p);

 private:
  struct entry {
    uint32_t pid;
    uint64_t created;
    flow::Process proc;
  };
  std::mutex mu_;
  size_t size_;
  std::list<entry> recent_;  // most recently used first
  std::unordered_map<uint32_t, std::list<entry>::iterator> index_;
};

struct batcher;

struct Options {
  // Where the batchers run: they make system calls, so a pool for blocking
  // work, never an event loop.
  asio::any_io_executor Executor;
  logx::Logger* Log = nullptr;
  rt::Clock* Clock = nullptr;  // missing: the real clock
  // How long a lookup may take; tests over the system's tables on a loaded
  // machine give it longer.
  rt::Duration Bound = lookupBound;
};

class Resolver {
 public:
  // A resolver over the system's tables of the calling thread's network
  // namespace.
  static Result<std::unique_ptr<Resolver>> New(Context ctx, Options o);
  Resolver(Context ctx, Options o, std::unique_ptr<source> src);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // A captured connection: app is the application's end.
  static LookupPtr StartLocalTCP(Resolver* r, const flow::AddrPort& app, const flow::AddrPort& remote);
  // A client of a listener of this machine: attributed only when it comes
  // from loopback or from the listener's own address.
  static LookupPtr StartTCP(Resolver* r, const flow::AddrPort& client, const flow::AddrPort& listener);
  static LookupPtr StartLocalUDP(Resolver* r, const flow::AddrPort& src);
  // A datagram of a local proxy client: only from loopback.
  static LookupPtr StartUDP(Resolver* r, const flow::AddrPort& src);

  // Stops the batchers (each ends the batch it answers) and finishes every
  // lookup still waiting with the empty Process; later starts are unknown.
  asio::awaitable<void> Close();

  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  friend struct batcher;
  LookupPtr startTCP(const flow::AddrPort& app, const flow::AddrPort& remote);
  LookupPtr startUDP(const flow::AddrPort& src);
  LookupPtr start(kind k, const flow::AddrPort& local, const flow::AddrPort& remote);
  bool enqueue(const LookupPtr& l);
  void complete(Lookup& l, flow::Process p);
  asio::awaitable<void> run(Context ctx, batcher* b);
  void answerContained(batcher* b, std::vector<LookupPtr>& batch);
  void finishPending();

  std::unique_ptr<source> src_;
  logx::Logger* log_;
  rt::Clock* clock_;
  rt::Duration bound_;
  asio::any_io_executor ex_;
  Context ctx_;
  rt::CancelFunc cancel_;
  safe::Group group_{"procinfo"};
  processCache cache_;
  std::atomic<int64_t> pending_{0};
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<batcher> batchers_[kinds];
};

}  // namespace vrx::procinfo
