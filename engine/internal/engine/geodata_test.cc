#include "engine/internal/engine/geodata.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/geo/geotest/gen.h"

namespace vrx::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class P>
bool until(P pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A list written at the fake clock's time: fresh, so that no scheduled
// download comes due.
void writeList(const std::string& path, const std::string& list, rt::Clock& clock) {
  auto tmp = path + ".new";
  geo::geotest::WriteFile(tmp, list);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Wall().time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), ts, 0), 0);
  fs::rename(tmp, path);
}

policy::Rule geoRule(std::string id, std::vector<std::string> domains, std::string action = "block") {
  policy::Rule r;
  r.ID = std::move(id);
  r.Order = 1;
  r.Domains = std::move(domains);
  r.Action = std::move(action);
  return r;
}

// The compile task and the store on a loop of their own; the test thread
// plays the actor: it applies configurations and takes results.
class geoDataTest : public ::testing::Test {
 protected:
  geoDataTest() {
    char t[] = "/tmp/vrx-geodata-XXXXXX";
    dir = ::mkdtemp(t);
    fs::create_directories(dir + "/geo");
    list = geo::geotest::SiteList({{"testcat", {{2, "blocked.example", {}}}}, {"other", {{2, "other.example", {}}}}});
    writeList(site(), list, clock);
    cfg = config::Defaults();
    cfg.Settings.DefaultAction = {"direct", ""};
    guard.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~geoDataTest() override {
    if (cancel) {
      cancel();
      group.WaitBlocking();
    }
    g.reset();
    guard.reset();
    thread.join();
    fs::remove_all(dir);
  }
  std::string site() const { return dir + "/geo/geosite.dat"; }

  void start() {
    geoOptions o;
    o.Log = &log;
    o.Dir = dir;
    o.Clock = &clock;
    o.InstallRules = [this](policy::Set s) {
      std::lock_guard l(mu);
      installed.push_back(std::make_shared<policy::Set>(std::move(s)));
    };
    o.Poke = [this] { pokes++; };
    g = std::make_unique<geoData>(std::move(o));
    // A download that finds the same bytes on the server: the file is
    // replaced by an equal one.
    g->store().setFetch([this](rt::Context, geo::Kind, std::string) -> asio::awaitable<Result<bool>> {
      writeList(site(), list, clock);
      fetches++;
      co_return true;
    });
    std::tie(ctx, cancel) = rt::WithCancel(rt::Background());
    g->start(ctx, group, io.get_executor());
  }
  size_t installs() {
    std::lock_guard l(mu);
    return installed.size();
  }
  // The decision of the newest installed rules for a name.
  std::string decide(std::string name) {
    std::lock_guard l(mu);
    if (installed.empty()) return "none";
    flow::Meta m;
    m.Domain = name;
    auto d = installed.back()->Decide(m);
    return std::string(policy::String(d.Action));
  }
  // Waits for the next compiled set and takes it, as the actor would.
  void take() {
    // The set waits before the actor is poked about it.
    ASSERT_TRUE(until([&] { return g->waiting(); }));
    EXPECT_TRUE(until([&] { return pokes > 0; }));
    g->settle(cfg);
  }
  // Takes compiled sets until none comes for a while: a replaced file may
  // be compiled more than once (the download, then the reopened file).
  void drain() {
    take();
    for (;;) {
      bool more = false;
      for (int i = 0; i < 300 && !more; i++) {
        more = g->waiting();
        if (!more) std::this_thread::sleep_for(1ms);
      }
      if (!more) return;
      g->settle(cfg);
    }
  }

  std::string dir, list;
  config::Engine cfg;
  rt::FakeClock clock;
  logx::CaptureLogger log;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  safe::Group group{"geo test"};
  rt::Context ctx;
  rt::CancelFunc cancel;
  std::unique_ptr<geoData> g;
  std::mutex mu;
  std::vector<std::shared_ptr<policy::Set>> installed;
  std::atomic<int> pokes{0}, fetches{0};
};

TEST(GeoData, PlanAndView) {
  auto cfg = config::Defaults();
  EXPECT_EQ(geoPlan(cfg).Needed, (std::array<bool, 2>{false, false}));
  cfg.Rules.push_back(geoRule("r1", {}));
  cfg.Rules.back().IPs = {"geoip:nl"};
  cfg.Settings.GeoIPURL = "https://example.invalid/geoip.dat";
  auto p = geoPlan(cfg);
  EXPECT_EQ(p.Needed, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(p.URL[1], "https://example.invalid/geoip.dat");

  auto refs = geoStoreRefs({{policy::GeoKind::GeoSite, "cn", "ads"}, {policy::GeoKind::GeoIP, "nl", ""}});
  EXPECT_EQ(refs[0], (geo::Ref{geo::Kind::Site, "cn", "ads"}));
  EXPECT_EQ(refs[1], (geo::Ref{geo::Kind::IP, "nl", ""}));

  // No set, or no category: no matcher, and both count as the same.
  geoView none(nullptr);
  EXPECT_EQ(none.Site({policy::GeoKind::GeoSite, "cn", ""}), nullptr);
  EXPECT_TRUE(sameCategories(nullptr, nullptr, {{policy::GeoKind::GeoIP, "nl", ""}}));
}

// A category named for the first time matches nothing until its set
// arrives; the rules then switch without a restart. A data file replaced
// by the same content compiles to the same matchers and the rules stay.
TEST_F(geoDataTest, NewCategorySwitchesRulesOnce) {
  start();
  cfg.Rules.push_back(geoRule("r1", {"geosite:testcat"}));
  g->apply(cfg, true, true);
  ASSERT_EQ(installs(), 1u);
  EXPECT_EQ(decide("blocked.example"), "direct");
  take();
  ASSERT_EQ(installs(), 2u);
  EXPECT_EQ(decide("blocked.example"), "block");
  EXPECT_EQ(decide("www.blocked.example"), "block");
  EXPECT_EQ(decide("other.example"), "direct");
  auto first = g->current();
  ASSERT_TRUE(first && first->Site("testcat", ""));

  g->store().Update(geo::Kind::Site);
  ASSERT_TRUE(until([&] { return fetches == 1; }));
  drain();
  EXPECT_EQ(installs(), 2u) << "the same content compiled the rules again";
  EXPECT_NE(g->current(), first);
  EXPECT_EQ(g->current()->Site("testcat", ""), first->Site("testcat", ""));

  // Different content: the rules follow it.
  list = geo::geotest::SiteList({{"testcat", {{2, "now.example", {}}}}});
  g->store().Update(geo::Kind::Site);
  ASSERT_TRUE(until([&] { return fetches == 2; }));
  drain();
  EXPECT_EQ(installs(), 3u);
  EXPECT_EQ(decide("now.example"), "block");
  EXPECT_EQ(decide("blocked.example"), "direct");
}

// A result compiled for a list the rules no longer name is dropped.
TEST_F(geoDataTest, StaleResultDropped) {
  start();
  cfg.Rules.push_back(geoRule("r1", {"geosite:testcat"}));
  g->apply(cfg, true, true);
  ASSERT_TRUE(until([&] { return g->waiting(); }));  // testcat compiled, not taken
  cfg.Rules.back().Domains = {"geosite:other"};
  g->apply(cfg, true, true);
  ASSERT_EQ(installs(), 2u);
  take();  // testcat's result: stale
  EXPECT_EQ(g->current(), nullptr);
  EXPECT_EQ(installs(), 2u);
  drain();
  EXPECT_EQ(installs(), 3u);
  EXPECT_EQ(decide("other.example"), "block");
  EXPECT_EQ(decide("blocked.example"), "direct");
  EXPECT_EQ(g->current()->Site("testcat", ""), nullptr);
}

// Rules without categories need no file, and their empty compile changes
// nothing when it arrives.
TEST_F(geoDataTest, NoCategories) {
  start();
  g->apply(cfg, true, true);
  EXPECT_EQ(installs(), 1u);
  take();
  EXPECT_EQ(installs(), 1u);
  EXPECT_FALSE(g->status()[0].file.Needed);
  EXPECT_EQ(fetches, 0);
}

}  // namespace
}  // namespace vrx::engine
