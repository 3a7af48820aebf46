/*
 * Runs node.json through its whole life: validation, lenient decoding, saving, single-key edits,
 * secret rotation, link output, creation under the directory lock, and the check against the
 * kernel's ephemeral ports. Most tests start from validConfig, a document that parses, and change
 * one thing, so a refusal can be put down to that change. Tests that need files work in a TempDir
 * of their own and read the file back to see what was really written. Refusals are matched by
 * error kind with errs::Is, and by message text where the wording matters.
 */
#include "engine/internal/node/config.h"

#include <sys/stat.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/lock.h"
#include "engine/internal/node/testutil.h"

namespace vrx::node {
namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::validConfig;
using testutil::writeFile;

// Each row edits a valid configuration and gives a fragment of the expected message, or an empty
// string when parse must accept the result.
TEST(ConfigParse, RefusesEachFaultWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const std::string key31 = std::string(41, 'A') + "A";  // 42 chars: 31 bytes
  // Limits are compared after defaults are filled in: with PreAuth unset, PerPrefix 2000 fails
  // against the default 1024 while 1000 passes. Port 443 may serve tls and udp together, but tcp
  // and tls both take the TCP port and collide. The bad certificate is paired with a tcp-only
  // list, so the certificate is checked even when no tls port is named.
  std::vector<Case> cases = {
      {"init defaults", [](Config&) {}, ""},
      {"no secrets", [](Config& c) { c.Secrets.clear(); }, "node: invalid configuration: secrets"},
      {"five secrets", [](Config& c) { c.Secrets.resize(5, c.Secrets[0]); }, "node: invalid configuration: secrets"},
      {"short secret", [&](Config& c) { c.Secrets[0].Key = key31; }, "node: invalid configuration: secrets"},
      {"padded secret", [](Config& c) { c.Secrets[0].Key += "="; }, "node: invalid configuration: secrets"},
      {"std alphabet", [](Config& c) { c.Secrets[0].Key[0] = '+'; }, "node: invalid configuration: secrets"},
      {"bad key", [](Config& c) { c.Key = "x"; }, "node: invalid configuration: key"},
      {"tcp twice", [](Config& c) { c.Ports = "tcp:443,tls:443"; },
       "node: invalid configuration: ports: tcp port 443 is named twice"},
      {"tls and udp share", [](Config& c) { c.Ports = "tls:443,udp:443"; }, ""},
      {"bad ports", [](Config& c) { c.Ports = "quic:1"; }, "node: invalid configuration: ports: link: invalid transport list"},
      {"flow 0-10", [](Config& c) { c.FlowPorts = "0-10"; }, "flowPorts must be a range of UDP ports such as 61000-65535"},
      {"flow 10-5", [](Config& c) { c.FlowPorts = "10-5"; }, "flowPorts must be a range"},
      {"flow open end", [](Config& c) { c.FlowPorts = "61000-"; }, "flowPorts must be a range"},
      {"flow x", [](Config& c) { c.FlowPorts = "x"; }, "flowPorts must be a range"},
      {"flow single", [](Config& c) { c.FlowPorts = "5000"; }, ""},
      {"udp in flow range", [](Config& c) { c.Ports = "tls:443,udp:65000"; },
       "node: invalid configuration: ports: udp:65000 overlaps flowPorts 61000-65535"},
      {"preAuth 8", [](Config& c) { c.Limits = Limits{.PreAuth = 8}; }, "limits.preAuth must be from 16 to 65536"},
      {"perPrefix over preAuth", [](Config& c) { c.Limits = Limits{.PreAuth = 16, .PerPrefix = 17}; },
       "limits.perPrefix exceeds limits.preAuth"},
      {"perPrefix over default", [](Config& c) { c.Limits = Limits{.PerPrefix = 2000}; },
       "limits.perPrefix exceeds limits.preAuth"},
      {"rate too high", [](Config& c) { c.Limits = Limits{.RatePerSecond = 1001}; },
       "limits.ratePerSecond must be above 0 and at most 1000"},
      {"preAuth 0 is default", [](Config& c) { c.Limits = Limits{.PerPrefix = 1000}; }, ""},
      {"ipv4 host", [](Config& c) { c.Host = "192.0.2.7"; }, ""},
      {"ipv6 leading zero", [](Config& c) { c.Host = "2001:db8::01"; }, "link: invalid host"},
      {"host with port", [](Config& c) { c.Host = "node.example:443"; }, "link: invalid host"},
      {"cert not PEM", [](Config& c) { c.Cert = "nonsense"; c.Ports = "tcp:80"; }, "node: invalid configuration: certificate"},
      {"listen name", [](Config& c) { c.Listen = "localhost"; }, "listen must be an IP address"},
      {"listen v6", [](Config& c) { c.Listen = "::1"; }, ""},
  };
  for (const auto& tc : cases) {
    // A fresh copy for every row, so that one row's change can't leak into the next.
    Config c = validConfig();
    tc.change(c);
    auto p = parse(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(p) << tc.name << ": " << (p ? "" : p.error().Message());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read p.error(), which exists only on a
    // failed result.
    ASSERT_FALSE(p) << tc.name;
    EXPECT_TRUE(errs::Is(p.error(), ErrConfig)) << tc.name;
    EXPECT_NE(p.error().Message().find(tc.want), std::string::npos) << tc.name << ": " << p.error().Message();
  }
}

TEST(ConfigParse, ParsedFormCarriesPortsAndFlowRange) {
  Config c = validConfig();
  c.FlowPorts = "5000";
  auto p = parse(c);
  ASSERT_TRUE(p);
  // A single port is a range of one, so both ends are 5000.
  EXPECT_EQ(p->flowLow, 5000);
  EXPECT_EQ(p->flowHigh, 5000);
  // The two tls entries land in transports, while udp:20000-20999 is expanded port by port into
  // 1000 udpPorts.
  EXPECT_EQ(p->transports.size(), 2u);
  EXPECT_EQ(p->udpPorts.size(), 1000u);
  EXPECT_EQ(p->announce, "tls:443,tls:8443,udp:20000-20999");
  EXPECT_EQ(p->limits.PreAuth, 1024);
}

TEST(ConfigDecode, ReadsLeniently) {
  const Config& v = validConfig();
  // Keys in another case, an unknown key, a bare string secret.
  std::string text = fmt::format(
      R"({{"HOST":"node.example","Key":"{}","secrets":["{}"],"cert":{},"certkey":{},"ports":"tcp:80","future":[1,2]}})",
      v.Key, v.Secrets[0].Key, jsonx::QuoteJSON(v.Cert), jsonx::QuoteJSON(v.CertKey));
  // The certificate and its key went in through QuoteJSON because PEM text spans lines, and a JSON
  // string can't hold a raw line break.
  auto r = decodeConfig(text);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.Host, "node.example");
  // A secret given as a bare string carries no time, so Since stays unset instead of getting an
  // invented one.
  EXPECT_FALSE(r->first.Secrets[0].Since.Set);

  // Leniency ends at types and structure: a wrong value type, a top level that isn't an object,
  // cut-off text and a fraction for a whole-number limit are all ErrConfig.
  for (std::string bad : {R"({"host": 5})", R"({"secrets": [true]})", R"({"locked": "yes"})", "[1]", "{",
                          R"({"limits": {"preAuth": 1.5}})"}) {
    auto b = decodeConfig(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(errs::Is(b.error(), ErrConfig)) << bad;
  }
}

TEST(ConfigFile, SizeLimitAndRoundTrip) {
  TempDir dir;
  std::string p = dir.file("node.json");
  writeFile(p, std::string(maxFileSize, ' '));
  // The limit is inclusive: 1048576 bytes pass and one more is refused. A file of blanks will do,
  // since readBounded doesn't parse what it reads.
  EXPECT_TRUE(readBounded(p));
  writeFile(p, std::string(maxFileSize + 1, ' '));
  auto big = readBounded(p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "node: invalid configuration: " + p + " is larger than 1048576 bytes");

  ::unlink(p.c_str());
  // The oversized file was removed first, so the mode checked below is that of a newly created
  // file, not one kept from a replaced file.
  ASSERT_TRUE(Save(validConfig(), p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadConfig(p);
  ASSERT_TRUE(back);
  // Decoding and encoding again must reproduce the saved bytes exactly.
  EXPECT_EQ(encodeConfig(*back), readFile(p));
  EXPECT_EQ(back->Secrets[0].Since, validConfig().Secrets[0].Since);
}

TEST(ConfigEdit, KeepsOtherKeysAndTheirOrder) {
  TempDir dir;
  std::string p = dir.file("node.json");
  ASSERT_TRUE(Save(validConfig(), p));
  // An unknown key and "Locked" with a capital L, before the known keys end.
  std::string text = readFile(p);
  text.insert(text.find("\"key\""), "\"zeta\": {\"a\": [1, 2.50]},\n  \"Locked\": true,\n  ");
  writeFile(p, text);

  // The edit names "locked" while the file spells it "Locked": the key is matched without regard
  // to case and keeps the file's spelling.
  auto r = editConfig(p, writeKeepingOwner, [](const Config&) { return configEdit{"locked", false}; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->first.Locked);
  std::string after = readFile(p);
  // The unknown member is indented afresh, but 2.50 keeps its trailing zero, which a trip through
  // a double would lose.
  EXPECT_NE(after.find("\"zeta\": {\n    \"a\": [\n      1,\n      2.50\n    ]\n  },\n  \"Locked\": false,"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("\"locked\""), std::string::npos) << "replaced, not duplicated";

  // An absent key is appended last.
  ASSERT_TRUE(editConfig(p, writeKeepingOwner, [](const Config&) { return configEdit{"allowPrivate", true}; }));
  after = readFile(p);
  EXPECT_TRUE(after.ends_with("\"allowPrivate\": true\n}\n")) << after;

  // An edit that fails validation is refused and changes nothing.
  auto bad = editConfig(p, writeKeepingOwner, [](const Config&) { return configEdit{"ports", "tcp:1,tls:1"}; });
  ASSERT_FALSE(bad);
  // The error answers to both kinds, so a caller can tell a refused edit from a file that was
  // already bad.
  EXPECT_TRUE(errs::Is(bad.error(), ErrInvalidSetting));
  EXPECT_TRUE(errs::Is(bad.error(), ErrConfig));
  EXPECT_EQ(bad.error().Message(), "node: invalid configuration: ports: tcp port 1 is named twice");
  EXPECT_EQ(readFile(p), after);
}

TEST(ConfigEdit, FieldsOfAnEmptyObject) {
  EXPECT_EQ(writeFields({}), "{\n}\n");
  auto f = readFields(" [1]");
  ASSERT_FALSE(f);
  EXPECT_TRUE(errs::Is(f.error(), ErrConfig));
}

TEST(Rotation, KeepsThreePreviousSecrets) {
  std::array<uint8_t, 32> fresh{};
  Time now = NowUTC();
  // The last member marks the time as set; Time{} leaves it unset.
  auto at = [](int64_t s) { return Time{s, 0, 0, true}; };
  std::vector<AccessSecret> three = {{"c", at(300)}, {"b", at(200)}, {"a", at(100)}};
  // Lists run newest first. Three old secrets plus the fresh one make four, exactly maxSecrets, so
  // nothing is dropped.
  auto r3 = rotateSecrets(three, fresh, now);
  EXPECT_EQ(r3.secrets.size(), 4u);
  EXPECT_FALSE(r3.dropped);
  EXPECT_EQ(r3.secrets[0].Since, now);

  std::vector<AccessSecret> four = {{"d", at(400)}, {"c", at(300)}, {"b", Time{}}, {"a", at(100)}};
  auto r4 = rotateSecrets(four, fresh, now);
  // Four old plus one fresh would be five, so "a", the oldest, goes and "b" becomes the last
  // entry.
  ASSERT_EQ(r4.secrets.size(), 4u);
  EXPECT_TRUE(r4.dropped);
  EXPECT_EQ(r4.secrets[3].Key, "b");
  // The oldest kept entry has no time: the next newer one gives the cut-off.
  EXPECT_EQ(r4.cutoff, at(300));
}

TEST(ConfigLink, NeverPrintsTheSecret) {
  auto l = Link(validConfig());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Reveal().starts_with("vrx://node.example?v=1&k="));
  EXPECT_EQ(fmt::format("{}", *l), "[redacted]");
  EXPECT_EQ(gofmt::Sprintf("%v", *l), "[redacted]");
}

TEST(ConfigCreate, RefusesExistingFileAndRunningNode) {
  TempDir dir;
  std::string p = dir.file("etc/node.json");
  auto first = CreateConfig(p, false, "node.example", defaultPorts, "", true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(LoadConfig(p)->AllowPrivate);
  auto again = CreateConfig(p, false, "node.example", defaultPorts, "", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errs::Is(again.error(), ErrConfigExists));

  // The lock must stay held through the next call: force overrides the existing file, but not a
  // lock someone else has.
  auto held = LockConfigDir(dir.file("etc"), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto forced = CreateConfig(p, true, "node.example", defaultPorts, "", false);
  ASSERT_FALSE(forced);
  EXPECT_TRUE(errs::Is(forced.error(), ErrNodeRunning));
  // AllowPrivate is the marker: only the first call passed true, so either later call replacing
  // the file would have turned it to false.
  EXPECT_TRUE(LoadConfig(p)->AllowPrivate) << "nothing was written";
}

TEST(Ephemeral, OverlapWithTheKernelRange) {
  TempDir dir;
  // The path is a global shared by the whole test program, so it is put back at the end.
  std::string saved = ephemeralRangePath;
  ephemeralRangePath = dir.file("range");
  writeFile(ephemeralRangePath, "32768\t60999\n");
  // 40000-40010 lies inside 32768-60999, and 20000-20999 further down ends below it. The result
  // gives the kernel's range, not the overlapping part.
  auto in = EphemeralOverlap("tls:443,udp:40000-40010");
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->overlap);
  EXPECT_EQ(in->first, 32768);
  EXPECT_EQ(in->last, 60999);
  EXPECT_FALSE(EphemeralOverlap("udp:20000-20999")->overlap);
  writeFile(ephemeralRangePath, "5 1\n");
  // This tests the Result itself, not its overlap flag: a reversed range is an error, and so is a
  // missing file below, rather than an answer of no overlap.
  EXPECT_FALSE(EphemeralOverlap("udp:3"));
  ephemeralRangePath = dir.file("absent");
  EXPECT_FALSE(EphemeralOverlap("udp:3"));
  ephemeralRangePath = saved;
}

}  // namespace
}  // namespace vrx::node
