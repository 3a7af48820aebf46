/*
 * Table-driven checks of the pure functions that sort DNS names and addresses into classes. The
 * first test covers local, nonexistent and localhost names, the second turns reverse-lookup names
 * back into addresses, and the third probes the edges of the private ranges. The tests share no
 * state.
 */
#include "engine/internal/dns/names.h"

#include <gtest/gtest.h>

namespace vrx::dns {
namespace {

namespace ip = boost::asio::ip;

TEST(NameClasses, Table) {
  // Suffixes match on whole labels, so "home.arpa" is local but "myhome.arpa" is not. A name
  // without a dot is local whatever it spells, as "notlocal" shows, and "onion" is local and
  // nonexistent at once.
  struct Case {
    const char* name;
    bool local, nonexistent, localhost;
  } cases[] = {
      {"", true, false, false},
      {"printer", true, false, false},
      {"nas.lan", true, false, false},
      {"x.home.arpa", true, false, false},
      {"home.arpa", true, false, false},
      {"myhome.arpa", false, false, false},
      {"a.local", true, false, false},
      {"notlocal", true, false, false},
      {"a.notlocal", false, false, false},
      {"localhost", true, false, true},
      {"db.localhost", true, false, true},
      {"x.invalid", false, true, false},
      {"onion", true, true, false},
      {"abc.onion", false, true, false},
      {"myonion", true, false, false},
      {"example.com", false, false, false},
      {"dns.msftncsi.com", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localName(c.name), c.local);
    EXPECT_EQ(nonexistentName(c.name), c.nonexistent);
    EXPECT_EQ(localhostName(c.name), c.localhost);
  }
  // Type 28 is AAAA. Other types get the IPv4 loopback, even 65 (HTTPS), which carries no plain
  // address.
  EXPECT_EQ(loopbackAddr(28), ip::make_address("::1"));
  EXPECT_EQ(loopbackAddr(1), ip::make_address("127.0.0.1"));
  EXPECT_EQ(loopbackAddr(65), ip::make_address("127.0.0.1"));
}

TEST(NameClasses, ReverseAddr) {
  std::string v6 = "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa";
  // An IPv4-mapped address must come back as plain IPv4, not as ::ffff:1.2.3.4.
  std::string mapped = "4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa";
  std::string upper = v6;
  // Upper-case hex is refused, so callers have to lower the name first.
  upper[0] = 'B';
  struct Case {
    std::string name;
    const char* want;  // nullptr: not a reverse name
  } cases[] = {
      {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {"0.0.0.0.in-addr.arpa", "0.0.0.0"},
      {"255.10.0.10.in-addr.arpa", "10.0.10.255"},
      {"01.3.2.1.in-addr.arpa", nullptr},
      {"3.2.1.in-addr.arpa", nullptr},
      {"5.4.3.2.1.in-addr.arpa", nullptr},
      {"256.3.2.1.in-addr.arpa", nullptr},
      {".3.2.1.in-addr.arpa", nullptr},
      {v6, "4321:0:1:2:3:4:567:89ab"},
      {mapped, "1.2.3.4"},
      {upper, nullptr},
      {v6.substr(2), nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = reverseAddr(c.name);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, ip::make_address(c.want)) << c.name;
    }
  }
}

TEST(NameClasses, PrivateAddr) {
  for (const char* a : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "127.0.0.53", "169.254.1.1",
                        "fc00::1", "fdff::1", "::1", "fe80::1", "febf::1"}) {
    EXPECT_TRUE(privateAddr(ip::make_address(a))) << a;
  }
  for (const char* a : {"172.32.0.1", "172.15.255.255", "8.8.8.8", "192.169.0.1", "fe00::1", "fec0::1", "2001:db8::1",
                        "::"}) {
    EXPECT_FALSE(privateAddr(ip::make_address(a))) << a;
  }
}

}  // namespace
}  // namespace vrx::dns
