#include <condition_variable>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/internal/outbound/namecache.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;
using Addrs = std::vector<ip::address>;
using Answer = Result<Addrs>;

using rt::testing::A;

// Lookups that wait until the test answers them (or their context ends),
// and a record of what the cache reported when each ended.
class Fixture {
 public:
  explicit Fixture(NameCacheOptions opts = {}) : loops_(1, 1) {
    opts.Resolve = [this](Context ctx, std::string name) { return resolve(ctx, name); };
    opts.Done = [this](const std::string& name, const ip::address& a, bool ok) {
      std::lock_guard lock(mu_);
      done_.push_back({name, a, ok});
      cv_.notify_all();
    };
    cache_ = std::make_unique<NameCache>(Context(), loops_.Next(), opts, clock_);
  }
  ~Fixture() { close(); }

  void close() {
    if (cache_) rt::testing::RunOn(loops_.Next(), cache_->Close());
  }
  void answer(const std::string& name, Answer a) { chan(name)->TrySend(std::move(a)); }
  // Waits until n lookups have ended in all.
  void waitDone(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_.size() >= n; }));
  }
  // The resolver's calls for name, once there are at least want (lookups
  // start on the cache's loop, a moment after Lookup returns).
  int calls(const std::string& name, int want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_[name] >= want; });
    return calls_[name];
  }
  // Destroys the cache without closing it.
  void drop() { cache_.reset(); }
  // Waits until n calls of the resolver have returned, and then for the
  // rest of their lookups, which run on after it without a pause.
  void waitReturned(int n) {
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return returned_ >= n; }));
    }
    auto flush = []() -> asio::awaitable<void> { co_return; };
    rt::testing::RunOn(loops_.Next(), flush());
  }
  size_t dones() {
    std::lock_guard lock(mu_);
    return done_.size();
  }
  std::pair<ip::address, NameState> lookup(const char* n) { return cache_->Lookup(n); }

  rt::FakeClock clock_;

 private:
  struct done {
    std::string name;
    ip::address addr;
    bool ok;
  };
  std::shared_ptr<rt::Chan<Answer>> chan(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& c = chans_[name];
    if (!c) c = std::make_shared<rt::Chan<Answer>>(8);
    return c;
  }
  asio::awaitable<Answer> resolve(Context ctx, std::string name) {
    using namespace asio::experimental::awaitable_operators;
    {
      std::lock_guard lock(mu_);
      ++calls_[name];
      cv_.notify_all();
    }
    auto c = chan(name);
    Answer got = Error{};
    for (;;) {
      if (auto a = c->TryReceive()) {
        got = std::move(*a);
        break;
      }
      if (ctx.IsDone()) {
        got = ctx.Err();
        break;
      }
      co_await (c->Ready() || ctx.Done());
    }
    std::lock_guard lock(mu_);
    ++returned_;
    cv_.notify_all();
    co_return got;
  }

  rt::Loops loops_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<rt::Chan<Answer>>> chans_;
  std::map<std::string, int> calls_;
  int returned_ = 0;
  std::vector<done> done_;
  std::unique_ptr<NameCache> cache_;
};

TEST(NameCache, AnswerAndFailureLifetimes) {
  Fixture f({.Names = 8, .InFlight = 4});
  EXPECT_EQ(f.lookup("a.test").second, NamePending);
  EXPECT_EQ(f.lookup("a.test").second, NamePending);
  f.answer("a.test", Addrs{A("192.0.2.1")});
  f.waitDone(1);
  EXPECT_EQ(f.lookup("a.test"), std::make_pair(A("192.0.2.1"), NameResolved));

  // Expired: the old address is still served while one refresh runs.
  f.clock_.Advance(61s);
  EXPECT_EQ(f.lookup("a.test"), std::make_pair(A("192.0.2.1"), NameResolved));
  EXPECT_EQ(f.lookup("a.test"), std::make_pair(A("192.0.2.1"), NameResolved));
  EXPECT_EQ(f.calls("a.test", 2), 2);
  // The refresh fails: the address stays, the next refresh waits 5 s.
  f.answer("a.test", errs::New("servfail"));
  f.waitDone(2);
  f.clock_.Advance(4s);
  EXPECT_EQ(f.lookup("a.test"), std::make_pair(A("192.0.2.1"), NameResolved));
  EXPECT_EQ(f.calls("a.test", 2), 2);
  f.clock_.Advance(1s);
  EXPECT_EQ(f.lookup("a.test"), std::make_pair(A("192.0.2.1"), NameResolved));
  EXPECT_EQ(f.calls("a.test", 3), 3);
  f.answer("a.test", Addrs{A("192.0.2.7")});
  f.waitDone(3);

  // A first lookup that fails answers NameFailed for 5 s, then tries again.
  EXPECT_EQ(f.lookup("b.test").second, NamePending);
  f.answer("b.test", Addrs{});
  f.waitDone(4);
  EXPECT_EQ(f.lookup("b.test").second, NameFailed);
  f.clock_.Advance(4999ms);
  EXPECT_EQ(f.lookup("b.test").second, NameFailed);
  f.clock_.Advance(1ms);
  EXPECT_EQ(f.lookup("b.test").second, NamePending);
  EXPECT_EQ(f.calls("b.test", 2), 2);

  // A resolver that never answers fails after 5 s.
  ASSERT_TRUE(f.clock_.AwaitPending(1));
  f.clock_.Advance(nameLookupTimeout);
  f.waitDone(5);
  EXPECT_EQ(f.lookup("b.test").second, NameFailed);
}

TEST(NameCache, KeepsItsChoiceAmongAddresses) {
  Fixture f({.Names = 8, .InFlight = 4});
  f.lookup("c.test");
  f.answer("c.test", Addrs{A("2001:db8::1"), A("192.0.2.1"), A("192.0.2.2")});
  f.waitDone(1);
  EXPECT_EQ(f.lookup("c.test").first, A("192.0.2.1"));
  f.clock_.Advance(nameAnswerTTL);
  f.lookup("c.test");
  f.answer("c.test", Addrs{A("192.0.2.2"), A("2001:db8::1"), A("::ffff:192.0.2.1")});
  f.waitDone(2);
  EXPECT_EQ(f.lookup("c.test").first, A("192.0.2.1"));
  EXPECT_EQ(pickAddr({A("2001:db8::1"), A("2001:db8::2")}, std::nullopt, nullptr), A("2001:db8::1"));
}

TEST(NameCache, InFlightLimitAndEviction) {
  Fixture f({.Names = 4, .InFlight = 2});
  EXPECT_EQ(f.lookup("a").second, NamePending);
  EXPECT_EQ(f.lookup("b").second, NamePending);
  // Two lookups run: a third name is refused and not cached.
  EXPECT_EQ(f.lookup("c").second, NameBusy);
  f.answer("a", Addrs{A("192.0.2.1")});
  f.waitDone(1);
  EXPECT_EQ(f.lookup("c").second, NamePending);
  EXPECT_EQ(f.calls("c", 1), 1);
  f.answer("b", Addrs{A("192.0.2.2")});
  f.answer("c", Addrs{A("192.0.2.3")});
  f.waitDone(3);
  EXPECT_EQ(f.lookup("d").second, NamePending);
  f.answer("d", Addrs{A("192.0.2.4")});
  f.waitDone(4);
  // Full: a new name evicts the least recently used, and a lookup of a
  // cached name protects it.
  EXPECT_EQ(f.lookup("a").second, NameResolved);
  EXPECT_EQ(f.lookup("e").second, NamePending);  // evicts b
  f.answer("e", Addrs{A("192.0.2.5")});
  f.waitDone(5);
  EXPECT_EQ(f.lookup("a").second, NameResolved);
  EXPECT_EQ(f.lookup("c").second, NameResolved);
  EXPECT_EQ(f.lookup("b").second, NamePending);  // gone: looked up anew
  EXPECT_EQ(f.calls("b", 2), 2);
}

TEST(NameCache, AllowFiltersAndCloseEndsEverything) {
  Fixture f({.Names = 4, .InFlight = 4, .Allow = [](const ip::address& a) { return a.is_v6(); }});
  f.lookup("v6.test");
  f.answer("v6.test", Addrs{A("192.0.2.1"), A("2001:db8::5")});
  f.waitDone(1);
  EXPECT_EQ(f.lookup("v6.test"), std::make_pair(A("2001:db8::5"), NameResolved));
  f.lookup("v4.test");
  f.answer("v4.test", Addrs{A("192.0.2.1")});
  f.waitDone(2);
  EXPECT_EQ(f.lookup("v4.test").second, NameFailed);

  EXPECT_EQ(f.lookup("late.test").second, NamePending);
  f.close();
  EXPECT_EQ(f.dones(), 2u);
  EXPECT_EQ(f.lookup("new.test").second, NameBusy);
}

// A cache destroyed without Close cancels its lookups, which end without
// touching what went with it.
TEST(NameCache, DroppedWithoutCloseLeavesItsLookupsSafe) {
  Fixture f({.Names = 4, .InFlight = 4});
  EXPECT_EQ(f.lookup("a.test").second, NamePending);
  EXPECT_EQ(f.calls("a.test", 1), 1);
  f.drop();
  f.waitReturned(1);
  EXPECT_EQ(f.dones(), 0u);
}

}  // namespace
}  // namespace vrx::outbound
