// The DNS server of the capture: answers the queries applications send,
// handed to it one by one (transport already stripped) with a callback that
// carries the answer back. It owns no socket.
#pragma once

#include "engine/internal/dns/resolver.h"

namespace vrx::dns {

inline constexpr int MaxInFlight = 256;
inline constexpr std::chrono::seconds statsEvery{60};

struct ServerOptions {
  std::shared_ptr<dns::Table> Table;        // none: a table without pools
  std::shared_ptr<dns::Resolver> Resolver;  // none: one of its own, closed with the server
  logx::Logger* Log = nullptr;
  asio::any_io_executor Executor;  // where queries are answered
  rt::Clock* Clock = nullptr;      // the real clock when unset
};

struct ServerStats {
  uint64_t Queries = 0, Dropped = 0, Fake = 0, Real = 0, Empty = 0, NXDomain = 0, Blocked = 0, Refused = 0,
           Failures = 0, Forwarded = 0, Cached = 0, Stale = 0;
  int64_t Names = 0;
  bool operator==(const ServerStats&) const = default;
};

// Receives the answer, or an empty span when nothing is to be sent. The
// bytes live only during the call.
using Respond = std::function<void(std::span<const uint8_t>)>;

class Server {
 public:
  explicit Server(ServerOptions o);
  // Closes the server when its owner did not.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts one query; false (and respond never called) when the server is
  // closed or has MaxInFlight queries in hand. Otherwise respond is called
  // exactly once: before Query returns, on the caller's thread, when the
  // answer needs no wait (a synthetic answer, a fresh cached one, an
  // error); else from the task that answers the query, which starts in
  // place when the caller runs on the server's loop, and may then respond
  // before Query returns too. The query bytes are copied.
  bool Query(std::span<const uint8_t> query, bool tcp, Respond respond);
  ServerStats Stats() const;
  asio::awaitable<void> Close();
  void CloseBlocking();

  dns::Resolver& Resolver() { return *resolver_; }

 private:
  struct counters {
    std::atomic<uint64_t> Queries{0}, Dropped{0}, Fake{0}, Real{0}, Empty{0}, NXDomain{0}, Blocked{0}, Refused{0},
        Failures{0}, Forwarded{0}, Cached{0}, Stale{0};
  };
  // One query on its way to its answer.
  struct job {
    Bytes msg;  // kept only for a query answered by a task
    dns::Query q;
    Resolver::queryPlan p;
    bool planned = false;
    rt::TimePoint start;
  };
  bool admit();
  void release();
  // The answer in out (empty: nothing to send), when it needs no wait.
  bool answerNow(std::span<const uint8_t> msg, bool tcp, job& j, Bytes& out);
  asio::awaitable<void> answer(job j, bool tcp, Respond respond);
  // The answer to a planned question, f holding what a forwarded one got,
  // and its journal entry.
  void answerPlanned(job& j, std::span<const uint8_t> msg, const fetched& f, Bytes& out);
  void noteReal(const Resolver::queryPlan& p, const std::vector<Addr>& addrs, uint32_t ttl, const fetched& f);
  void count(const Entry& e);
  asio::awaitable<void> logStats();
  void closeParts();

  std::shared_ptr<dns::Table> table_;
  std::shared_ptr<dns::Resolver> resolver_;
  bool ownResolver_ = false;
  logx::Logger* log_;
  rt::Clock* clock_;
  asio::any_io_executor ex_;
  counters n_;
  Context ctx_;
  std::function<void()> cancel_;
  safe::Group group_{"dns server"};
  // Guards the start of tasks against Close; the admission of a query
  // reads the atomics alone.
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int> inFlight_{0};
};

}  // namespace vrx::dns
