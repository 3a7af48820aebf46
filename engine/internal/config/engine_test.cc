/*
 * Tests the configuration document from its text form to its files: defaults, encoding and
 * decoding, validation, sealed secrets, nodes and links, ids, DNS addresses, and saving and
 * loading with the last-known-good copy. The EngineConfig fixture gives each of its tests a
 * temporary directory with a machine key path inside it, so that sealing and files stay apart from
 * other tests; the id and address tables need neither. Larger tests are tables of cases run by one
 * loop, with functions that change or check an Engine. Many rows compare the whole error text, so
 * rewording a message means changing its row as well. The last test forks children and kills them
 * while they save.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/config/atomic.h"
#include "engine/internal/config/document.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/config/level.h"
#include "engine/internal/secret/seal.h"

namespace vrx::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which then shows up as a failed comparison
// in the test.
std::string readText(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on. Unlike Save it checks nothing, which lets tests write documents that are
// invalid.
void writeText(const std::string& p, std::string_view s) { std::ofstream(p) << s; }

// Fixture for tests that seal secrets or touch files. SetUp has to run before any sealing, since
// NodeFromLink and SetInboundPassword both need the machine key.
class EngineConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vrx-engineconf-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    secret::SetMachineKeyPath(dir_ + "/machine.key");
  }
  void TearDown() override {
    // The path is set through a free function and would outlast this test, so it is changed before
    // the directory it points into is removed.
    secret::SetMachineKeyPath("");
    fs::remove_all(dir_);
  }

  // The same seed gives the same link, so a test can build it again to compare instead of keeping
  // it. With seed 1 the node key is the bytes 1 to 32, each secret byte is 0x5b and each pin byte
  // 0x41.
  static link::Link sampleLink(uint8_t seed) {
    link::Link l;
    l.Host = "node.example.org";
    for (size_t i = 0; i < 32; ++i) l.NodeKey[i] = static_cast<uint8_t>(seed + i);
    std::array<uint8_t, 32> s{};
    // A seed of 0x5a would make the secret all zero. The seeds used here, 1 and 7, give 0x5b and
    // 0x5d.
    s.fill(static_cast<uint8_t>(seed ^ 0x5a));
    l.Secret = secret::KeyFromArray(s);
    l.Transports = {{link::TLS, 443, 0}, {link::UDP, 20000, 20099}};
    l.Pin.fill(static_cast<uint8_t>(seed + 0x40));
    return l;
  }
  // The defaults with one node "edge".
  Engine withNode() {
    Engine e = Defaults();
    auto n = NodeFromLink("edge", sampleLink(1));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. The other tests rely on this too.
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    e.Nodes.push_back(*n);
    return e;
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
};

// Gives a result that was read without error a text of its own, so comparing it with an expected
// message fails legibly instead of asking a good result for its error.
std::string errText(const Result<Engine>& r) { return r ? std::string("(no error)") : r.error().Message(); }

TEST_F(EngineConfig, DefaultsWrittenAsTheGoldenFile) {
  auto text = encode(Defaults());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // Needs VRX_SOURCE_DIR in the environment, naming the directory that holds testdata.
  std::string golden = readText(std::string(std::getenv("VRX_SOURCE_DIR")) + "/testdata/config/defaults.json");
  // Compared byte for byte, so a changed default, key order or layout has to go into the golden
  // file too.
  EXPECT_EQ(*text, golden);
  auto back = decode(*text);
  ASSERT_TRUE(back.has_value()) << errText(back);
  EXPECT_EQ(*back, Defaults());
  // No key at all reads as the defaults too, and "desired" is read key by key.
  EXPECT_EQ(*decode("{}"), Defaults());
  // Only "connected" is given, so Selection has to keep its default instead of being cleared along
  // with the object.
  auto connected = decode(R"({"desired": {"connected": true}})");
  ASSERT_TRUE(connected.has_value()) << errText(connected);
  EXPECT_TRUE(connected->Desired.Connected);
  EXPECT_EQ(connected->Desired.Selection, "auto");
}

// Fills the document, encodes it, decodes the text and encodes the result again. The decoded
// document is not compared with the one put in, because encoding brings addresses and rule order
// into canonical form.
TEST_F(EngineConfig, RoundTripOfAFullDocument) {
  Engine e = withNode();
  e.Nodes[0].Label = "Edge <1> & co";
  e.Nodes[0].SNI = "cdn.example.org";
  e.Nodes[0].Carriers.Mode = {"udp", true};
  e.Nodes[0].Carriers.MaxAge = {30min, true};
  // A zero that is set differs from an override that is not set: it has to appear in the text,
  // which is checked below.
  e.Nodes[0].Carriers.ByteBudget = {0, true};
  e.Desired = {true, "edge"};
  e.Settings.DefaultAction = {"node", "edge"};
  // The largest 64-bit value. Reading it through a signed integer or a double would lose it, and
  // the second encoding would then differ.
  e.Settings.CarriersByteBudget = 18446744073709551615ull;
  ASSERT_TRUE(e.Settings.SetInboundPassword(secret::NewText("hunter2")).has_value());
  e.Settings.Username = "me";
  // These entries are initialised by position, so a member added in the middle of one of the
  // structs shifts the values after it.
  e.Rules.push_back({"r1", 5, {"curl"}, {"keyword:ads"}, {}, {"443", "8000-8080"}, "tcp", "node", "edge"});
  // The address has no port, so that the canonical form has one to add. The next server's address
  // has zero groups to shorten.
  e.DNSServers.push_back({"quad9", "Quad9", "9.9.9.9", "udp", "direct", ""});
  e.DNSServers.push_back({"v6", "", "[2001:db8:0:0::53]:5353", "tcp", "node", "auto"});
  // Added with order 7 ahead of the rule with order 3, so that sorting has something to swap.
  e.DNSRules.push_back({"d2", 7, {"example.com"}, "server", "quad9"});
  e.DNSRules.push_back({"d1", 3, {"ads.example"}, "block", ""});
  auto text = encode(e);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find(R"("label": "Edge \u003c1\u003e \u0026 co")"), std::string::npos);
  EXPECT_NE(text->find(R"("byteBudget": 0)"), std::string::npos) << "an override set to 0 is written";
  EXPECT_NE(text->find(R"("address": "[2001:db8::53]:5353")"), std::string::npos);
  auto back = decode(*text);
  ASSERT_TRUE(back.has_value()) << errText(back);
  // The canonical form: the DNS rules sorted by order, addresses with their
  // port; the caller's document is left as it was.
  EXPECT_EQ(back->DNSRules[0].ID, "d1");
  EXPECT_EQ(back->DNSServers[0].Address, "9.9.9.9:53");
  EXPECT_EQ(e.DNSServers[0].Address, "9.9.9.9");
  // Encoding the canonical form changes nothing more, so a document loaded and saved again stays
  // the same text.
  EXPECT_EQ(*encode(*back), *text);
  auto pw = back->Settings.InboundPassword();
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(pw->Reveal(), "hunter2");
  auto l = back->Nodes[0].Link();
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // The secret has gone through sealing, base64, JSON and back. Link unseals it with the same
  // machine key that sealed it in withNode.
  EXPECT_TRUE(l->Secret.Equal(sampleLink(1).Secret));
}

TEST_F(EngineConfig, NodesAndLinks) {
  // A link without TLS needs no pin: an all-zero pin is left out.
  link::Link l = sampleLink(7);
  l.Transports = {{link::UDP, 20000, 20099}};
  l.Pin.fill(0);
  auto n = NodeFromLink("n1", l);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_TRUE(n->Pin.empty());
  EXPECT_TRUE(n->Enabled);
  EXPECT_EQ(n->Transports, "udp:20000-20099");
  EXPECT_EQ(n->NodeKey, NodeKeyString(l.NodeKey));
  // An empty Pin is skipped by link instead of being decoded, where it would fail for not being 32
  // bytes.
  EXPECT_TRUE(n->link(false).has_value());
  // A pin comes back as it was.
  l = sampleLink(7);
  l.Pin.fill(0xab);
  n = NodeFromLink("n1", l);
  ASSERT_TRUE(n.has_value());
  // 32 bytes are 256 bits, and at 6 bits a character without padding that takes 43 characters.
  EXPECT_EQ(n->Pin.size(), 43u);
  auto pub = n->PublicLink();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Pin, l.Pin);
  // PublicLink passes its checks with a placeholder secret, which must not reach the caller.
  EXPECT_TRUE(pub->Secret.IsZero());

  // Node keys and pins read back strictly.
  Node bad = *n;
  // Well-formed base64url that is one byte short, so that only the length check in decode32 can
  // refuse it.
  bad.NodeKey = b64::RawURLEncode(std::vector<uint8_t>(31, 1));
  EXPECT_TRUE(errs::Is(bad.link(false).error(), link::ErrKey));
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  bad.NodeKey = n->NodeKey;
  // The 43rd character carries 4 bits of data and 2 unused bits, which are zero in a proper
  // encoding. This key ends in the byte 0x26, so its last character is 'Y' at index 24; setting
  // the lowest bit gives 'Z' at 25. The data bits are the same, so only strict decoding tells the
  // two apart.
  bad.NodeKey.back() = alphabet[alphabet.find(bad.NodeKey.back()) | 1];  // an unused bit set
  EXPECT_TRUE(errs::Is(bad.link(false).error(), link::ErrKey));
  // Each case starts again from the good node, so that a single field is wrong and the error can
  // be traced to it.
  bad = *n;
  bad.Pin = "short";
  EXPECT_TRUE(errs::Is(bad.link(false).error(), link::ErrPin));
  bad = *n;
  bad.Secret = "not base64!";
  EXPECT_TRUE(errs::Is(bad.link(false).error(), link::ErrSecret));
  bad = *n;
  bad.Transports = "ftp:21";
  // Only the refusal is checked here, not which error it is.
  EXPECT_FALSE(bad.link(false).has_value());

  // A secret that does not unseal here fails Link, not the check.
  bad = *n;
  // Three bytes of proper base64 pass the check for empty or undecodable text. The fault appears
  // only when link tries to unseal them.
  bad.Secret = b64::StdEncode(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(bad.link(false).has_value());
  EXPECT_FALSE(bad.Link().has_value());
}

TEST_F(EngineConfig, ProxyPassword) {
  Settings s;
  // Having no password is a normal state: the result holds an unset text and no error.
  auto none = s.InboundPassword();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsZero());
  // 255 is maxCredential itself, so the bound is inclusive; the 256 below is the first length
  // refused.
  ASSERT_TRUE(s.SetInboundPassword(secret::NewText(std::string(255, 'p'))).has_value());
  EXPECT_EQ(s.InboundPassword()->Reveal(), std::string(255, 'p'));
  // Kept so that the refused call below can be shown to leave the stored password alone.
  std::string sealed = s.Password;
  auto long_ = s.SetInboundPassword(secret::NewText(std::string(256, 'p')));
  EXPECT_EQ(long_.error().Message(), "config: invalid: inbound.password must be 1 to 255 bytes");
  EXPECT_EQ(s.Password, sealed);
  ASSERT_TRUE(s.SetInboundPassword(secret::Text()).has_value());
  EXPECT_TRUE(s.Password.empty());

  // Written straight into the field, as a document read from a file would do it, since
  // SetInboundPassword could not produce such text.
  s.Password = "%%%";
  EXPECT_EQ(s.InboundPassword().error().Message(), "config: invalid: inbound.password is not sealed");
  s.Password = b64::StdEncode(std::vector<uint8_t>{1, 2, 3});  // base64, but nothing this machine sealed
  auto bad = s.InboundPassword();
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 finds the prefix only at the very start. The rest of the message is left
  // open.
  EXPECT_EQ(bad.error().Message().rfind("config: inbound.password: secret: ", 0), 0u) << bad.error().Message();
  // The text is well formed, so the document does not count as invalid merely because the password
  // cannot be unsealed here.
  EXPECT_FALSE(errs::Is(bad.error(), ErrInvalid));
}

// Covers the choices of freeID: ids that are no number after the prefix ("node5", "n+3" and a bare
// "n"), leading zeros, the largest 64-bit number, and one beyond it. With the largest number in
// use the search starts from 1, so "n1" and "n2" in use as well give "n3".
TEST(FreeID, Table) {
  struct Case {
    std::vector<std::string_view> used;
    const char* want;
  } cases[] = {
      {{}, "n1"},
      {{"n1", "n7"}, "n8"},
      {{"n1", "n2", "x9"}, "n3"},
      {{"node5"}, "n1"},
      {{"n007"}, "n8"},
      {{"n+3", "n-1", "n"}, "n1"},
      {{"n18446744073709551615"}, "n1"},
      {{"n18446744073709551615", "n1", "n2"}, "n3"},
      {{"n18446744073709551616"}, "n1"},  // beyond 64 bits: no number
  };
  for (const auto& c : cases) EXPECT_EQ(freeID("n", c.used), c.want) << c.want;
}

TEST(DNSAddress, Forms) {
  struct Case {
    const char* in;
    const char* want;  // canonical text, or the error
    bool ok;
  } cases[] = {
      {"9.9.9.9", "9.9.9.9:53", true},
      {"9.9.9.9:5353", "9.9.9.9:5353", true},
      {"::ffff:9.9.9.9", "9.9.9.9:53", true},
      {"[::ffff:9.9.9.9]:853", "9.9.9.9:853", true},
      {"2001:DB8:0::1", "[2001:db8::1]:53", true},
      {"[2001:db8::1]:53", "[2001:db8::1]:53", true},
      {"dns.example", "\"dns.example\" is neither an IP address nor IP:port", false},
      {"2001:db8::1:53x", "\"2001:db8::1:53x\" is neither an IP address nor IP:port", false},
      {"fe80::1%eth0", "\"fe80::1%eth0\" has a zone", false},
      {"1.2.3.4:0", "\"1.2.3.4:0\" has port 0", false},
      {"198.18.0.2", "198.18.0.2 is an address of the capture's adapter", false},
      {"198.19.255.255:53", "198.19.255.255 is an address of the capture's adapter", false},
      {"[fd58:a6c2:93d1::2]:53", "fd58:a6c2:93d1::2 is an address of the capture's adapter", false},
      {"198.20.0.1", "198.20.0.1:53", true},
  };
  for (const auto& c : cases) {
    // The parse result is checked in every row. A good row then compares the canonical text, a
    // refused one the error.
    auto r = parseDNSAddress(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(canonicalDNSAddress(c.in), c.want);
    else EXPECT_EQ(r.error().Message(), c.want);
  }
  // A text that does not parse comes back unchanged, so it can still be shown as it was written.
  EXPECT_EQ(canonicalDNSAddress("dns.example"), "dns.example");
}

// Every check of Validate, in order, with its text; the document is the
// defaults with the node "edge", changed by one mutation.
TEST_F(EngineConfig, ValidationTable) {
  // A change must not trip an earlier check than the one its row names, since Validate reports the
  // first problem. The rows with the password "AAAA" set a value that is merely base64: it gets
  // past the password check without being a sealed text.
  struct Case {
    std::function<void(Engine&)> change;
    std::string want;  // after "config: invalid: "; empty: valid
    bool limit = false;
  };
  // Goes beyond the written size while the number of rules stays allowed: 16 rules of 1024 domains
  // make 16384 entries. Each name has 38 characters and takes about 50 bytes with quotes, comma
  // and indentation, some 819200 bytes in all. The expected 820864 therefore depends on the layout
  // that encode writes.
  auto bigRules = [](Engine& e) {
    e.Rules.clear();
    for (int r = 0; r < 16; ++r) {
      policy::Rule rule{"big" + std::to_string(r), r, {}, {}, {}, {}, "", "direct", ""};
      for (int i = 0; i < 1024; ++i) rule.Domains.push_back(fmt::format("host-{:05}-padding-padding.example.org", i));
      e.Rules.push_back(std::move(rule));
    }
  };
  std::vector<Case> cases = {
      {[](Engine&) {}, ""},
      {[](Engine& e) { e.Settings.InboundListen = "localhost:1080"; }, "inbound.listen: ParseAddr(\"localhost\"): not an IP address"},
      {[](Engine& e) { e.Settings.Username = "u"; }, "inbound.username and inbound.password are set together or not at all"},
      {[](Engine& e) { e.Settings.Username = std::string(256, 'u'), e.Settings.Password = "AAAA"; },
       "inbound.username must be 1 to 255 bytes without ':'"},
      {[](Engine& e) { e.Settings.Username = "a:b", e.Settings.Password = "AAAA"; }, "inbound.username must be 1 to 255 bytes without ':'"},
      {[](Engine& e) { e.Settings.Username = std::string(255, 'u'), e.Settings.Password = "AAAA"; }, ""},
      {[](Engine& e) { e.Settings.Username = "u", e.Settings.Password = "not base64"; }, "inbound.password is not sealed"},
      {[](Engine& e) { e.Settings.InboundListen = "0.0.0.0:1080", e.Settings.AllowLan = true; },
       "inbound.listen beyond loopback needs inbound.allowLan and credentials"},
      {[](Engine& e) { e.Settings.InboundListen = "[::1]:1080"; }, ""},
      {[](Engine& e) { e.Settings.InboundListen = "[::ffff:127.0.0.1]:1080"; }, ""},
      {[](Engine& e) { e.Settings.FailMode = "half"; }, "tunnel.failMode must be closed or open"},
      {[](Engine& e) { e.Settings.FailClosedWait = 0s; }, ""},
      {[](Engine& e) { e.Settings.FailClosedWait = 300s; }, ""},
      {[](Engine& e) { e.Settings.FailClosedWait = 301s; }, "tunnel.failClosedWait out of range"},
      {[](Engine& e) { e.Settings.FailClosedWait = -1s; }, "tunnel.failClosedWait out of range"},
      {[](Engine& e) { e.Settings.CarriersMode = "quic"; }, "carriers.mode must be auto, udp or tcp"},
      {[](Engine& e) { e.Settings.CarriersUDP = 0; }, "carriers.udp must be 1 to 6"},
      {[](Engine& e) { e.Settings.CarriersTarget = 9; }, "carriers.target must be 1 to 8"},
      {[](Engine& e) { e.Settings.CarriersMaxAge = 59s; }, "carriers.maxAge must be 1m to 24h"},
      {[](Engine& e) { e.Settings.CarriersMaxAge = 24h; }, ""},
      {[](Engine& e) { e.Settings.CarriersByteBudget = 1048575; }, "carriers.byteBudget must be 0 (off) or at least 1 MiB"},
      {[](Engine& e) { e.Settings.CarriersByteBudget = 1048576; }, ""},
      {[](Engine& e) { e.Settings.MemoryBudgetMiB = 1792, e.Settings.SoftLimitMiB = 1920; }, ""},
      {[](Engine& e) { e.Settings.MemoryBudgetMiB = 1793, e.Settings.SoftLimitMiB = 1920; }, "memory.budgetMiB must be 32 to 1792"},
      {[](Engine& e) { e.Settings.MemoryBudgetMiB = 1792, e.Settings.SoftLimitMiB = 1919; },
       "memory.softLimitMiB must be 128 to 1920 and at least memory.budgetMiB + 128"},
      {[](Engine& e) { e.Settings.LogLevel = "trace"; }, "log.level must be debug, info, warn or error"},
      {[this](Engine& e) {
         // push_back may take an element of its own vector. The copies share their id and key, yet
         // the error is about 71 nodes, so the count has to be checked before uniqueness.
         for (int i = 0; i < 70; ++i) e.Nodes.push_back(e.Nodes[0]);
       },
       "config: beyond a bound: 71 nodes, at most 64", true},
      {[](Engine& e) { e.Rules.resize(257, e.Rules[0]); }, "config: beyond a bound: 257 rules, at most 256", true},
      {[](Engine& e) { e.Nodes[0].ID = "Edge"; }, "node id \"Edge\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {[](Engine& e) { e.Nodes.push_back(e.Nodes[0]); }, "node ids must be unique"},
      {[](Engine& e) { e.Nodes.push_back(e.Nodes[0]), e.Nodes[1].ID = "other"; }, "two nodes share a node key"},
      {[](Engine& e) { e.Nodes[0].NodeKey = "AAAA"; }, "node edge: link: invalid node key"},
      {[](Engine& e) { e.Nodes[0].Carriers.UDP = {7, true}; }, "node edge: carriers.udp must be 1 to 6"},
      {[](Engine& e) { e.Desired.Selection = "gone"; }, "desired.selection \"gone\" is neither auto nor a configured node"},
      {[](Engine& e) { e.Desired.Selection = "edge"; }, ""},
      {[](Engine& e) { e.Rules[0].ID = "Bad"; }, "policy: invalid rule: rule id \"Bad\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {bigRules, "config: beyond a bound: the rules take 820864 bytes of engine.json, at most 524288", true},
      {[](Engine& e) { e.Settings.DefaultAction = {"node", "gone"}; }, "defaultAction names node \"gone\", which is not configured"},
      {[](Engine& e) { e.Rules[1].Action = "node", e.Rules[1].Node = "auto"; }, ""},
      {[](Engine& e) { e.Rules[1].Action = "node", e.Rules[1].Node = "gone"; },
       "rule lan-ips names node \"gone\", which is not configured"},
      {[](Engine& e) { e.DNSServers.resize(17, {"s", "", "9.9.9.9:53", "udp", "direct", ""}); },
       "config: beyond a bound: 17 DNS servers, at most 16", true},
      {[](Engine& e) { e.DNSServers.push_back({"route", "", "9.9.9.9:53", "udp", "direct", ""}); },
       "DNS server id \"route\": want 1 to 32 of a-z, 0-9, - and _, other than network, node, route, block and auto"},
      {[](Engine& e) { e.DNSServers.resize(2, {"s", "", "9.9.9.9:53", "udp", "direct", ""}); }, "DNS server ids must be unique"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "a\x01", "9.9.9.9:53", "udp", "direct", ""}); },
       "DNS server s: label: at most 64 bytes of UTF-8 without control characters"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "\xC2\x85", "9.9.9.9:53", "udp", "direct", ""}); },
       "DNS server s: label: at most 64 bytes of UTF-8 without control characters"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "1.2.3.4:0", "udp", "direct", ""}); }, "DNS server s: address: \"1.2.3.4:0\" has port 0"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "doh", "direct", ""}); }, "DNS server s: transport \"doh\": want udp or tcp"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "udp", "node", ""}); }, "DNS server s: path node needs a node: auto or a node id"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "udp", "node", "gone"}); },
       "DNS server s: path node names node \"gone\", which is not configured"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "127.0.0.1:53", "udp", "node", "auto"}); },
       "DNS server s: path node: no node reaches 127.0.0.1, a loopback, link-local, multicast or unspecified address"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "udp", "node", "edge"}); }, ""},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "udp", "direct", "auto"}); },
       "DNS server s: node \"auto\" is given, but only path node takes one"},
      {[](Engine& e) { e.DNSServers.push_back({"s", "", "9.9.9.9:53", "udp", "tunnel", ""}); }, "DNS server s: path \"tunnel\": want direct, node or rules"},
      {[](Engine& e) { e.DNSRules.resize(257, {"d", 0, {}, "block", ""}); }, "config: beyond a bound: 257 DNS rules, at most 256", true},
      {[](Engine& e) { e.DNSRules.push_back({"node", 0, {}, "block", ""}); },
       "DNS rule id \"node\": want 1 to 32 of a-z, 0-9, - and _, other than network, node, route, block and auto"},
      {[](Engine& e) { e.DNSRules.resize(2, {"d", 0, {}, "block", ""}); }, "DNS rule id \"d\" is used twice"},
      {[](Engine& e) { e.DNSRules.push_back({"d", 0, {}, "block", "network"}); },
       "DNS rule d: server \"network\" is given, but only action server takes one"},
      {[](Engine& e) { e.DNSRules.push_back({"d", 0, {}, "server", ""}); },
       "DNS rule d: action server needs a server: network, node or a configured server"},
      {[](Engine& e) { e.DNSRules.push_back({"d", 0, {"example.com"}, "server", "network"}); }, ""},
      {[](Engine& e) { e.DNSRules.push_back({"d", 0, {}, "server", "quad9"}); },
       "DNS rule d names the server \"quad9\", which is neither network, node nor a configured server"},
      {[](Engine& e) { e.DNSRules.push_back({"d", 0, {}, "forward", ""}); }, "DNS rule d: action \"forward\": want server or block"},
      {[](Engine& e) {
         // A good rule stands first, so the message has to name the rule that holds the bad entry
         // and not simply the first one.
         e.DNSRules.push_back({"ok", 0, {"example.com"}, "block", ""});
         e.DNSRules.push_back({"bad", 1, {"full:"}, "block", ""});
       },
       "DNS rule bad: domains entry \"full:\": not a domain name"},
      {[](Engine& e) { e.Settings.DNSDefault = "quad9"; }, "dns.default \"quad9\" is neither route nor a server"},
      {[](Engine& e) { e.Settings.DNSRouteDirect = "route"; }, "dns.routeDirect \"route\" is not a server"},
      {[](Engine& e) { e.Settings.DNSRouteNode = "x"; }, "dns.routeNode \"x\" is not a server"},
      {[](Engine& e) { e.Settings.DNSTunnel.resize(5, "1.1.1.1:53"); }, "dns.tunnel takes 1 to 4 addresses, not 5"},
      {[](Engine& e) { e.Settings.DNSTunnel.clear(); }, "dns.tunnel takes 1 to 4 addresses, not 0"},
      {[](Engine& e) { e.Settings.DNSTunnel[0] = "198.18.0.2"; }, "dns.tunnel: 198.18.0.2 is an address of the capture's adapter"},
      {[](Engine& e) { e.Settings.GeoSiteURL = "http://example.org/x.dat"; }, "geo.siteUrl: geo: invalid URL: not https"},
      {[](Engine& e) { e.Settings.GeoIPURL = "https://user@example.org/x.dat"; }, "geo.ipUrl: geo: invalid URL: holds user information"},
      {[](Engine& e) { e.Settings.GeoUpdateInterval = 30min; }, "geo.updateInterval must be 1h to 720h"},
      {[](Engine& e) { e.Settings.GeoUpdateInterval = 720h; }, ""},
      {[](Engine& e) {
         // Within the bound in the rules and in the DNS rules, beyond it
         // together.
         policy::Rule r{"geo", 30, {}, {}, {}, {}, "", "block", ""};
         for (int i = 0; i < 40; ++i) r.Domains.push_back("geosite:r" + std::to_string(i));
         e.Rules.push_back(r);
         // One category in each rule, none of them among r0 to r39, so the 80 is reached only if
         // the domains of every DNS rule are gathered along with the routing rules.
         for (int i = 0; i < 40; ++i) e.DNSRules.push_back({"g" + std::to_string(i), 0, {"geosite:d" + std::to_string(i)}, "block", ""});
       },
       "config: beyond a bound: policy: invalid rule: policy: beyond a bound: 80 distinct geosite categories, at most 64", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new document for each row, so that changes do not add up.
    Engine e = withNode();
    cases[i].change(e);
    auto v = e.Validate();
    if (cases[i].want.empty()) {
      EXPECT_TRUE(v.has_value()) << "case " << i << ": " << v.error().Message();
      continue;
    }
    // Stops the test here on a document that was wrongly accepted, because the checks below read
    // the error.
    ASSERT_FALSE(v.has_value()) << "case " << i << " " << cases[i].want;
    EXPECT_EQ(v.error().Message(), "config: invalid: " + cases[i].want) << "case " << i;
    EXPECT_TRUE(errs::Is(v.error(), ErrInvalid)) << "case " << i;
    // Compared with the expected value instead of only tested for true, so an ErrLimit on an
    // ordinary refusal fails as well.
    EXPECT_EQ(errs::Is(v.error(), ErrLimit), cases[i].limit) << "case " << i;
  }
}

// Wraps settings members, given without their outer braces, into a document. With no version the
// key is left out altogether, and decode then mends the settings as it does for an early schema.
std::string withSettings(std::string_view inner, std::string_view version = "") {
  std::string v = version.empty() ? "" : "\"version\": " + std::string(version) + ", ";
  return "{" + v + "\"settings\": {" + std::string(inner) + "}}";
}

TEST_F(EngineConfig, DecodeEdges) {
  struct Case {
    // The text is decoded as it stands. A row with an error text expects that refusal; the others
    // may carry a check of the document that was read.
    std::string text;
    std::string err;  // the whole text; empty: read
    std::function<void(const Engine&)> check = nullptr;
  };
  // The document object is a level of its own, so 31 arrays make 32 levels, the most allowed, and
  // 32 arrays make 33.
  auto nested = [](int arrays) {
    return R"({"rules": [], "nodes": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  std::string rules256;
  // Doubled braces come out as single ones in the format string. The 256 rules are as many as a
  // document may hold, so reading them as version 4 leaves no room for the connectivity-check rule
  // and the count stays 256.
  for (int i = 0; i < 256; ++i) rules256 += (i ? "," : "") + fmt::format(R"({{"id":"r{}","order":{},"ports":["1"],"action":"direct"}})", i, i);
  // In documents before version 4 a budget of 2048 is lowered to 1792, and the soft limit rises to
  // 1792 + 128 = 1920. A budget of 1000 is kept, while its soft limit of 500 rises to 1128. From
  // version 4 on, a budget of 2048 or an unknown log level is refused instead.
  std::vector<Case> cases = {
      {R"([])", "config: invalid: json: the document is not a JSON object"},
      {R"({"version": 8} {})", "config: invalid: json: invalid character \"{\" after top-level value"},
      {R"({"version": 9, "Version": 9, "bogus": 1, "settings": {"log.level": "loud"}})", "config: written by a newer version"},
      {R"({"version": 9, )", "config: invalid: json: incomplete JSON at offset 15"},
      {R"({"version": 8, "Version": 8})", "config: invalid: the key \"Version\" is given twice in one object, in some letter case"},
      {R"({"version": "8"})", "config: invalid: json: version: want an integer"},
      {R"({"version": 8.0})", "config: invalid: json: version: want an integer"},
      {R"({"settings": []})", "config: invalid: json: settings: want an object"},
      {R"({"nodes": [{"id": "a"}], "dnsRules": [{"id": "a"}]})", "config: invalid: node a: link: invalid node key"},
      {withSettings(R"("LOG.LEVEL": "debug")"), "", [](const Engine& e) { EXPECT_EQ(e.Settings.LogLevel, "debug"); }},
      {R"({"bogus": 1})", "config: invalid: json: unknown key \"bogus\""},
      {withSettings(R"("defaultAction": {"action": "direct", "extra": 1})"),
       "config: invalid: json: unknown key \"extra\" in settings.defaultAction"},
      {nested(32), "config: invalid: nested deeper than 32 levels"},
      {withSettings(R"("carriers.udp": 2.0)"), "config: invalid: json: settings.carriers.udp: want a whole number within 64 bits"},
      {withSettings(R"("carriers.udp": 2e0)"), "config: invalid: json: settings.carriers.udp: want a whole number within 64 bits"},
      {withSettings(R"("carriers.udp": 9223372036854775808)"),
       "config: invalid: json: settings.carriers.udp: want a whole number within 64 bits"},
      {withSettings(R"("carriers.byteBudget": -1)"),
       "config: invalid: json: settings.carriers.byteBudget: want a whole number from 0 within 64 bits"},
      {withSettings(R"("carriers.byteBudget": 18446744073709551616)"),
       "config: invalid: json: settings.carriers.byteBudget: want a whole number from 0 within 64 bits"},
      {withSettings(R"("carriers.maxAge": 900)"), "config: invalid: json: settings.carriers.maxAge: want a duration text such as 15m0s"},
      {withSettings(R"("carriers.maxAge": "15 minutes")"),
       "config: invalid: json: settings.carriers.maxAge: time: unknown unit \" minutes\" in duration \"15 minutes\""},
      {withSettings(R"("carriers.maxAge": "1h30m", "capture.enabled": true)"), "",
       [](const Engine& e) { EXPECT_EQ(e.Settings.CarriersMaxAge, 90min); EXPECT_TRUE(e.Settings.CaptureEnabled); }},
      {withSettings(R"("log.level": null, "dns.tunnel": ["9.9.9.9"])"), "",
       [](const Engine& e) {
         // A null keeps the default for the log level, but for "dns.tunnel" it leaves an empty
         // list, which the next row shows being refused.
         EXPECT_EQ(e.Settings.LogLevel, "info");
         EXPECT_EQ(e.Settings.DNSTunnel, std::vector<std::string>{"9.9.9.9:53"});
       }},
      {withSettings(R"("dns.tunnel": null)"), "config: invalid: dns.tunnel takes 1 to 4 addresses, not 0"},
      // Schemas before 4: the budget, the soft limit and the log level mended.
      {withSettings(R"("memory.budgetMiB": 2048, "memory.softLimitMiB": 1024)"), "",
       [](const Engine& e) { EXPECT_EQ(e.Settings.MemoryBudgetMiB, 1792); EXPECT_EQ(e.Settings.SoftLimitMiB, 1920); }},
      {withSettings(R"("memory.budgetMiB": 1000, "memory.softLimitMiB": 500)", "3"), "",
       [](const Engine& e) { EXPECT_EQ(e.Settings.MemoryBudgetMiB, 1000); EXPECT_EQ(e.Settings.SoftLimitMiB, 1128); }},
      {withSettings(R"("log.level": "trace")", "1"), "", [](const Engine& e) { EXPECT_EQ(e.Settings.LogLevel, "info"); }},
      {withSettings(R"("memory.budgetMiB": 2048, "memory.softLimitMiB": 1920)", "4"),
       "config: invalid: memory.budgetMiB must be 32 to 1792"},
      {withSettings(R"("log.level": "trace")", "4"), "config: invalid: log.level must be debug, info, warn or error"},
      // Schemas before 5: the connectivity-check rule goes first.
      {R"({"version": 4, "rules": [{"id": "a", "order": 5, "action": "direct", "ports": ["80"]},
                                   {"id": "windows-ncsi", "order": 3, "action": "block", "ports": ["81"]}]})",
       "",
       [](const Engine& e) {
         // The id "windows-ncsi" is taken by a rule of the document, so the added one gets the
         // suffix "-2". The input has order 5 before order 3, so the rules also come back sorted.
         // When the lowest order is already INT64_MIN, as in a later row, the added rule shares it
         // and still comes first.
         ASSERT_EQ(e.Rules.size(), 3u);
         EXPECT_EQ(e.Rules[0].ID, "windows-ncsi-2");
         EXPECT_EQ(e.Rules[0].Order, 0);  // below 1, the lowest order counted
         EXPECT_EQ(e.Rules[0].Domains, ncsiRule().Domains);
         EXPECT_EQ(e.Rules[1].ID, "windows-ncsi");
       }},
      {R"({"version": 3, "rules": []})", "",
       [](const Engine& e) {
         // With no other rule to be placed ahead of, the rule is added unchanged, with its own
         // order 0.
         ASSERT_EQ(e.Rules.size(), 1u);
         EXPECT_EQ(e.Rules[0], ncsiRule());
       }},
      {R"({"version": 4, "rules": [{"id": "low", "order": -9223372036854775808, "action": "direct", "ports": ["1"]}]})", "",
       [](const Engine& e) { EXPECT_EQ(e.Rules[0].Order, INT64_MIN); EXPECT_EQ(e.Rules[0].ID, "windows-ncsi"); }},
      {R"({"version": 4, "rules": [)" + rules256 + "]}", "", [](const Engine& e) { EXPECT_EQ(e.Rules.size(), 256u); }},
      {R"({"version": 5, "rules": []})", "", [](const Engine& e) { EXPECT_TRUE(e.Rules.empty()); }},
      {R"({"version": 5})", "", [](const Engine& e) { EXPECT_EQ(e.Rules, DefaultRules()); }},
      {R"({"version": 2, "rules": null})", "", [](const Engine& e) { EXPECT_EQ(e.Rules, std::vector{ncsiRule()}); }},
      // A present default replaces the built-in one whole.
      {withSettings(R"("defaultAction": {"action": "direct"})"), "",
       [](const Engine& e) { EXPECT_EQ(e.Settings.DefaultAction, (policy::Default{"direct", ""})); }},
      {withSettings(R"("defaultAction": null)"), "config: invalid: policy: invalid rule: defaultAction: action \"\": want node, direct or block"},
      {R"({"rules": [{"id": "r", "order": 1, "apps": [], "action": "block", "ports": ["1"]}]})", "",
       [](const Engine& e) { EXPECT_TRUE(e.Rules[0].Apps.empty()); }},
  };
  // The allowed depth is tested on uniqueKeys alone, since nested arrays are not a list of nodes
  // and could not be read as a document.
  EXPECT_TRUE(uniqueKeys(nested(31)).has_value());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = decode(cases[i].text);
    if (cases[i].err.empty()) {
      ASSERT_TRUE(r.has_value()) << "case " << i << ": " << errText(r);
      if (cases[i].check) cases[i].check(*r);
    } else {
      EXPECT_EQ(errText(r), cases[i].err) << "case " << i;
      // If decode accepted the text, the comparison above has failed already and there is no error
      // to examine.
      if (!r) {
        EXPECT_TRUE(errs::Is(r.error(), ErrInvalid) || errs::Is(r.error(), ErrVersion)) << "case " << i;
      }
    }
  }
}

// Follows the two ways an override can look empty: null clears it, so that it is left out when
// written, while 0 is a value and stays.
TEST_F(EngineConfig, OverrideNullAndZero) {
  Engine e = withNode();
  e.Nodes[0].Carriers.UDP = {2, true};
  e.Nodes[0].Carriers.ByteBudget = {0, true};
  std::string text = *encode(e);
  std::string edited = text;
  // Replaces the 8 characters of "udp": 2, which relies on the single space encode puts after the
  // colon. The settings key "carriers.udp" does not match, because the search text has a quote
  // right before udp.
  edited.replace(edited.find("\"udp\": 2"), 8, "\"udp\": null");
  auto r = decode(edited);
  ASSERT_TRUE(r.has_value()) << errText(r);
  EXPECT_FALSE(r->Nodes[0].Carriers.UDP.Set);
  EXPECT_TRUE(r->Nodes[0].Carriers.ByteBudget.Set);
  auto again = *encode(*r);
  EXPECT_EQ(again.find("\"udp\""), std::string::npos);
  EXPECT_NE(again.find("\"byteBudget\": 0"), std::string::npos);
}

TEST_F(EngineConfig, FileSizeBound) {
  std::string body = *encode(Defaults());
  body.pop_back();  // the final line feed
  // Trailing spaces are valid white space in JSON, so the padded file is still a good document of
  // exactly MaxFileSize bytes. One more space is then the only reason to refuse the other file.
  std::string exact = body + std::string(MaxFileSize - body.size(), ' ');
  writeText(path("exact.json"), exact);
  writeText(path("over.json"), exact + " ");
  auto ok = load(path("exact.json"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->found);
  auto over = load(path("over.json"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "config: invalid: the file is larger than 2097152 bytes");
  // A missing file is not an error. found tells it apart from a file that holds the defaults.
  auto missing = load(path("none.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->engine, Defaults());
}

TEST_F(EngineConfig, SaveRefusesAnInvalidDocument) {
  Engine e = Defaults();
  ASSERT_TRUE(Save(path(EngineFile), e).has_value());
  // Kept to show that the refused save below does not touch the file already there.
  std::string before = readText(path(EngineFile));
  e.Settings.LogLevel = "loud";
  EXPECT_TRUE(errs::Is(Save(path(EngineFile), e).error(), ErrInvalid));
  EXPECT_EQ(readText(path(EngineFile)), before);
  // Masked with all and compared for equality, so that access for the group or others fails the
  // test as well as missing access for the owner.
  EXPECT_EQ(fs::status(path(EngineFile)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Level 0 reads engine.json and falls back to the copy, then to the defaults, when that file is
// present but unusable. Level 1 goes straight to the copy and level 2 to the defaults, both
// read-only. A newer engine.json also makes level 0 read-only, without counting as invalid.
TEST_F(EngineConfig, LoadLevelMatrix) {
  Engine lkg = withNode();
  // The defaults are not connected, so Desired.Connected shows whether the copy or the defaults
  // were loaded.
  lkg.Desired = {true, "edge"};
  const std::string newer = R"({"version": 9})";
  // The version is given because a bad log level in an early schema is mended to "info", which
  // would make this document valid.
  const std::string invalid = withSettings(R"("log.level": "loud")", "8");
  struct Case {
    const char* name;
    // A null pointer means that no file is written, which an empty string could not express.
    const std::string* main;  // engine.json, or none
    bool withLKG;
    int level;
    const char* source;
    bool readOnly, invalid, connected;
    std::string problem;
  } cases[] = {
      {"0: missing, copy ignored", nullptr, true, 0, "defaults", false, false, false, ""},
      {"0: invalid, copy", &invalid, true, 0, "engine.lkg.json", false, true, true,
       "engine.json: config: invalid: log.level must be debug, info, warn or error"},
      {"0: invalid, no copy", &invalid, false, 0, "defaults", false, true, false,
       "engine.json: config: invalid: log.level must be debug, info, warn or error; engine.lkg.json: does not exist"},
      {"0: newer, no copy", &newer, false, 0, "defaults", true, false, false,
       "engine.json: config: written by a newer version; engine.lkg.json: does not exist"},
      {"0: newer, copy", &newer, true, 0, "engine.lkg.json", true, false, true,
       "engine.json: config: written by a newer version"},
      {"1: copy", nullptr, true, 1, "engine.lkg.json", true, false, true, ""},
      {"1: no copy", &invalid, false, 1, "defaults", true, false, false, "engine.lkg.json: does not exist"},
      {"2: both valid", nullptr, true, 2, "defaults", true, false, false, ""},
  };
  for (const auto& c : cases) {
    // Clears what the row before left behind; removing a file that does not exist is not an error.
    fs::remove(path(EngineFile));
    fs::remove(path(LKGFile));
    // Written directly because Save refuses a document that is invalid.
    if (c.main) writeText(path(EngineFile), *c.main);
    if (c.withLKG) {
      ASSERT_TRUE(SaveLKG(dir_, lkg).has_value());
    }
    // Puts a usable engine.json beside the copy. Both say connected, so the expected false shows
    // that level 2 used neither.
    if (c.level == 2) {
      ASSERT_TRUE(Save(path(EngineFile), lkg).has_value());
    }
    Loaded l = LoadLevel(dir_, c.level);
    EXPECT_EQ(l.Source, c.source) << c.name;
    EXPECT_EQ(l.ReadOnly, c.readOnly) << c.name;
    EXPECT_EQ(l.Invalid, c.invalid) << c.name;
    EXPECT_EQ(l.Engine.Desired.Connected, c.connected) << c.name;
    EXPECT_EQ(l.Problem, c.problem) << c.name;
  }
  // A valid engine.json at level 0 is what runs.
  ASSERT_TRUE(Save(path(EngineFile), lkg).has_value());
  Loaded l = LoadLevel(dir_, 0);
  EXPECT_EQ(l.Source, "engine.json");
  EXPECT_EQ(l.Engine, lkg);
  // A copy that cannot be read is named with its error.
  writeText(path(LKGFile), "{");
  // The file holds the single character "{", so the text breaks off at offset 1.
  l = LoadLevel(dir_, 1);
  EXPECT_EQ(l.Problem, "engine.lkg.json: config: invalid: json: incomplete JSON at offset 1");
}

TEST_F(EngineConfig, MoveAsideNamesByTheGivenTime) {
  // The milliseconds are part of the name, so 123 has to appear at its end.
  auto when = std::chrono::system_clock::time_point(1765000000123ms);
  writeText(path(EngineFile), "x");
  auto moved = MoveAside(path(EngineFile), when);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, path("engine.json.bad-1765000000123"));
  EXPECT_EQ(readText(*moved), "x");
  // The first call has moved the file away, so this one has nothing to rename and must fail.
  auto again = MoveAside(path(EngineFile), when);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errs::Is(again.error(), ErrWrite));
  // The error matches both the package's own ErrWrite and the system's error code, so a caller can
  // test for either.
  EXPECT_TRUE(errs::Is(again.error(), std::errc::no_such_file_or_directory));
  // Only the start is compared, since the text after the last colon comes from the system and may
  // differ between platforms.
  EXPECT_EQ(again.error().Message().rfind("config: atomic write failed: moving " + path(EngineFile) + " aside: rename " +
                                              path(EngineFile) + " " + *moved + ": ",
                                          0),
            0u);
}

// A save killed at any moment leaves engine.json as the old or the new
// document, never a mix (a leftover temporary file is allowed).
TEST_F(EngineConfig, KilledSavesLeaveOldOrNew) {
  Engine a = Defaults();
  // Built once before the forks, so parent and children hold the same sealed secret and the
  // comparison below can be exact.
  Engine b = withNode();
  b.Desired = {true, "edge"};
  // Memory-backed where there is such a file system: each save flushes its
  // file, and on a disk the flushes alone would take most of the time.
  std::string dir = dir_;
  char shm[] = "/dev/shm/vrx-engineconf-XXXXXX";
  // mkdtemp returns null where it cannot create the directory, and the test then stays in the
  // fixture's own.
  if (::mkdtemp(shm)) dir = shm;
  auto file = dir + "/" + std::string(EngineFile);
  ASSERT_TRUE(Save(file, a).has_value());
  // A round costs a fork of the sanitized test process and its first save,
  // some tens of milliseconds: CI runs 20, VRX_CONFIG_KILL_ROUNDS=50 (or
  // more) a longer run.
  int rounds = 20;
  if (const char* n = std::getenv("VRX_CONFIG_KILL_ROUNDS")) rounds = std::atoi(n);
  int seen[2] = {0, 0};
  // The pause before each kill is (round * 7919) % 5000 microseconds, which gives 0, 2919, 838 and
  // 3757 for the first four rounds. The moments are spread out, yet the same in each run.
  for (int round = 0; round < rounds; ++round) {
    // Carries a single byte from child to parent, sent when the first save is done.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Tell the parent once the first save is through, so that the kill
      // falls somewhere in the saves that follow.
      ::close(ready[0]);
      // Has no end, so the child leaves only by being killed and does not return into the test
      // framework. It saves b first, then a and b in turn.
      for (int i = 0;; ++i) {
        (void)Save(file, i % 2 ? a : b);
        // The negation uses the result of write, which a cast to void alone does not do for
        // compilers that warn about ignored results.
        if (i == 0) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now, so if the child dies before its first save,
    // read returns 0 instead of waiting for ever.
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>((round * 7919) % 5000));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone before the file is read, and leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto r = load(file);
    // A document cut off in the middle would fail to decode and stop the test here.
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().Message();
    bool isA = r->engine == a;
    EXPECT_TRUE(isA || r->engine == b) << "round " << round;
    // Only counted for the line printed at the end. How the kills divide between the two depends
    // on timing, so it is not checked.
    seen[isA ? 0 : 1]++;
  }
  // TearDown removes only dir_, so the directory in shared memory has to be removed here.
  if (dir != dir_) fs::remove_all(dir);
  std::printf("after %d kills: the old document %d times, the new one %d times\n", rounds, seen[0], seen[1]);
}

}  // namespace
}  // namespace vrx::config
