#include "engine/internal/policy/holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/internal/policy/policytest/flows.h"
#include "engine/internal/policy/policytest/linear.h"

namespace vrx::policy {
namespace {

using policytest::MakeMeta;

// A set whose only rule sends every TCP flow to node "n<gen>", holding the
// geo matcher given (so the test can see when the set is freed).
Set generation(int gen, const std::shared_ptr<const SiteMatcher>& m = nullptr) {
  policytest::TableGeo geo;
  if (m) geo.sites["geosite:x"] = m;
  std::vector<Rule> rules = {
      Rule{.ID = "never", .Domains = {"geosite:x"}, .Ports = {"1"}, .Action = "block"},
      Rule{.ID = "g", .Network = "tcp", .Action = "node", .Node = "n" + std::to_string(gen)},
  };
  auto s = Compile(rules, Default{"direct", ""}, &geo);
  Check(s ? Error{} : s.error());
  return std::move(*s);
}

TEST(Holder, AbsentThenStored) {
  Holder h;
  flow::Meta m = MakeMeta({"1.2.3.4"});
  {
    Holder::Lease l = h.Load();
    EXPECT_FALSE(l);
    EXPECT_EQ(l->Decide(m), (Decision{Action::Node, "", ""}));
  }
  h.Store(generation(1));
  Holder::Lease l = h.Load();
  EXPECT_TRUE(l);
  EXPECT_EQ(l->Decide(m).Node, "n1");
}

TEST(Holder, ReplacedSetLivesWhileLeased) {
  auto m1 = std::make_shared<policytest::FuncSite>([](std::string_view) { return false; });
  Holder h;
  h.Store(generation(1, m1));
  EXPECT_EQ(m1.use_count(), 2);
  Holder::Lease old = h.Load();
  h.Store(generation(2));
  // Still leased: the first set, and its matcher, are alive.
  EXPECT_EQ(m1.use_count(), 2);
  EXPECT_EQ(old->Decide(MakeMeta({"1.2.3.4"})).Node, "n1");
  Holder::Lease moved = std::move(old);
  EXPECT_FALSE(old);
  moved = Holder::Lease();
  h.Store(generation(3));
  EXPECT_EQ(m1.use_count(), 1);
  EXPECT_EQ(h.Load()->Decide(MakeMeta({"1.2.3.4"})).Node, "n3");
}

// Eight threads decide flows, each on the set it loaded, while the holder
// swaps sets under them. Every decision must come from one whole set, and
// generations seen by one thread never go back.
TEST(Holder, SwapsWhileDeciding) {
  Holder h;
  h.Store(generation(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> decided{0};
  std::vector<std::thread> threads;
  flow::Meta m = MakeMeta({"1.2.3.4"});
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      int last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Holder::Lease l = h.Load();
        const Decision& a = l->Decide(m);
        bool byApp = l->DecideByApp(m).second;
        const Decision& b = l->Decide(m);
        int gen = std::stoi(a.Node.substr(1));
        if (a.Node != b.Node || a.RuleID != "g" || byApp || gen < last) bad.fetch_add(1);
        last = gen;
        decided.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int gen = 1; gen <= 200; ++gen) {
    h.Store(generation(gen));
    std::this_thread::yield();
  }
  while (decided.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h.Load()->Decide(m).Node, "n200");
}

}  // namespace
}  // namespace vrx::policy
