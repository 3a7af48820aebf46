/*
 * Tests scheduling, status texts and compilation without a network, on temporary files and a fake
 * clock. The fixture replaces the download operation with one that records each URL and answers
 * from failWith. A scheduler test sets a plan, starts Run, waits for a recorded call with
 * awaitCalls, then uses sleepsFor to see that the result was processed and how long the scheduler
 * will sleep. The other tests call Index, Compile, Status and Diagnose directly.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/geo/geotest/gen.h"
#include "engine/internal/geo/store.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::geo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets a file's modification time on the store's wall clock.
void setMod(const std::string& path, FileTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // timespec takes whole seconds and the remaining nanoseconds apart.
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// A store on a fake clock whose downloads are scripted: each call is
// recorded and answers with the next result (an error, or "replaced").
class storeFixture : public ::testing::Test {
 protected:
  storeFixture() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char t[] = "/tmp/geo-store-XXXXXX";
    dir = mkdtemp(t);
    Options o;
    o.Dir = dir;
    o.Clock = &clock;
    o.Logger = &log;
    o.OnReplace = [this](Kind k) { replaced[size_t(k)]++; };
    store = std::make_unique<Store>(std::move(o));
    store->setFetch([this](rt::Context ctx, Kind k, std::string url) { return fakeFetch(ctx, k, url); });
  }
  ~storeFixture() override {
    // Run must end before the store it uses is destroyed. cancel is empty when a test never called
    // start, and then there is nothing to wait for.
    if (cancel) {
      cancel();
      group.WaitBlocking();
    }
    fs::remove_all(dir);
  }

  // The error is read at the start, so a held call answers with the failWith of that moment,
  // whatever the test sets while it waits. holdNext serves a single call.
  asio::awaitable<Result<bool>> fakeFetch(rt::Context ctx, Kind k, std::string url) {
    bool hold;
    Error err;
    {
      std::lock_guard g(mu);
      calls.push_back(url);
      hold = holdNext;
      holdNext = false;
      err = failWith;
    }
    cv.notify_all();
    if (hold) co_await release.Wait();
    if (err) co_return Result<bool>(boost::system::in_place_error, err);
    // As a download that found the file current: it is touched.
    std::string p = dir + "/" + std::string(FileName(k));
    // Without the new time an overdue file would be due again as soon as finish wakes the
    // scheduler.
    if (fs::exists(p)) setMod(p, clock.Wall());
    co_return false;
  }

  // Run goes on loop 0 and the helper run uses loop 1, so a test can call the store while the
  // scheduler works.
  void start() {
    auto [ctx, c] = rt::WithCancel(rt::Background());
    cancel = c;
    group.Go("geo store", loops.At(0).get_executor(), [this, ctx = ctx]() { return store->Run(ctx); });
  }
  // Waits up to 10 s of real time, apart from the fake clock. A call is recorded when it begins,
  // so its result may still be unprocessed when this returns true.
  bool awaitCalls(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return calls.size() >= n; });
  }
  size_t callCount() {
    std::lock_guard g(mu);
    return calls.size();
  }
  // Waits until the scheduler sleeps until now + d.
  bool sleepsFor(rt::Duration d) {
    auto want = clock.Now() + d;
    for (int i = 0; i < 10000; i++) {
      // The due time alone could match while a download is still open, so Updating must be false
      // too. Then finish has run and the counters can be checked.
      if (clock.NextDue() == want && !store->Status(Kind::Site).Updating) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void writeSite(const std::vector<geotest::SiteEntry>& e) {
    geotest::WriteFile(dir + "/geosite.dat", geotest::SiteList(e));
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt::testing::RunOn(loops.At(1).get_executor(), std::move(a));
  }

  rt::Loops loops{2, 1};
  rt::FakeClock clock;
  logx::CaptureLogger log;
  std::string dir;
  // Members are destroyed in reverse order, so the store goes before the clock and the logger it
  // refers to.
  std::unique_ptr<Store> store;
  safe::Group group{"geo store test"};
  rt::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool holdNext = false;
  Error failWith;
  rt::Signal release;
  std::array<std::atomic<int>, Kinds> replaced{};
};

// Only geosite is needed, so the scheduler makes no calls for geoip.
Plan sitePlan(std::string url, rt::Duration interval = {}) {
  Plan p;
  p.Needed[0] = true;
  p.URL[0] = std::move(url);
  p.Interval = interval;
  return p;
}

// The plan's zero interval becomes 24 h. A file 22 h old is due in 2 h, which the scheduler sleeps
// in two steps of 1 h.
TEST_F(storeFixture, DefaultIntervalAndFutureFiles) {
  writeSite({{"cn", {{2, "a.cn", {}}}}});
  setMod(dir + "/geosite.dat", clock.Wall() - 22h);
  store->SetPlan(sitePlan("https://example.org/geosite.dat"));
  start();
  ASSERT_TRUE(sleepsFor(1h));  // at most an hour at a time
  clock.Advance(1h);
  ASSERT_TRUE(sleepsFor(1h));
  EXPECT_EQ(callCount(), 0u);
  clock.Advance(1h);  // 24 h after the file's time
  ASSERT_TRUE(awaitCalls(1));
  ASSERT_TRUE(sleepsFor(1h));
  // Touched now: due again in 24 h, unless it is dated in the future.
  setMod(dir + "/geosite.dat", clock.Wall() + 1h);
  // The URL is the same, so nothing counts as changed; the call only wakes the scheduler, which
  // then finds the file dated 1 h ahead and fetches it.
  store->SetPlan(sitePlan("https://example.org/geosite.dat"));
  ASSERT_TRUE(awaitCalls(2));
  ASSERT_TRUE(sleepsFor(1h));
  EXPECT_EQ(callCount(), 2u);
}

// Follows the wait through 1, 2 and 4 min as failures add up, then shows that Update starts the
// count afresh.
TEST_F(storeFixture, BackoffAndForcedUpdate) {
  failWith = errs::Errorf("%w: no data for %s", ErrStalled, 60s);
  store->SetPlan(sitePlan("https://user:pw@example.org/geosite.dat?k=v"));
  start();
  ASSERT_TRUE(awaitCalls(1));  // absent: due at once
  ASSERT_TRUE(sleepsFor(1min));
  auto st = store->Status(Kind::Site);
  EXPECT_EQ(st.LastError, "download stalled: no data for 1m0s");
  EXPECT_FALSE(st.Present);
  auto p = store->Diagnose(Kind::Site, st, {});
  EXPECT_EQ(p.Kind, "download");
  EXPECT_EQ(p.Text, "geosite.dat cannot be downloaded: download stalled: no data for 1m0s");
  auto warn = log.Find("geo download failed");
  ASSERT_EQ(warn.size(), 1u);
  // The user, password and query of the URL must not reach the log.
  EXPECT_EQ(warn[0].Get("url"), "https://example.org/geosite.dat");
  EXPECT_EQ(warn[0].Get("failures"), "1");
  clock.Advance(1min);
  ASSERT_TRUE(awaitCalls(2));
  ASSERT_TRUE(sleepsFor(2min));
  clock.Advance(2min);
  ASSERT_TRUE(awaitCalls(3));
  ASSERT_TRUE(sleepsFor(4min));  // after three failures
  // The retry time is fixed when the failure is recorded, so after three of the four minutes one
  // is left and no call is made.
  clock.Advance(3min);
  ASSERT_TRUE(sleepsFor(1min));
  EXPECT_EQ(callCount(), 3u);
  // Goes ahead although the retry time is still a minute away.
  store->Update(Kind::Site);
  ASSERT_TRUE(awaitCalls(4));
  ASSERT_TRUE(sleepsFor(1min));  // the count started again
  // f = 7 would give 2^6 = 64 min, the first value above the hour.
  for (int f = 1; f <= 9; f++)
    EXPECT_EQ(backoff(f), f >= 7 ? rt::Duration(1h) : rt::Duration(std::chrono::minutes(1 << (f - 1)))) << f;
}

// Holds the first download open while the plan moves to another URL, to show that a result for the
// old URL leaves the failure count alone.
TEST_F(storeFixture, URLChangedDuringDownload) {
  holdNext = true;
  failWith = errs::New("refused");
  store->SetPlan(sitePlan("https://a.example/geosite.dat"));
  start();
  ASSERT_TRUE(awaitCalls(1));
  EXPECT_TRUE(store->Status(Kind::Site).Updating);
  store->SetPlan(sitePlan("https://b.example/geosite.dat"));
  failWith = {};
  {
    std::lock_guard g(mu);
    // The held call has already read its error, so this one answers the second call.
    failWith = errs::New("refused");
  }
  release.Notify();
  // The old address's failure is not counted; the new one is fetched at once.
  ASSERT_TRUE(awaitCalls(2));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(calls[1], "https://b.example/geosite.dat");
  }
  ASSERT_TRUE(sleepsFor(1min));
  EXPECT_EQ(log.Count("geo download failed"), 2u);  // both ran; only the second counts
  // A 2 here would mean that the old URL's failure had been added.
  EXPECT_EQ(log.Find("geo download failed")[1].Get("failures"), "1");
}

std::vector<Ref> siteRefs(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<Ref> out;
  for (auto [c, a] : l) out.push_back({Kind::Site, c, a});
  return out;
}

// After lower-casing and merging, geosite is asked for a, b, c, nope and a@ads. That order decides
// which of them get the budget.
TEST_F(storeFixture, CompileReusesBudgetsAndReports) {
  auto items = [](int n, const char* attr) {
    std::vector<geotest::SiteItem> v;
    for (int i = 0; i < n; i++) v.push_back({2, "d" + std::to_string(i) + ".example", {attr}});
    return v;
  };
  writeSite({{"A", items(5, "ads")}, {"b", items(10, "x")}, {"c", items(2, "ads")}, {"kw", {{0, "word", {}}}}});
  geotest::WriteFile(dir + "/geoip.dat", geotest::IPList({{"us", {{geotest::V4("1.0.0.0"), 8}}}}));
  std::vector<Ref> refs = siteRefs({{"a", ""}, {"B", ""}, {"c", ""}, {"A", ""}, {"nope", ""}, {"a", "ads"}});
  refs.push_back({Kind::IP, "US", ""});
  refs.push_back({Kind::IP, "us", "x"});        // geoip takes no attribute: ignored
  refs.push_back({Kind(7), "cn", ""});          // no such kind: ignored
  store->setBudgets(11, 4096, 1);
  auto set = run(store->Compile(rt::Background(), refs, nullptr));
  ASSERT_TRUE(set);
  const Set& s = **set;
  // a (5) fits, b (10) would pass 11, c (2) still fits, a@ads (5) does not.
  ASSERT_NE(s.Site("a", ""), nullptr);
  EXPECT_EQ(s.Site("b", ""), nullptr);
  ASSERT_NE(s.Site("c", ""), nullptr);
  EXPECT_EQ(s.Domains(), 7u);
  const Report& r = s.Report(Kind::Site);
  EXPECT_TRUE(r.Present);
  ASSERT_EQ(r.Missing.size(), 1u);
  EXPECT_EQ(r.Missing[0].String(), "geosite:nope");
  ASSERT_EQ(r.Excluded.size(), 2u);
  EXPECT_EQ(listRefs(r.Excluded), "geosite:b, geosite:a@ads");
  ASSERT_NE(s.IP("us"), nullptr);
  EXPECT_TRUE(s.IP("us")->MatchAddr(*wire::IP::Parse("1.2.3.4")));
  EXPECT_TRUE(s.Report(Kind::IP).Missing.empty());
  // d3.example in the file also matches names below it.
  EXPECT_TRUE(s.Site("a", "")->MatchName("x.d3.example"));

  store->SetPlan(sitePlan("https://example.org/geosite.dat"));
  auto st = store->Status(Kind::Site);
  // Compile left its index in the cache, so Status can count the categories.
  EXPECT_EQ(st.Categories, 4u);
  auto p = store->Diagnose(Kind::Site, st, r);
  // Missing categories rank before excluded ones, so the limit text is checked below with Missing
  // emptied.
  EXPECT_EQ(p.Kind, "missing");
  EXPECT_EQ(p.Text, "geosite.dat does not hold geosite:nope");
  Report onlyExcluded = r;
  onlyExcluded.Missing.clear();
  EXPECT_EQ(store->Diagnose(Kind::Site, st, onlyExcluded).Text,
            "geosite:b, geosite:a@ads match nothing: past the 3,000,000 domains or 4096 Plain words compiled");

  // Unchanged file: the very same matchers; a changed one: new matchers.
  store->setBudgets(MaxCompiledDomains, MaxCompiledWords, MaxCompiledRanges);
  // Both files keep their hashes, so the matchers come from *set and are compared by address. b,
  // excluded there, is compiled now that the budget allows it.
  auto again = run(store->Compile(rt::Background(), refs, *set));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Site("a", ""), s.Site("a", ""));
  EXPECT_EQ((*again)->IP("us"), s.IP("us"));
  writeSite({{"A", items(6, "ads")}, {"c", items(2, "ads")}});
  auto changed = run(store->Compile(rt::Background(), refs, *again));
  ASSERT_TRUE(changed);
  EXPECT_NE((*changed)->Site("a", ""), s.Site("a", ""));
  EXPECT_NE((*changed)->Site("a", ""), nullptr);
  // Hashes are compared per kind, so a new geosite.dat leaves the geoip matcher shared.
  EXPECT_EQ((*changed)->IP("us"), s.IP("us"));

  // Plain words count against their own budget.
  store->setBudgets(MaxCompiledDomains, 0, MaxCompiledRanges);
  writeSite({{"kw", {{0, "word", {}}}}});
  auto words = run(store->Compile(rt::Background(), siteRefs({{"kw", ""}}), nullptr));
  // One word against a limit of zero is refused although the domain budget has room.
  EXPECT_EQ((*words)->Report(Kind::Site).Excluded.size(), 1u);

  std::vector<Ref> six;
  for (int i = 0; i < 6; i++) six.push_back({Kind::Site, "m" + std::to_string(i), ""});
  EXPECT_EQ(listRefs(six), "geosite:m0, geosite:m1, geosite:m2, geosite:m3 and 2 more");
}

// Run is never started here, so each change of state comes from the calls below.
TEST_F(storeFixture, UnreadableFileReadsAgain) {
  std::string path = dir + "/geosite.dat";
  geotest::WriteFile(path, std::string("\x0a\x05\x0a\x02", 4));  // truncated entry
  store->SetPlan(sitePlan("https://example.org/geosite.dat"));
  auto ix = run(store->Index(rt::Background(), Kind::Site));
  ASSERT_FALSE(ix);
  EXPECT_EQ(ix.error().Message(), "geo: file unreadable: malformed protobuf at byte 0");
  auto st = store->Status(Kind::Site);
  EXPECT_EQ(st.Unreadable, "malformed protobuf at byte 0");
  EXPECT_EQ(store->Diagnose(Kind::Site, st, {}).Text, "geosite.dat is unreadable: malformed protobuf at byte 0");
  // Compile still succeeds and puts the fault in the report. No category is called missing,
  // because the file was never searched.
  auto set = run(store->Compile(rt::Background(), siteRefs({{"cn", ""}}), nullptr));
  EXPECT_EQ((*set)->Report(Kind::Site).Unreadable, "malformed protobuf at byte 0");
  EXPECT_TRUE((*set)->Report(Kind::Site).Missing.empty());

  writeSite({{"cn", {{2, "a.cn", {}}}}});
  EXPECT_EQ(store->Status(Kind::Site).Unreadable, "");  // changed since
  // Status builds no index. Only the next Index finds the file readable and calls OnReplace, once.
  EXPECT_EQ(replaced[0], 0);
  ix = run(store->Index(rt::Background(), Kind::Site));
  ASSERT_TRUE(ix);
  EXPECT_EQ((*ix)->Categories.size(), 1u);
  EXPECT_EQ(replaced[0], 1);

  fs::remove(path);
  fs::create_directory(path);
  ix = run(store->Index(rt::Background(), Kind::Site));
  ASSERT_FALSE(ix);
  // The mapping error already carries the unreadable prefix and open adds it again; reason would
  // remove both.
  EXPECT_EQ(ix.error().Message(), "geo: file unreadable: geo: file unreadable: a directory");
  st = store->Status(Kind::Site);
  // Present requires a regular file, which a directory is not.
  EXPECT_FALSE(st.Present);
  fs::remove(path);
  ix = run(store->Index(rt::Background(), Kind::Site));
  EXPECT_EQ(ix.error(), ErrAbsent);
  st = store->Status(Kind::Site);
  // The file is needed and absent, but no download has failed, so there is no problem to show.
  EXPECT_EQ(store->Diagnose(Kind::Site, st, {}).Kind, "");
  Plan none;
  store->SetPlan(none);
  EXPECT_FALSE(store->Status(Kind::Site).Needed);
}

TEST(GeoText, ClipKeepsCharacters) {
  std::string s(255, 'a');
  // The é takes bytes 255 and 256, so a cut at 256 would split it. The whole character goes and
  // 255 bytes remain.
  s += "é and more";
  EXPECT_EQ(clip(s), std::string(255, 'a'));
  // With single-byte characters the cut stays at exactly 256.
  EXPECT_EQ(clip(std::string(300, 'b')).size(), 256u);
  EXPECT_EQ(reason(errs::Errorf("%w: %w", ErrUnreadable, ErrTooLarge)), "file larger than 256 MiB");
}

}  // namespace
}  // namespace vrx::geo
