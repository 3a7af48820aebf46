/*
 * Pins the exact text of the status line and the pacing of its logging. Pacing runs on made-up
 * time points, so no test waits.
 */
#include "engine/internal/client/status.h"

#include <gtest/gtest.h>

namespace vrx::client {
namespace {

TEST(StatusTest, Describe) {
  struct Case {
    std::string name;
    std::vector<CarrierStatus> list;
    std::string want;
  };
  CarrierStatus tls{.Kind = kindTLS, .NodePort = 443, .SRTT = std::chrono::microseconds(31400), .Rate = 1250000};
  // The values force rounding and unit changes: 0.0126 becomes 1.3%, 37500 bytes per second become
  // 0.3 Mbit/s, and 1204 ms is shown as seconds.
  CarrierStatus udp{.Kind = kindUDP,
                    .NodePort = 50001,
                    .Suspect = true,
                    .Draining = true,
                    .PLPMTU = 1380,
                    .SRTT = std::chrono::milliseconds(1204),
                    .Rate = 37500,
                    .Loss10s = 0.0126,
                    .Hops = 2,
                    .HopsFailed = 1,
                    .Probe = true};
  CarrierStatus odd{.Kind = 9, .SRTT = std::chrono::seconds(62) + std::chrono::milliseconds(500)};
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"tls", {tls}, "tls:443 srtt=31ms rate=10.0Mbit/s"},
      {"udp with every mark",
       {udp},
       "udp:50001 plpmtu=1380 srtt=1.204s rate=0.3Mbit/s loss=1.3% hops=2 failed=1 probe suspect draining"},
      {"unknown kind, minutes, joined", {odd, CarrierStatus{}},
       "unknown:0 srtt=1m2.5s rate=0.0Mbit/s; tcp:0 srtt=0s rate=0.0Mbit/s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(describe(tc.list), tc.want);
  }
}

TEST(StatusTest, LineAtMostOncePerMinuteAndOnlyWhenChanged) {
  statusLiner l;
  rt::TimePoint t0{std::chrono::hours(1)};
  auto key = statusLiner::key("udp", "r", "0a1b2c3d", "udp:1");
  // The length is explicit because the text contains NULs: 3 + 1 + 1 + 1 + 8 + 1 + 5 = 20. The
  // second NUL is spelled with three octal digits so that the 0 after it stays a character of its
  // own.
  EXPECT_EQ(key, std::string("udp\0r\0000a1b2c3d\0udp:1", 20));
  EXPECT_TRUE(l.dueLocked(t0));
  EXPECT_TRUE(l.changedLocked(key));
  EXPECT_FALSE(l.dueLocked(t0 + 59s));
  EXPECT_TRUE(l.dueLocked(t0 + 60s));
  EXPECT_FALSE(l.changedLocked(key)) << "unchanged: nothing logged";
  // The check at 60 s found nothing new but still moved the due time, so 119 s is only 59 s later.
  EXPECT_FALSE(l.dueLocked(t0 + 119s)) << "the next check is again 60 s away";
  EXPECT_TRUE(l.dueLocked(t0 + 120s));
  EXPECT_TRUE(l.changedLocked(statusLiner::key("tcp", "r", "0a1b2c3d", "udp:1")));
}

}  // namespace
}  // namespace vrx::client
