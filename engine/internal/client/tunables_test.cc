/*
 * Checks the defaulting of settings, the reading of mode texts, and the list of removed addresses
 * up to and past its capacity.
 */
#include "engine/internal/client/tunables.h"

#include <gtest/gtest.h>

namespace vrx::client {
namespace {

namespace ip = boost::asio::ip;

TEST(TunablesTest, NonPositiveValuesTakeTheDefaults) {
  EXPECT_EQ(effective(Tunables{}), (Tunables{3, 3, "", 15min, 0}));
  Tunables set{5, 1, "tcp", 1h, 1 << 30};
  EXPECT_EQ(effective(set), set);
  EXPECT_EQ(effective(Tunables{-1, 0, "auto", -1s, 0}), (Tunables{3, 3, "auto", 15min, 0}));
  EXPECT_TRUE(autoMode("auto"));
  EXPECT_TRUE(autoMode(""));
  // The comparison is case-sensitive, so upper-case TCP counts as automatic.
  EXPECT_TRUE(autoMode("TCP"));
  EXPECT_FALSE(autoMode("tcp"));
  EXPECT_FALSE(autoMode("udp"));
}

TEST(TunablesTest, RemovedAddressesAreListedOnceAndCountedBeyondTheList) {
  osEvents ev;
  EXPECT_TRUE(ev.addRemoved(plainAddress(ip::make_address("::ffff:192.0.2.1"))));
  EXPECT_FALSE(ev.addRemoved(ip::make_address("192.0.2.1"))) << "the mapped form is the same address";
  EXPECT_EQ(plainAddress(ip::make_address("fe80::1%1")), ip::make_address("fe80::1"));
  for (int i = 2; i <= 17; ++i) ev.addRemoved(ip::make_address_v4(0xc0000200 + i));
  EXPECT_EQ(ev.nremoved, removedKept);
  EXPECT_EQ(ev.unlisted, 1);
  ev.addRemoved(ip::make_address_v4(0xc0000200 + 17));
  EXPECT_EQ(ev.unlisted, 2) << "an unlisted address counts every time";
}

}  // namespace
}  // namespace vrx::client
