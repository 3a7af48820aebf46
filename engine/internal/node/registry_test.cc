/*
 * Exercises the registry through its public calls over real files in a temporary directory, and
 * the persister alone on a fake clock. A fake host hands the registry fake sessions that record
 * what is done to them, so a test can judge a call by its result, by those records and by the
 * files read back. The registry runs on a loop of its own while the test thread drives each
 * coroutine to its end through RunOn. The config file has to exist before the registry is built,
 * and the registry has to be started before it is called.
 */
#include "engine/internal/node/registry.h"

#include <gtest/gtest.h>

#include "engine/internal/node/testutil.h"
#include "engine/internal/rt/testing.h"

namespace vrx::node {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::validConfig;
using namespace std::chrono_literals;

class fakeSession final : public liveSession {
 public:
  // Records the call and then opens the latch, so a task suspended in Wait resumes once a session
  // is shut down.
  void Shutdown(uint64_t code, std::string reason) override {
    std::lock_guard lock(mu);
    codes.push_back(code);
    reasons.push_back(reason);
    ended = true;
    done.Close();
  }
  int64_t Carriers() override { return carriers; }
  bool Ended() override { return ended.load(); }
  void DrainOne() override { drained++; }
  asio::awaitable<void> Wait() override { co_await done.Wait(); }

  std::mutex mu;
  std::vector<uint64_t> codes;
  std::vector<std::string> reasons;
  std::atomic<bool> ended{false};
  std::atomic<int64_t> carriers{1};
  std::atomic<int> drained{0};
  rt::Latch done;
};

// Keeps its own reference to each session in creation order: made[0] is the first session of a
// test and can still be inspected after the registry has let go of it.
class fakeHost final : public registryHost {
 public:
  explicit fakeHost(asio::any_io_executor ex) : ex_(ex) {}
  logx::Logger& Log() override { return log; }
  safe::Group& Tasks() override { return group; }
  asio::any_io_executor Executor() override { return ex_; }
  bool AllowPrivate() override { return allow.load(); }
  void SetAllowPrivate(bool a) override { allow = a; }
  std::string ServingPorts() override { return std::string(defaultPorts); }
  Result<std::shared_ptr<liveSession>> NewSession(const std::shared_ptr<nodeSession>&, const handshake::Hello&) override {
    auto s = std::make_shared<fakeSession>();
    std::lock_guard lock(mu);
    made.push_back(s);
    return std::shared_ptr<liveSession>(s);
  }

  logx::CaptureLogger log;
  safe::Group group{"test sessions"};
  std::atomic<bool> allow{false};
  std::mutex mu;
  std::vector<std::shared_ptr<fakeSession>> made;

 private:
  asio::any_io_executor ex_;
};

// Keys differ in their first byte, so the first 8 characters of the key's text, which cover 6
// bytes, already tell two of them apart.
DeviceKey dkey(uint8_t n) {
  DeviceKey k{};
  k[0] = n;
  k[31] = 1;
  return k;
}

// The default arguments ask for a new session. ts is what the replay check judges, so a test that
// wants a Hello accepted must raise it for each device.
handshake::Hello hello(uint64_t ts, handshake::Intent intent = handshake::IntentNew, handshake::SessionID s = {}) {
  handshake::Hello h;
  h.Timestamp = ts;
  h.Intent = intent;
  h.Session = s;
  h.DeviceName = "phone";
  return h;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgPath_ = dir_.file("node.json");
    ASSERT_TRUE(Save(validConfig(), cfgPath_));
    ex_ = loops_.Next();
    host_ = std::make_unique<fakeHost>(ex_);
    auto cfg = loadConfigFile(cfgPath_);
    ASSERT_TRUE(cfg);
    auto r = registry::newRegistry(*host_, cfgPath_, cfg->first, cfg->second, &loops_.Blocking());
    ASSERT_TRUE(r) << r.error().Message();
    reg_ = std::move(*r);
    reg_->start(ex_);
  }
  // Sessions that were never shut down still have a closed latch. Opening them all lets the tasks
  // waiting in the host's group finish; without that WaitBlocking could hang.
  void TearDown() override {
    run(reg_->close());
    for (auto& s : host_->made) s->done.Close();
    host_->group.WaitBlocking();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt::testing::RunOn(ex_, std::move(a));
  }
  Attachment attach(DeviceKey k, handshake::Hello h) {
    auto r = run(reg_->Attach({}, k, h));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Attachment{};
  }

  // Members are destroyed in reverse order: the registry goes before the host it refers to, and
  // both go before the loops.
  TempDir dir_;
  std::string cfgPath_;
  rt::Loops loops_{2};
  asio::any_io_executor ex_;
  std::unique_ptr<fakeHost> host_;
  std::unique_ptr<registry> reg_;
};

TEST_F(RegistryTest, EnrolmentLimitsAndLock) {
  for (uint8_t i = 0; i < MaxDevices; i++) ASSERT_TRUE(run(reg_->Enroll({}, dkey(i), "d")));
  // Revoking keeps the device's record, so it frees no place: the count stays at MaxDevices and
  // the next new key is refused.
  ASSERT_TRUE(run(reg_->Revoke({}, keyText(dkey(5)).substr(0, 8))));
  auto full = run(reg_->Enroll({}, dkey(200), "late"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(errs::Is(full.error(), ErrDeviceLimit));
  // The list is still full here, yet the answer is ErrRevoked: a known key is judged by its own
  // record before the limit is looked at.
  EXPECT_TRUE(errs::Is(run(reg_->Enroll({}, dkey(5), "again")).error(), ErrRevoked));

  // A known device enrolling again gets its own filter.
  auto f1 = run(reg_->Device({}, dkey(1)));
  auto f2 = run(reg_->Enroll({}, dkey(1), "again"));
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->Status, DeviceEnrolled);
  EXPECT_EQ(f1->Filter, *f2);

  // Read without any waiting, so an enrolment has to be on disk by the time Enroll returns.
  auto loaded = loadDeviceMap(cfgPath_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), MaxDevices) << "devices.json holds every enrolment";
}

TEST_F(RegistryTest, LockedEnrolmentRefusesNewDevicesOnly) {
  ASSERT_TRUE(run(reg_->Enroll({}, dkey(1), "a")));
  ASSERT_TRUE(run(reg_->SetLocked({}, true)));
  EXPECT_TRUE(LoadConfig(cfgPath_)->Locked);
  EXPECT_TRUE(errs::Is(run(reg_->Enroll({}, dkey(2), "b")).error(), ErrLocked));
  EXPECT_TRUE(run(reg_->Enroll({}, dkey(1), "a")));
  EXPECT_TRUE(run(reg_->Devices({}))->Locked);
}

TEST_F(RegistryTest, SessionsJoinReplaceAndEnd) {
  ASSERT_TRUE(run(reg_->Enroll({}, dkey(1), "a")));
  ASSERT_TRUE(run(reg_->Enroll({}, dkey(2), "b")));
  auto first = attach(dkey(1), hello(100));
  EXPECT_TRUE(first.Created);
  EXPECT_FALSE(first.Replaced);
  EXPECT_EQ(first.Carrier, 0u);
  // Carriers are numbered from 0 within a session: the Hello that created it got 0, and the two
  // joins get 1 and 2.
  EXPECT_EQ(attach(dkey(1), hello(101, handshake::IntentJoin, first.Session)).Carrier, 1u);
  EXPECT_EQ(attach(dkey(1), hello(102, handshake::IntentJoin, first.Session)).Carrier, 2u);

  // Another device's session, and a stale new-session Hello.
  auto other = run(reg_->Attach({}, dkey(2), hello(5, handshake::IntentJoin, first.Session)));
  // Timestamp 5 is the first one device 2 has used, so the refusal comes from the session
  // belonging to device 1 and not from the replay check.
  EXPECT_TRUE(errs::Is(other.error(), ErrSessionUnknown));
  auto stale = run(reg_->Attach({}, dkey(1), hello(100)));
  EXPECT_TRUE(errs::Is(stale.error(), ErrReplay));

  auto second = attach(dkey(1), hello(200));
  EXPECT_TRUE(second.Replaced);
  auto old = host_->made[0];
  ASSERT_EQ(old->codes, std::vector<uint64_t>{CodeReplaced});
  EXPECT_EQ(old->reasons[0], "replaced by a new session of the device");

  // The replaced session reports its end; the new one stays current.
  auto oldRecord = run(reg_->session({}, first.Session, dkey(1)));
  // A replaced session can still be found by its ID until its end is reported through closed.
  ASSERT_TRUE(oldRecord);
  // closed gives nothing to wait for, so the Devices call below also checks that the report is
  // handled before a later request is answered.
  reg_->closed(*oldRecord);
  // The value 3 differs from the fake's initial 1, so seeing it in the list proves that the old
  // session's end did not remove the new one.
  host_->made[1]->carriers = 3;
  auto list = run(reg_->Devices({}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Devices[0].Carriers, 3);
  EXPECT_TRUE(errs::Is(run(reg_->session({}, first.Session, dkey(1))).error(), ErrSessionUnknown));

  // The newest timestamp reached devices.json before the session existed.
  auto stopped = run(reg_->stopAll());
  // Only the second session is left: the first was reported closed, and device 2 never got one.
  EXPECT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(errs::Is(run(reg_->Attach({}, dkey(2), hello(1))).error(), ErrOverloaded));
}

TEST_F(RegistryTest, RevokeCutsSessionsAndRotatesOnce) {
  ASSERT_TRUE(run(reg_->Enroll({}, dkey(1), "a")));
  ASSERT_TRUE(run(reg_->Enroll({}, dkey(2), "b")));
  auto s1 = attach(dkey(1), hello(100));
  attach(dkey(2), hello(100));
  std::string id = keyText(dkey(1)).substr(0, 8);

  auto out = run(reg_->Revoke({}, id));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Rotated);
  EXPECT_EQ(out->Device.State, "revoked");
  EXPECT_EQ(host_->made[0]->codes, std::vector<uint64_t>{CodeRevoked});
  EXPECT_EQ(host_->made[1]->drained.load(), 1) << "a connected device drains one carrier";
  // The old secret stays accepted beside the fresh one, so devices that still hold the old link
  // are not cut off by this rotation.
  EXPECT_EQ(reg_->secretKeys().size(), 2u);
  EXPECT_EQ(LoadConfig(cfgPath_)->Secrets.size(), 2u);
  EXPECT_NE(readFile(devicesPath(cfgPath_)).find("\"revoked\": true"), std::string::npos);
  EXPECT_TRUE(errs::Is(run(reg_->session({}, s1.Session, dkey(1))).error(), ErrRevoked));

  // The device already has a revocation time and a secret newer than it, so the repeat returns the
  // current link and makes no further secret.
  auto again = run(reg_->Revoke({}, id));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Rotated);
  EXPECT_EQ(again->Link.Reveal(), out->Link.Reveal());

  // Eight valid characters that match no key give ErrUnknownDevice; three characters fall below
  // the minimum of four and fail on shape alone.
  EXPECT_TRUE(errs::Is(run(reg_->Revoke({}, "zzzzzzzz")).error(), ErrUnknownDevice));
  EXPECT_TRUE(errs::Is(run(reg_->Revoke({}, "abc")).error(), ErrDeviceID));

  // Two rotations asked at once both happen.
  auto both = [this]() -> asio::awaitable<int> {
    auto a = reg_->RotateSecret({});
    auto b = reg_->RotateSecret({});
    int n = 0;
    if (co_await std::move(a)) n++;
    if (co_await std::move(b)) n++;
    co_return n;
  };
  EXPECT_EQ(run(both()), 2);
  // The first revocation left two secrets and the repeat added none, so two rotations bring the
  // count to four.
  EXPECT_EQ(reg_->secretKeys().size(), 4u);
}

TEST_F(RegistryTest, SettingsUpdateAndReport) {
  auto s = run(reg_->UpdateSettings({}, settingsUpdate{std::nullopt, "tls:443"}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->AllowPrivate);
  EXPECT_EQ(s->Ports, "tls:443");
  // Serving stays at the ports the host was started with, while Ports shows what the file now asks
  // for.
  EXPECT_EQ(s->Serving, std::string(defaultPorts));

  auto p = run(reg_->UpdateSettings({}, settingsUpdate{true, std::nullopt}));
  ASSERT_TRUE(p);
  // This setting has to reach the running host as well as the file, unlike the ports.
  EXPECT_TRUE(host_->allow.load());
  EXPECT_TRUE(LoadConfig(cfgPath_)->AllowPrivate);

  auto bad = run(reg_->UpdateSettings({}, settingsUpdate{std::nullopt, "tcp:1,tls:1"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::Is(bad.error(), ErrInvalidSetting));
}

TEST_F(RegistryTest, AfterCloseNothingWaits) {
  run(reg_->close());
  EXPECT_TRUE(errs::Is(run(reg_->Devices({})).error(), ErrStopped));
  EXPECT_TRUE(errs::Is(run(reg_->Probe({})).error(), ErrStopped));
  // Settings ends here by its context's deadline and not with ErrStopped, so these 200 ms bound
  // how long the test waits.
  auto [ctx, cancel] = rt::WithTimeout({}, 200ms);
  auto s = run(reg_->Settings(ctx));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::Is(s.error(), rt::ErrDeadlineExceeded));
}

// Persister timing on a fake clock.
class PersisterTest : public ::testing::Test {
 protected:
  void SetUp() override { ex_ = loops_.Next(); }
  TempDir dir_;
  rt::Loops loops_{2};
  asio::any_io_executor ex_;
  rt::FakeClock clock_;
  logx::CaptureLogger log_;
  std::atomic<int> writes_{0};
  std::atomic<bool> fail_{false};
  writeFunc writer() {
    return [this](const std::string& p, std::string_view data) -> Result<void> {
      // Counted before the failure switch is looked at, so writes_ is the number of attempts,
      // failed ones included.
      writes_++;
      if (fail_) return errs::New("disk full");
      return writeKeepingOwner(p, data);
    };
  }
};

// Polls a condition that another thread makes true.
template <class F>
bool eventually(F f) {
  // Waits in real time, about five seconds at most (1000 times 5 ms), whatever the fake clock
  // says.
  for (int i = 0; i < 1000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST_F(PersisterTest, CoalescesPlainChangesAndWritesUrgentOnesAtOnce) {
  persister p(dir_.file("devices.json"), log_, writer(), {}, clock_);
  auto [ctx, cancel] = rt::WithCancel({});
  auto done = asio::co_spawn(ex_, p.run(ctx), asio::use_future);
  auto t0 = clock_.Now();
  // Call this before advancing the clock: it proves the persister is already asleep with the
  // expected due time, so the advance cannot slip in ahead of the timer.
  auto sleepsUntil = [&](rt::TimePoint t) {
    return eventually([&] {
      auto d = clock_.NextDue();
      return d && *d == t;
    });
  };
  std::vector<deviceRecord> one(1);
  one[0].Key = "k";

  // The first plain change is written at once, later ones 10 s after it.
  (void)p.submit(one, false);
  ASSERT_TRUE(eventually([&] { return writes_.load() == 1; }));
  (void)p.submit(one, false);
  (void)p.submit(one, false);
  ASSERT_TRUE(sleepsUntil(t0 + 10s));
  clock_.Advance(2s);
  EXPECT_EQ(writes_.load(), 1);

  // An urgent change writes at once and carries the plain ones; its caller
  // learns the failure.
  fail_ = true;
  auto w = p.submit(one, true);
  ASSERT_TRUE(w);
  auto got = rt::testing::RunOn(ex_, (*w)->Receive());
  // got says that an answer arrived, and *got that the answer is an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(writes_.load(), 2);
  ASSERT_TRUE(eventually([&] { return log_.Count("cannot save the device list; retrying") == 1; }));

  // The retry follows 10 s after the attempt; a second failure within 60 s
  // logs nothing.
  ASSERT_TRUE(sleepsUntil(t0 + 12s)) << (clock_.NextDue() ? (*clock_.NextDue() - t0).count() : -1);
  // The failed attempt was at t0+2 s, so its retry is due at t0+12 s. This advance reaches that
  // time, the third write fails as well, and the next retry moves to t0+22 s.
  clock_.Advance(10s);
  ASSERT_TRUE(eventually([&] { return writes_.load() == 3; }));
  ASSERT_TRUE(sleepsUntil(t0 + 22s));
  EXPECT_EQ(log_.Count("cannot save the device list; retrying"), 1u);

  // A crashing job answers its caller instead of leaving it waiting.
  std::atomic<bool> told{false};
  ASSERT_TRUE(p.submitJob(fileJob{[] { throw std::runtime_error("boom"); },
                                  [&](Error e) { told = errs::Is(e, ErrJobCrashed); }}));
  ASSERT_TRUE(eventually([&] { return told.load(); }));
  // Cleared before the cancel so that the final write can succeed. The records are still unsaved
  // because the second and third writes both failed, which makes this the fourth.
  fail_ = false;
  cancel();
  done.get();
  EXPECT_EQ(writes_.load(), 4) << "the stop writes what is unwritten";
}

}  // namespace
}  // namespace vrx::node
