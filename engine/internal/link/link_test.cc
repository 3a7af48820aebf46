/*
 * Checks links from three sides: reading text, validating a Link built in code, and writing the
 * text back. Most tests are tables whose rows start from a valid link and change one thing, so the
 * expected error or text can be traced to that change. The text constants and sample() share the
 * same key, secret and pin bytes, which lets expected links be put together from the constants.
 * The last tests cover the transport helpers, the choice of server name and the redaction of
 * printed links.
 */
#include "engine/internal/link/link.h"

#include <sstream>

#include <gtest/gtest.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::link {
namespace {

// Keys made of one repeated byte, with a different byte for node key, secret and pin, make a
// mix-up between the three fields show as a mismatch.
std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}

// K, S and P must stay above the queries built from them, because strings at namespace scope in
// one source file are initialized in the order they are defined.
const std::string K = b64::RawURLEncode(filled(1));
const std::string S = b64::RawURLEncode(filled(2));
const std::string P = b64::RawURLEncode(filled(3));
// Valid base64url, but of 31 bytes, so decoding succeeds and the length check in decodeKey is what
// refuses it.
const std::string Short = b64::RawURLEncode(std::array<uint8_t, 31>{1});
// Has the right length and decodes well, so it gets as far as the all-zero checks in Validate.
const std::string Zero = b64::RawURLEncode(filled(0));
// A valid query; cases change one thing about it.
const std::string Q = "v=1&k=" + K + "&s=" + S + "&t=tls:443&pin=" + P;
// Has no t parameter, because a second one would be a duplicate key and fail as a syntax error
// before the list was looked at.
const std::string QNoT = "v=1&k=" + K + "&s=" + S + "&pin=" + P;

// rest lands directly after the pin, so it can start with "&" to add a parameter or with "#" to
// add a label.
std::string at(std::string_view host, std::string_view rest = "") { return "vrx://" + std::string(host) + "?" + Q + std::string(rest); }
// The pin stays in the query, so a list with a tls entry does not fail for want of one.
std::string withT(std::string_view t) { return "vrx://h.example?" + QNoT + "&t=" + std::string(t); }

// Passes Validate as it stands. It has a tls entry, which makes the pin mandatory, and both a
// single port and a range, so the two transport forms are covered by each round trip.
Link sample() {
  Link l;
  l.Host = "node.example";
  l.NodeKey = filled(1);
  l.Secret = secret::KeyFromArray(filled(2));
  l.Transports = {{TLS, 443, 0}, {UDP, 20000, 20999}};
  l.Pin = filled(3);
  return l;
}

// Link has no equality operator, so the fields are compared one by one. A field added to Link has
// to be added here too, or the round trips will not notice when it is lost. EXPECT is used so that
// one run lists all the fields that differ.
void expectSame(const Link& a, const Link& b) {
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.NodeKey, b.NodeKey);
  EXPECT_TRUE(a.Secret.Equal(b.Secret));
  EXPECT_EQ(a.Transports, b.Transports);
  EXPECT_EQ(a.Pin, b.Pin);
  EXPECT_EQ(a.SNI, b.SNI);
  EXPECT_EQ(a.Label, b.Label);
}

TEST(Parse, ReadsEveryField) {
  // The label is written with %20 and must come back with a space, which shows that the fragment
  // is unescaped.
  auto l = Parse("vrx://node.example?v=1&k=" + K + "&s=" + S + "&t=tls:443,udp:20000-20999&pin=" + P +
                 "&sni=cdn.example#Home%20node");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Host, "node.example");
  EXPECT_EQ(l->NodeKey, filled(1));
  EXPECT_TRUE(l->Secret.Equal(secret::KeyFromArray(filled(2))));
  EXPECT_EQ(l->Transports, (std::vector<Transport>{{TLS, 443, 0}, {UDP, 20000, 20999}}));
  EXPECT_EQ(l->Pin, filled(3));
  EXPECT_EQ(l->SNI, "cdn.example");
  EXPECT_EQ(l->Label, "Home node");
}

// Each row expects the error of the earliest rule it breaks. The groups follow the order of the
// checks in Parse: length, syntax, version, host, node key, secret, transports, pin, server name
// and label.
TEST(Parse, ReportsTheFirstRuleThatFails) {
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  const Case cases[] = {
      {"2049 bytes", "vrx://" + std::string(2043, 'a'), ErrTooLong},
      {"2049 bytes of a valid link", at("h.example", "#" + std::string(2049 - at("h.example").size() - 1, 'a')),
       ErrTooLong},

      {"other scheme", "https://h.example?" + Q, ErrSyntax},
      {"no scheme", "h.example?" + Q, ErrSyntax},
      {"opaque", "vrx:h.example?" + Q, ErrSyntax},
      {"one slash", "vrx:/h.example?" + Q, ErrSyntax},
      {"user part", at("user@h.example"), ErrSyntax},
      {"path", "vrx://h.example/x?" + Q, ErrSyntax},
      {"port", at("h.example:443"), ErrSyntax},
      {"empty port", at("h.example:"), ErrSyntax},
      {"IPv6 port", at("[2001:db8::1]:443"), ErrSyntax},
      {"IPv6 empty port", at("[2001:db8::1]:"), ErrSyntax},
      {"unclosed bracket", at("[2001:db8::1"), ErrSyntax},
      {"space in host", at("h example"), ErrSyntax},
      {"escaped ASCII in host", at("h%41.example"), ErrSyntax},
      {"control character", at("h.example", "#a\tb"), ErrSyntax},
      {"bad escape in label", at("h.example", "#%zz"), ErrSyntax},
      {"key twice", at("h.example", "&k=" + K), ErrSyntax},
      {"bad escape in a known value", at("h.example", "&sni=%g1"), ErrSyntax},

      {"version 2", "vrx://h.example?v=2&k=" + K + "&s=" + S + "&t=tcp:1", ErrVersion},
      {"version 01", "vrx://h.example?v=01&k=" + K + "&s=" + S + "&t=tcp:1", ErrVersion},
      {"no version", "vrx://h.example?k=" + K + "&s=" + S + "&t=tcp:1", ErrVersion},
      {"no query", "vrx://h.example", ErrVersion},

      {"empty host", at(""), ErrHost},
      {"IPv4 in brackets", at("[192.0.2.1]"), ErrHost},
      {"name in brackets", at("[h.example]"), ErrHost},
      {"IPv6 zone", at("[fe80::1%25eth0]"), ErrHost},
      {"trailing dot", at("h.example."), ErrHost},
      {"label of 64 bytes", at(std::string(64, 'a') + ".example"), ErrHost},
      {"all-digit last label", at("h.123"), ErrHost},
      {"not an IPv4 address", at("256.1.1.1"), ErrHost},
      {"leading zero in IPv4", at("01.2.3.4"), ErrHost},
      {"hex last label", at("h.0x1f"), ErrHost},
      {"hex last label, capitals", at("h.0XAB"), ErrHost},
      {"bare 0x last label", at("h.0x"), ErrHost},
      {"punctuation in a name", at("h!.example"), ErrHost},

      {"short node key", "vrx://h.example?v=1&k=" + Short + "&s=" + S + "&t=tcp:1", ErrKey},
      {"padded node key", "vrx://h.example?v=1&k=" + K + "=&s=" + S + "&t=tcp:1", ErrKey},
      {"missing node key", "vrx://h.example?v=1&s=" + S + "&t=tcp:1", ErrKey},
      {"zero node key", "vrx://h.example?v=1&k=" + Zero + "&s=" + S + "&t=tcp:1", ErrKey},
      {"short secret", "vrx://h.example?v=1&k=" + K + "&s=" + Short + "&t=tcp:1", ErrSecret},
      {"padded secret", "vrx://h.example?v=1&k=" + K + "&s=" + S + "=&t=tcp:1", ErrSecret},
      {"zero secret", "vrx://h.example?v=1&k=" + K + "&s=" + Zero + "&t=tcp:1", ErrSecret},

      {"no transports", "vrx://h.example?" + QNoT, ErrTransport},
      {"empty list", withT(""), ErrTransport},
      {"empty entry", withT("tcp:1,,tcp:2"), ErrTransport},
      {"no colon", withT("tcp443"), ErrTransport},
      {"unknown kind", withT("quic:443"), ErrTransport},
      {"kind in capitals", withT("TCP:443"), ErrTransport},
      {"range on tcp", withT("tcp:443-444"), ErrTransport},
      {"port 0", withT("tcp:0"), ErrTransport},
      {"leading zero", withT("tcp:0443"), ErrTransport},
      {"sign", withT("tcp:+443"), ErrTransport},
      {"port above 65535", withT("tcp:65536"), ErrTransport},
      {"open range", withT("udp:5000-"), ErrTransport},
      {"range backwards", withT("udp:5001-5000"), ErrTransport},
      {"overlapping udp", withT("udp:5000-5010,udp:5010"), ErrTransport},
      {"identical entries", withT("tcp:1,tcp:1"), ErrTransport},
      {"17 entries", withT("tcp:1,tcp:2,tcp:3,tcp:4,tcp:5,tcp:6,tcp:7,tcp:8,tcp:9,tcp:10,tcp:11,tcp:12,"
                           "tcp:13,tcp:14,tcp:15,tcp:16,tcp:17"),
       ErrTransport},
      {"16385 udp ports", withT("udp:10000-26384"), ErrTransport},
      {"16385 udp ports in two ranges", withT("udp:1-8192,udp:10000-18192"), ErrTransport},

      {"tls without pin", "vrx://h.example?v=1&k=" + K + "&s=" + S + "&t=tcp:80,tls:443", ErrPin},
      {"short pin", "vrx://h.example?v=1&k=" + K + "&s=" + S + "&t=tcp:80&pin=" + Short, ErrPin},
      {"empty pin", "vrx://h.example?v=1&k=" + K + "&s=" + S + "&t=tcp:80&pin=", ErrPin},
      // The pin is read before the list is judged.
      {"bad pin, bad list", "vrx://h.example?v=1&k=" + K + "&s=" + S + "&t=tcp:1,tcp:1&pin=x", ErrPin},

      {"IPv4 server name", at("h.example", "&sni=192.0.2.1"), ErrSNI},
      {"IPv6 server name", at("h.example", "&sni=2001:db8::1"), ErrSNI},
      {"server name with a space", at("h.example", "&sni=a+b.example"), ErrSNI},
      {"server name with a trailing dot", at("h.example", "&sni=cdn.example."), ErrSNI},

      {"65 characters", at("h.example", "#" + std::string(65, 'x')), ErrLabel},
      {"tab", at("h.example", "#a%09b"), ErrLabel},
      {"U+0085", at("h.example", "#a%C2%85b"), ErrLabel},
      {"DEL", at("h.example", "#a%7Fb"), ErrLabel},
      {"not UTF-8", at("h.example", "#a%FFb"), ErrLabel},
  };
  for (const auto& c : cases) {
    auto l = Parse(c.text);
    // ASSERT ends the test at the first text that parses by mistake, because the next line needs
    // an error to read.
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error(), c.want) << c.name << ": got " << l.error().Message();
  }
}

// The counterpart of the failure table: several rows sit exactly on a limit that a row there
// exceeds by one. The host column holds the stored form, which can differ from the one in the
// text.
TEST(Parse, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::string text;
    std::string host;
  };
  // Each emoji is 4 bytes of UTF-8 and 12 characters once escaped. The 64 of them take 768 bytes
  // of the link and decode to 256 bytes, so this passes only if the label limit counts characters.
  const std::string emoji64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "%F0%9F%98%80";
    return s;
  }();
  // Ports 10000 to 26383 are exactly 16384. The row with parameters in any order also has an empty
  // part and a key with a bad escape, both of which must be skipped. In h.0xg the letter g is no
  // hex digit, so the last label does not read as a number.
  const Case cases[] = {
      {"scheme in capitals", "VRX://h.example?" + Q, "h.example"},
      {"root path", "vrx://h.example/?" + Q, "h.example"},
      {"parameters in any order, unknown ones ignored",
       "vrx://h.example?pin=" + P + "&x=1&t=tls:443&&s=" + S + "&%zz=1&k=" + K + "&v=1", "h.example"},
      {"IPv4", at("192.0.2.7"), "192.0.2.7"},
      {"IPv6 made canonical", at("[2001:DB8:0:0:0:0:0:1]"), "2001:db8::1"},
      {"IPv4-mapped IPv6 unmapped", at("[::ffff:192.0.2.7]"), "192.0.2.7"},
      {"label of 63 bytes", at(std::string(63, 'a') + ".example"), std::string(63, 'a') + ".example"},
      {"0x and a non-hex letter", at("h.0xg"), "h.0xg"},
      {"underscore and hyphen", at("my_node-1.example"), "my_node-1.example"},
      {"single-label name", at("localhost"), "localhost"},
      {"tcp and tls on one port", withT("tcp:443,tls:443"), "h.example"},
      {"range of one port", withT("udp:5000-5000"), "h.example"},
      {"16384 udp ports", withT("udp:10000-26383"), "h.example"},
      {"16 entries", withT("tcp:1,tcp:2,tcp:3,tcp:4,tcp:5,tcp:6,tcp:7,tcp:8,tcp:9,tcp:10,tcp:11,tcp:12,"
                           "tcp:13,tcp:14,tcp:15,tcp:16"),
       "h.example"},
      {"no pin without tls", "vrx://h.example?v=1&k=" + K + "&s=" + S + "&t=tcp:80,udp:5000", "h.example"},
      {"64 emoji", at("h.example", "#" + emoji64), "h.example"},
      {"empty fragment", at("h.example", "#"), "h.example"},
  };
  for (const auto& c : cases) {
    auto l = Parse(c.text);
    ASSERT_TRUE(l) << c.name << ": " << l.error().Message();
    EXPECT_EQ(l->Host, c.host) << c.name;
  }
  // In a fragment "+" is an ordinary character, unlike in a query, and %2B decodes to the same
  // sign, so both end up as "+".
  EXPECT_EQ(Parse(at("h.example", "&sni=cdn.example#a+b%2Bc")).value().Label, "a+b+c");
  // Last stays 5000 instead of turning into 0, so the entry is written back as a range, just as it
  // was read.
  EXPECT_EQ(Parse(withT("udp:5000-5000")).value().Transports, (std::vector<Transport>{{UDP, 5000, 5000}}));
}

// Builds links in code, which reaches states that Parse would have normalized or refused earlier,
// such as an IPv4-mapped host or an unset secret.
TEST(Validate, HostMustBeCanonicalAndChecksRunInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Link&);
    Error want;
  };
  // Rows with two faults pin down the order: a bad host must be reported before a zero key, and a
  // zero key before an unset secret. Kind(4) is one past the last enumerator.
  const Case cases[] = {
      {"IPv6 not canonical", [](Link& l) { l.Host = "2001:DB8::1"; }, ErrHost},
      {"IPv6 in brackets", [](Link& l) { l.Host = "[2001:db8::1]"; }, ErrHost},
      {"IPv4-mapped", [](Link& l) { l.Host = "::ffff:192.0.2.7"; }, ErrHost},
      {"zone", [](Link& l) { l.Host = "fe80::1%eth0"; }, ErrHost},
      {"bad host before zero key", [](Link& l) { l.Host = "a..b"; l.NodeKey = {}; }, ErrHost},
      {"zero key before unset secret", [](Link& l) { l.NodeKey = {}; l.Secret = {}; }, ErrKey},
      {"unset secret", [](Link& l) { l.Secret = {}; }, ErrSecret},
      {"all-zero secret", [](Link& l) { l.Secret = secret::KeyFromArray({}); }, ErrSecret},
      {"no transports", [](Link& l) { l.Transports.clear(); }, ErrTransport},
      {"unknown kind", [](Link& l) { l.Transports = {{Kind(4), 1, 0}}; }, ErrTransport},
      {"tls without pin", [](Link& l) { l.Pin = {}; }, ErrPin},
      {"sni with a port", [](Link& l) { l.SNI = "cdn.example:443"; }, ErrSNI},
      {"label with a newline", [](Link& l) { l.Label = "a\nb"; }, ErrLabel},
  };
  // If the sample itself were invalid, rows could fail for a reason other than their own change.
  ASSERT_TRUE(sample().Validate());
  for (const auto& c : cases) {
    // A fresh sample for each row keeps one change from leaking into the next.
    Link l = sample();
    c.change(l);
    auto r = l.Validate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Encode must return the same error as Validate and no text, since it validates before it
    // writes anything.
    auto e = l.Encode();
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error(), c.want) << c.name;
  }
}

// Compares the exact text, so the order of parameters, the brackets and the escaping are all
// fixed. Each text is then parsed again, which proves that the reader accepts what the writer
// makes.
TEST(Encode, WritesTheCanonicalText) {
  const std::string keys = "?v=1&k=" + K + "&s=" + S;
  struct Case {
    const char* name;
    void (*change)(Link&);
    std::string want;
  };
  // Dropping the pin also removes the pin parameter from the text. The Cyrillic letter is the
  // bytes D0 96 and is escaped byte by byte. Of the punctuation, #, % and ' are escaped and the
  // rest stays as it is.
  const Case cases[] = {
      {"name host", [](Link&) {}, "vrx://node.example" + keys + "&t=tls:443,udp:20000-20999&pin=" + P},
      {"IPv4 host", [](Link& l) { l.Host = "192.0.2.7"; }, "vrx://192.0.2.7" + keys + "&t=tls:443,udp:20000-20999&pin=" + P},
      {"IPv6 host", [](Link& l) { l.Host = "2001:db8::1"; },
       "vrx://[2001:db8::1]" + keys + "&t=tls:443,udp:20000-20999&pin=" + P},
      {"tcp only, no pin", [](Link& l) { l.Transports = {{TCP, 80, 0}}; l.Pin = {}; },
       "vrx://node.example" + keys + "&t=tcp:80"},
      {"single udp port", [](Link& l) { l.Transports = {{UDP, 20000, 0}}; l.Pin = {}; },
       "vrx://node.example" + keys + "&t=udp:20000"},
      {"server name and label", [](Link& l) { l.SNI = "cdn.example"; l.Label = "Home node"; },
       "vrx://node.example" + keys + "&t=tls:443,udp:20000-20999&pin=" + P + "&sni=cdn.example#Home%20node"},
      {"Cyrillic label", [](Link& l) { l.Label = "\xD0\x96"; },
       "vrx://node.example" + keys + "&t=tls:443,udp:20000-20999&pin=" + P + "#%D0%96"},
      {"label punctuation", [](Link& l) { l.Label = "a#b%c'd$&+,/:;=?@!()*~"; },
       "vrx://node.example" + keys + "&t=tls:443,udp:20000-20999&pin=" + P + "#a%23b%25c%27d$&+,/:;=?@!()*~"},
  };
  for (const auto& c : cases) {
    Link l = sample();
    c.change(l);
    auto text = l.Encode();
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
    auto back = Parse(*text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    // Comparing with the changed link, not with the sample, checks that the change itself survives
    // the trip.
    expectSame(*back, l);
  }

  Link host = sample();
  host.Host = "256.1.1.1";
  EXPECT_EQ(host.Encode().error(), ErrHost);
}

TEST(Transports, FormatSizeAndPorts) {
  // A Last equal to Port is still written as a range, while 0 gives a single port. Formatting does
  // not validate: an unknown kind is printed as such.
  EXPECT_EQ(FormatTransports({{UDP, 5000, 5000}, {UDP, 6000, 0}, {TCP, 80, 0}, {Kind(9), 1, 0}}),
            "udp:5000-5000,udp:6000,tcp:80,unknown:1");
  EXPECT_EQ(FormatTransports({}), "");

  EXPECT_EQ((Transport{UDP, 5000, 0}.Size()), 1);
  EXPECT_EQ((Transport{UDP, 5000, 5000}.Size()), 1);
  EXPECT_EQ((Transport{UDP, 1, 65535}.Size()), 65535);
  // A range that runs backwards counts as 0 ports, not as a negative number.
  EXPECT_EQ((Transport{UDP, 5001, 5000}.Size()), 0);

  // The entries are out of order and the tcp port lies between the udp ranges, so this checks
  // sorting and filtering together.
  EXPECT_EQ(UDPPorts({{UDP, 5005, 5007}, {TCP, 5002, 0}, {UDP, 5000, 5001}}),
            (std::vector<uint16_t>{5000, 5001, 5005, 5006, 5007}));
  // Port 65535 appears in two entries and must come out once. It is also the largest uint16_t
  // value, where a 16-bit counter would wrap to 0 when stepped past the end of the range.
  EXPECT_EQ(UDPPorts({{UDP, 65534, 65535}, {UDP, 65535, 0}}), (std::vector<uint16_t>{65534, 65535}));
  EXPECT_TRUE(UDPPorts({{TLS, 443, 0}}).empty());

  auto list = ParseTransports("tls:443,tls:8443,udp:20000-20999");
  ASSERT_TRUE(list);
  EXPECT_EQ(FormatTransports(*list), "tls:443,tls:8443,udp:20000-20999");
  // Syntax alone is not enough.
  EXPECT_EQ(ParseTransports("udp:1-10,udp:10").error(), ErrTransport);

  EXPECT_EQ(String(TCP), "tcp");
  EXPECT_EQ(String(TLS), "tls");
  EXPECT_EQ(String(UDP), "udp");
  // 0 is not an enumerator, as the kinds start at 1.
  EXPECT_EQ(String(Kind(0)), "unknown");
  EXPECT_EQ(fmt::format("{}", UDP), "udp");
}

TEST(Link, ServerName) {
  struct Case {
    std::string host, sni, want;
  };
  // The IP hosts without SNI expect an empty name, and an SNI wins over both kinds of host.
  const Case cases[] = {
      {"192.0.2.7", "", ""},
      {"2001:db8::1", "", ""},
      {"192.0.2.7", "cdn.example", "cdn.example"},
      {"node.example", "", "node.example"},
      {"node.example", "cdn.example", "cdn.example"},
  };
  for (const auto& c : cases) {
    Link l = sample();
    l.Host = c.host;
    l.SNI = c.sni;
    EXPECT_EQ(l.ServerName(), c.want) << c.host << " " << c.sni;
  }
}

// The sample holds a real key value, so any path that printed its fields would give something
// other than the fixed text.
TEST(Link, NeverPrints) {
  Link l = sample();
  std::ostringstream os;
  os << l;
  // Covers the member functions, the stream operator, fmt and the Go-style formatter. The hex,
  // quoted and decimal verbs are included because a format specifier must not open a way around
  // the redaction.
  for (const std::string& out : {l.String(), std::string(l.LogValue()), os.str(), fmt::format("{}", l),
                                 fmt::format("{:x}", l), gofmt::Sprintf("%v", l), gofmt::Sprintf("%x", l),
                                 gofmt::Sprintf("%q", l), gofmt::Sprintf("%d", l)}) {
    EXPECT_EQ(out, "[redacted]");
  }
}

}  // namespace
}  // namespace vrx::link
