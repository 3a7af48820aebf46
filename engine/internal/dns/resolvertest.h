// Upstreams written for the resolver's tests, and a resolver on a fake
// clock with loops to run it on.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/dns/faketable.h"
#include "engine/internal/dns/resolver.h"
#include "engine/internal/dns/testmsg.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::dns::resolvertest {

using rt::testing::A;
using testmsg::Msg;

inline Bytes addrData(const Addr& a) {
  Bytes d;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    d.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    d.assign(b.begin(), b.end());
  }
  return d;
}

// The answer a server gives to query: rcode, and one record per address
// of the question's type with ttl.
inline Bytes answerTo(std::span<const uint8_t> query, int rcode, uint32_t ttl, std::vector<Addr> addrs) {
  Query q;
  EXPECT_FALSE(ParseQuery(query, q));
  std::vector<Addr> fit;
  for (auto& a : addrs) {
    if (a.is_v4() == (q.Type == TypeA)) fit.push_back(a);
  }
  Msg m(q.ID, static_cast<uint16_t>(flagQR | flagRD | flagRA | rcode), q.Name.c_str(), q.Type,
        static_cast<uint16_t>(fit.size()));
  for (auto& a : fit) m.rr(q.Name.c_str(), q.Type, ttl, addrData(a));
  return m.b;
}

// An upstream whose answers a function gives; a function returning no
// value leaves the query unanswered until the exchange's context ends.
class FakeUpstream final : public Upstream {
 public:
  using Answer = std::function<std::optional<Result<Bytes>>(const Query& q, std::span<const uint8_t> query)>;
  explicit FakeUpstream(Answer a = {}) : answer_(std::move(a)) {}

  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) override {
    calls.fetch_add(1);
    Query q;
    EXPECT_FALSE(ParseQuery(query, q));
    Answer a;
    {
      std::lock_guard lock(mu_);
      a = answer_;
    }
    if (a) {
      if (auto r = a(q, query)) co_return std::move(*r);
    }
    co_await ctx.Done();
    co_return ctx.Err();
  }
  void set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Blocks the test's thread until n exchanges have begun.
  bool waitCalls(int n) {
    for (int i = 0; i < 10000 && calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return calls.load() >= n;
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  Answer answer_;
};

// Answers every name with the given addresses (those of the question's
// family) and TTL.
inline std::shared_ptr<FakeUpstream> answering(std::vector<Addr> addrs, uint32_t ttl = 300, int rcode = 0) {
  return std::make_shared<FakeUpstream>(
      [=](const Query&, std::span<const uint8_t> query) -> std::optional<Result<Bytes>> {
        return Result<Bytes>(answerTo(query, rcode, ttl, addrs));
      });
}

// A resolver on a fake clock, and loops to run its coroutines.
struct Rig {
  rt::Loops loops{2, 1};
  rt::FakeClock clock;
  std::shared_ptr<Resolver> r;

  explicit Rig(ResolverOptions o = {}) {
    o.Clock = &clock;
    if (!o.Executor) o.Executor = loops.Next();
    r = std::make_shared<Resolver>(std::move(o));
  }
  ~Rig() { r->CloseBlocking(); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt::testing::RunOn(loops.Next(), std::move(a));
  }
  // Starts a on a loop; the test collects its result later.
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(loops.Next(), std::move(a), asio::use_future);
  }
  Resolver::queryPlan plan(const std::string& name, uint16_t qtype) { return run(r->plan({}, name, qtype)); }
  fetched fetch(const std::string& server, const std::string& name, uint16_t qtype) {
    return run(r->fetch({}, r->current(), server, name, qtype));
  }
};

}  // namespace vrx::dns::resolvertest
