/*
 * Checks the address rules, the name check, the choice of dial code and the egress record.
 * Addresses are literals and times are passed in as plain numbers, so the tests need neither a
 * network nor a real clock.
 */
#include "engine/internal/node/destination.h"

#include <gtest/gtest.h>

namespace vrx::node {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(Destinations, ForbiddenRanges) {
  for (std::string a : {"127.0.0.1", "::1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1",
                        "239.1.2.3", "ff02::1", "ff01::1", "ff31::1", "fe80::1", "fd00::1", "0.0.0.0", "::", "0.1.2.3",
                        "::ffff:192.168.1.1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(forbidden(ip::make_address(a))) << a;
    EXPECT_TRUE(errs::Is(checkDestination(ip::make_address(a), false).error(), errForbidden)) << a;
    EXPECT_TRUE(checkDestination(ip::make_address(a), true)) << a;
  }
  for (std::string a : {"192.0.2.1", "2001:db8::1", "172.32.0.1", "8.8.8.8", "::ffff:8.8.8.8"})
    EXPECT_FALSE(forbidden(ip::make_address(a))) << a;
}

// Addresses that reach an IPv4 host through NAT64, 6to4 or the IPv4-
// compatible form are judged by that host; the rest of IPv6 is not.
TEST(Destinations, EmbeddedIPv4IsCheckedToo) {
  for (std::string a : {"64:ff9b::a00:1", "64:ff9b::7f00:1", "64:ff9b::c0a8:101", "64:ff9b:1::a00:1",
                        "64:ff9b:1:2:3::a9fe:1", "2002:a00:1::1", "2002:c0a8:101:5::9", "2002:7f00:1::",
                        "::10.0.0.1", "::192.168.1.1"}) {
    EXPECT_TRUE(forbidden(ip::make_address(a))) << a;
    EXPECT_TRUE(checkDestination(ip::make_address(a), true)) << a << ": allowed when private is";
  }
  for (std::string a : {"64:ff9b::808:808", "64:ff9b:1::808:808", "2002:808:808::1", "::8.8.8.8", "2001:db8::a00:1",
                        "64:ff9c::a00:1"})
    EXPECT_FALSE(forbidden(ip::make_address(a))) << a;
}

TEST(Destinations, NamesThatMayBeLookedUp) {
  EXPECT_TRUE(validDialName("example.com"));
  EXPECT_TRUE(validDialName("_srv.Example-1.com"));
  // Three labels of 63, three dots and one label of 61 make exactly 253 bytes, the longest name
  // allowed.
  EXPECT_TRUE(validDialName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                            std::string(61, 'd')));
  // 254 bytes would be cut to another host's name; refused instead.
  EXPECT_FALSE(validDialName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(62, 'd')));
  // The explicit length keeps the NUL and what follows it; without it the string would end at
  // "exa" and be valid.
  EXPECT_FALSE(validDialName(std::string("exa\0mple.com", 12)));
  EXPECT_FALSE(validDialName("exa mple.com"));
  EXPECT_FALSE(validDialName("a..b"));
  EXPECT_FALSE(validDialName(""));
  EXPECT_FALSE(validDialName(std::string(64, 'a') + ".com"));
  EXPECT_FALSE(validDialName("caf\xc3\xa9.com"));
}

TEST(Destinations, DialCodes) {
  auto sys = [](int e) { return errs::Errno(e); };
  struct Case {
    dialFailure f;
    uint64_t code;
  };
  // The flags after the error are contextEnded, then lookupFailed. The rows that set one pin the
  // order of the checks, as with EMFILE after the context ended.
  std::vector<Case> cases = {
      {{errForbidden}, codeForbidden},
      {{sys(ECONNREFUSED)}, codeDialRefused},
      {{sys(EMFILE), true}, codeLimit},
      {{errs::New(std::string("lookup x: ") + std::strerror(ENFILE)), false, true}, codeLimit},
      {{sys(EHOSTUNREACH), true}, codeDialTimeout},
      {{errs::New("no such host"), false, true}, codeDNSFailed},
      {{sys(ETIMEDOUT)}, codeDialTimeout},
      {{sys(ENETUNREACH)}, codeDialUnreachable},
  };
  for (const auto& tc : cases) EXPECT_EQ(dialCode(tc.f), tc.code) << tc.f.err.Message();
}

TEST(Destinations, EgressHealth) {
  egress e;
  EXPECT_TRUE(e.works(0s));
  // Two failures of one name in different case count as one host.
  e.record(egressHost(std::nullopt, "Example.com"), codeDNSFailed, 1s);
  e.record(egressHost(std::nullopt, "example.COM"), codeDialTimeout, 2s);
  e.record(egressHost(ip::make_address("::ffff:192.0.2.1"), ""), codeDialUnreachable, 3s);
  EXPECT_TRUE(e.works(4s));
  e.record("192.0.2.1", codeDialRefused, 4s);  // says nothing of the node's own access
  EXPECT_TRUE(e.works(4s));
  e.record("198.51.100.1", codeDialTimeout, 5s);
  // Three hosts have now failed, at 2, 3 and 5 s, with no success, so access counts as broken.
  EXPECT_FALSE(e.works(6s));
  EXPECT_TRUE(e.works(32s)) << "the oldest failure is 30 s old";
  e.record("203.0.113.1", 0, 7s);
  EXPECT_TRUE(e.works(8s)) << "one success clears the condition at once";
}

}  // namespace
}  // namespace vrx::node
