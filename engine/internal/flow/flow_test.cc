/*
 * Checks what New changes in a flow's description and what it leaves alone, and how the enums and
 * Process report themselves. The cases sit in tables, and the endpoint and domain tables label
 * each failure with the case it came from. Addresses are written as text and parsed by a small
 * helper.
 */
#include "engine/internal/flow/flow.h"

#include <gtest/gtest.h>

namespace vrx::flow {
namespace {

wire::IP ip(std::string_view s) {
  auto parsed = wire::IP::Parse(s);
  EXPECT_TRUE(parsed) << s;
  // A text that does not parse is reported as a failure, and the invalid address returned lets the
  // test run on instead of throwing.
  return parsed.value_or(wire::IP());
}

TEST(Flow, NewUnmapsEndpoints) {
  struct Case {
    const char* name;
    AddrPort in;
    AddrPort want;
  } cases[] = {
      {"mapped IPv4", {ip("::ffff:192.168.1.5"), 50000}, {ip("192.168.1.5"), 50000}},
      {"zone dropped", {ip("fe80::1%eth0"), 8080}, {ip("fe80::1"), 8080}},
      {"mapped with zone", {ip("::ffff:10.0.0.1%3"), 1}, {ip("10.0.0.1"), 1}},
      {"plain IPv6 kept", {ip("2001:db8::1"), 443}, {ip("2001:db8::1"), 443}},
      {"plain IPv4 kept", {ip("127.0.0.1"), 1080}, {ip("127.0.0.1"), 1080}},
      {"no address kept", {wire::IP(), 7}, {wire::IP(), 7}},
  };
  const auto dest = wire::HostAddr("1.1.1.1", 53).value();
  for (const auto& tc : cases) {
    // The same endpoint serves as source and listener, so one table covers both fields.
    Meta m = New(TCP, TUN, tc.in, tc.in, dest);
    EXPECT_EQ(m.Source, tc.want) << tc.name;
    EXPECT_EQ(m.Listener, tc.want) << tc.name;
    EXPECT_TRUE(m.Source.IP.Zone().empty()) << tc.name;
  }
}

TEST(Flow, NewSetsTheDomainOfDomainDestinations) {
  const AddrPort src{ip("10.1.2.3"), 40000}, lis{ip("127.0.0.1"), 1080};
  struct Case {
    wire::Addr dest;
    std::string domain;
  } cases[] = {
      {wire::HostAddr("Abc.DEF", 443).value(), "abc.def"},
      {wire::HostAddr("1.1.1.1", 53).value(), ""},
      {wire::HostAddr("2001:db8::1", 53).value(), ""},
  };
  for (const auto& tc : cases) {
    Meta m = New(UDP, SOCKS, src, lis, tc.dest);
    EXPECT_EQ(m.Network, UDP);
    EXPECT_EQ(m.Inbound, SOCKS);
    // Abc.DEF must survive in Dest although Domain becomes abc.def; lowering the name in place
    // would fail here.
    EXPECT_EQ(m.Dest, tc.dest) << tc.dest.String();
    EXPECT_EQ(m.Domain, tc.domain) << tc.dest.String();
    EXPECT_FALSE(m.Addr.IsValid());
    EXPECT_EQ(m.Process, Process{});
  }
}

TEST(Flow, Texts) {
  struct Case {
    std::string_view got, want;
  } cases[] = {
      {String(TCP), "tcp"},
      {String(UDP), "udp"},
      {String(Network(0)), "unknown"},
      {String(Network(3)), "unknown"},
      {String(SOCKS), "socks"},
      {String(HTTP), "http"},
      {String(TUN), "tun"},
      {String(DNS), "dns"},
      {String(Geo), "geo"},
      {String(Inbound(0)), "unknown"},
      {String(Inbound(9)), "unknown"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
  // The formatters go through String, so an unlisted value prints as unknown rather than as a
  // number.
  EXPECT_EQ(fmt::format("{}/{}", UDP, Inbound(9)), "udp/unknown");
}

TEST(Flow, ProcessIsKnownByItsName) {
  // A PID and a full path are not enough: Known looks at Name alone, as the last case shows from
  // the other side.
  EXPECT_FALSE((Process{1234, "C:\\Program Files\\app\\app.exe", ""}).Known());
  EXPECT_FALSE(Process{}.Known());
  EXPECT_TRUE((Process{0, "", "app.exe"}).Known());
}

}  // namespace
}  // namespace vrx::flow
