/*
 * Checks how devices become the text of devices.json and come back, how names are escaped and id
 * prefixes resolved, and how the offline operations change the files. The first tests build a
 * deviceMap in memory with keyOf and addDevice. The OfflineTest fixture writes such a map beside a
 * saved node.json; its tests run operations and then read the files again, since the files are all
 * the operations share. The last test kills a forked writer to see that neither file is left torn.
 */
#include "engine/internal/node/devices.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/internal/node/revoke.h"
#include "engine/internal/node/testutil.h"

namespace vrx::node {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::validConfig;
using testutil::writeFile;

DeviceKey keyOf(uint8_t first, uint8_t fill = 0) {
  DeviceKey k{};
  k.fill(fill);
  k[0] = first;
  return k;
}

std::shared_ptr<device> addDevice(deviceMap& m, DeviceKey k, int64_t firstSec, std::string name = "") {
  auto d = std::make_shared<device>();
  d->key = k;
  d->name = std::move(name);
  // The offset of 3600 seconds makes the zone part of the expected text: 1700000000 is 22:13:20
  // UTC and is written as 23:13:20+01:00.
  d->first = Time{firstSec, 0, 3600, true};
  // The extra 500 nanoseconds must come out as .0000005, without trailing zeros.
  d->last = Time{firstSec + 10, 500, 3600, true};
  d->filter = RestoreReplayFilter(42);
  m.emplace(k, d);
  return d;
}

TEST(DeviceFile, WritesTheIndentedLayout) {
  EXPECT_EQ(encodeDevices({}), "[]\n");
  deviceMap m;
  addDevice(m, keyOf(1), 1700000000, "laptop");
  std::string text = encodeDevices(recordsOf(m));
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"key\": \"" + keyText(keyOf(1)) + "\",\n"
            "    \"name\": \"laptop\",\n"
            "    \"first\": \"2023-11-14T23:13:20+01:00\",\n"
            "    \"last\": \"2023-11-14T23:13:30.0000005+01:00\",\n"
            "    \"newest\": 42\n"
            "  }\n"
            "]\n");
  auto back = decodeDevices(text);
  ASSERT_TRUE(back);
  auto m2 = devicesFrom(*back);
  ASSERT_TRUE(m2);
  // The 42 that addDevice gave the filter must come back through the record, or a restored node
  // would forget the newest admitted timestamp.
  EXPECT_EQ(m2->begin()->second->filter->Newest(), 42u);
  EXPECT_EQ(encodeDevices(recordsOf(*m2)), text);
}

TEST(DeviceFile, RefusesBadKeysAndDuplicates) {
  std::string good = keyText(keyOf(7));
  struct Case {
    std::string text, want;
  };
  // A key has exactly 43 characters: the added padding sign makes 44, substr(0, 42) leaves one too
  // few, and both are refused.
  std::vector<Case> cases = {
      {R"([{"key": ")" + good + R"(="}])", "node: invalid configuration: devices: key"},
      {R"([{"key": ")" + good.substr(0, 42) + R"("}])", "node: invalid configuration: devices: key"},
      {R"([{"key": ")" + good + R"("}, {"key": ")" + good + R"("}])",
       "node: invalid configuration: devices: " + good.substr(0, 8) + " is listed twice"},
      {R"({"key": 1})", "node: invalid configuration: devices: "},
      {R"([{"key": ")" + good + R"(", "newest": -1}])", "node: invalid configuration: devices: "},
      {"[", "node: invalid configuration: devices: "},
  };
  for (const auto& tc : cases) {
    auto r = decodeDevices(tc.text);
    // A text may be refused while it is decoded or while the map is built, so the error comes from
    // whichever step fails first.
    Error err;
    if (!r) err = r.error();
    else if (auto m = devicesFrom(*r); !m) err = m.error();
    ASSERT_TRUE(err) << tc.text;
    EXPECT_TRUE(errs::Is(err, ErrConfig));
    EXPECT_TRUE(err.Message().starts_with(tc.want)) << err.Message();
  }
}

// The \x form serves code points and stray bytes alike: U+0085 takes two bytes in UTF-8 yet shows
// as one \x85, while the lone byte ff shows as \xff.
TEST(DeviceNames, EscapedForShowing) {
  EXPECT_EQ(escapeName("a\tb"), "a\\x09b");
  EXPECT_EQ(escapeName("x\u202Ey"), "x\\u202ey");
  EXPECT_EQ(escapeName("back\\slash"), "back\\\\slash");
  EXPECT_EQ(escapeName("bad\xff"), "bad\\xff");
  EXPECT_EQ(escapeName("c1\u0085"), "c1\\x85");
  EXPECT_EQ(escapeName("Zoë"), "Zoë");
}

TEST(DeviceQuery, ResolvesPrefixes) {
  deviceMap m;
  // The two keys differ only in their last byte, so a short prefix fits both: the first four
  // characters are ERER, from three bytes of 0x11.
  DeviceKey kb = keyOf(0x11, 0x11);
  kb[31] = 0x22;
  auto a = addDevice(m, keyOf(0x11, 0x11), 100);
  auto b = addDevice(m, kb, 200);
  std::string shared = a->text().substr(0, 4);
  ASSERT_EQ(shared, b->text().substr(0, 4));

  // Three characters are one too few, 44 are one more than a whole key has, and the equals sign
  // and the space are outside the base64url alphabet.
  for (std::string bad : std::vector<std::string>{"abc", std::string(44, 'A'), "abcd=", "ab cd"}) {
    auto r = resolveDevice(m, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrDeviceID)) << bad;
  }
  auto amb = resolveDevice(m, shared);
  ASSERT_FALSE(amb);
  EXPECT_TRUE(errs::Is(amb.error(), ErrAmbiguousDevice));
  EXPECT_TRUE(amb.error().Message().ends_with(a->id() + ", " + b->id())) << amb.error().Message();
  EXPECT_TRUE(errs::Is(resolveDevice(m, "zzzz").error(), ErrUnknownDevice));
  EXPECT_EQ(*resolveDevice(m, b->text()), b);
}

class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = dir_.file("node.json");
    ASSERT_TRUE(Save(validConfig(), cfg_));
    deviceMap m;
    // Device a is last seen at second 110 and b at 210, so both lie long before a rotation made
    // while the tests run.
    a_ = addDevice(m, keyOf(1), 100, "a");
    b_ = addDevice(m, keyOf(2), 200, "b");
    writeFile(devicesPath(cfg_), encodeDevices(recordsOf(m)));
  }
  TempDir dir_;
  std::string cfg_;
  std::shared_ptr<device> a_, b_;
};

TEST_F(OfflineTest, RevokeRotatesOnceAndStrandsOldDevices) {
  auto r = offlineRevoke(cfg_, a_->id(), writeKeepingOwner);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Device.State, "revoked");
  EXPECT_TRUE(r->Rotated);
  auto cfg = LoadConfig(cfg_);
  // The list grows with each rotation until it holds four: two here, three and four after the next
  // two, and still four after the last.
  EXPECT_EQ(cfg->Secrets.size(), 2u);
  EXPECT_EQ(r->Link.Reveal(), Link(*cfg)->Reveal());

  // Revoked again after that rotation: the files are rewritten, no new secret.
  auto again = offlineRevoke(cfg_, a_->id(), writeKeepingOwner);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Rotated);
  EXPECT_EQ(again->Link.Reveal(), r->Link.Reveal());
  EXPECT_EQ(LoadConfig(cfg_)->Secrets.size(), 2u);

  // Two more rotations fill the list; the next drops the oldest and lists
  // the enrolled device last seen before the cut-off, never the revoked one.
  ASSERT_TRUE(offlineRotate(cfg_, writeKeepingOwner));
  ASSERT_TRUE(offlineRotate(cfg_, writeKeepingOwner));
  auto last = offlineRotate(cfg_, writeKeepingOwner);
  ASSERT_TRUE(last);
  EXPECT_EQ(LoadConfig(cfg_)->Secrets.size(), 4u);
  ASSERT_EQ(last->Stranded.size(), 1u);
  EXPECT_EQ(last->Stranded[0].ID, b_->id());

  auto list = OfflineDevices(cfg_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Devices.size(), 2u);
  EXPECT_EQ(list->Devices[0].State, "revoked");
  EXPECT_EQ(list->Secrets, 4);
}

TEST_F(OfflineTest, SettingsAndLock) {
  auto s = offlineUpdateSettings(cfg_, settingsUpdate{true, std::nullopt}, writeKeepingOwner);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AllowPrivate);
  EXPECT_EQ(s->Ports, std::string(defaultPorts));
  std::string before = readFile(cfg_);
  auto bad = offlineUpdateSettings(cfg_, settingsUpdate{std::nullopt, "udp:0"}, writeKeepingOwner);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::Is(bad.error(), ErrInvalidSetting));
  EXPECT_EQ(readFile(cfg_), before);
  ASSERT_TRUE(offlineSetLocked(cfg_, true, writeKeepingOwner));
  EXPECT_TRUE(OfflineDevices(cfg_)->Locked);
}

// Each half damages one file and checks that the other keeps its bytes, so an operation must have
// read both before it writes either.
TEST_F(OfflineTest, HostileFilesChangeNothing) {
  std::string devices = readFile(devicesPath(cfg_));
  writeFile(cfg_, R"({"host": "x", "key": 7})");
  auto r = offlineRevoke(cfg_, a_->id(), writeKeepingOwner);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrConfig));
  EXPECT_EQ(readFile(devicesPath(cfg_)), devices);

  ASSERT_TRUE(Save(validConfig(), cfg_));
  std::string config = readFile(cfg_);
  writeFile(devicesPath(cfg_), "[{\"key\": \"short\"}]");
  EXPECT_FALSE(offlineRotate(cfg_, writeKeepingOwner));
  EXPECT_FALSE(OfflineDevices(cfg_));
  EXPECT_EQ(readFile(cfg_), config);
}

// A writer killed at any moment leaves both files whole: old or new.
TEST_F(OfflineTest, KillDuringWritesLeavesWholeFiles) {
  // The writer runs longer each round, from about 20 ms to 80 ms, so the kill lands at different
  // points. The rounds share the files, so each starts from what the last kill left.
  for (int round = 0; round < 5; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so only the parent reaches the checks below.
      for (int i = 0;; i++) {
        (void)offlineSetLocked(cfg_, i % 2 == 0, writeKeepingOwner);
        (void)offlineRevoke(cfg_, i % 2 ? a_->id() : b_->id(), writeKeepingOwner);
      }
    }
    ::usleep(20000 + round * 15000);
    ::kill(pid, SIGKILL);
    // Reaping the child first ensures that no write is still under way when the files are read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto cfg = loadConfigFile(cfg_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto devs = loadDeviceMap(cfg_);
    ASSERT_TRUE(devs) << devs.error().Message();
    EXPECT_EQ(devs->size(), 2u);
  }
}

}  // namespace
}  // namespace vrx::node
