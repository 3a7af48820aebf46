// The whole client in network namespaces: vrx-engine with its capture on,
// ordinary programs with no proxy settings, real vrx-node machines and an
// internet behind a router.
//
// Sizes are for CI; a long run: vrx_client_net_test --e2e-bytes=67108864
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/clientnet.h"
#include "tests/nodeproc.h"

namespace vrx::clientnet {
namespace {

using namespace std::chrono_literals;
using nodeproc::eventually;

size_t e2eBytes = 4 << 20;

std::unique_ptr<Net> build() {
  auto n = Net::Build();
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::move(*n) : nullptr;
}

#define ASSERT_NO_ERROR(e)                \
  if (Error err_ = (e); err_) FAIL() << #e << ": " << err_.Message()

#define NEED_NET(n)                                              \
  if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why; \
  auto n = build();                                              \
  ASSERT_TRUE(n)

// curl as an application runs it: no proxy settings, the name resolved by
// the system.
std::string curl(const Net& n, const std::string& url, const std::string& extra = "") {
  return n.InClient("curl -s --noproxy '*' --max-time 15 " + extra + " " + url);
}

// The smallest whole: the program with its capture on, no node, and curl
// with no proxy settings reaching the internet by a direct rule, its name
// answered through the capture's DNS.
TEST(ClientNet, CaptureCarriesADirectFlow) {
  NEED_NET(n);
  auto doc = n->Config();
  ASSERT_NO_ERROR(n->engine->Start(&doc));
  ASSERT_TRUE(eventually([&] { return n->InClient("ip route show").find("dev vrx") != std::string::npos; }, 15s))
      << n->engine->Log();
  EXPECT_EQ(curl(*n, "http://www.direct.test/whoami"), clientAddr) << n->engine->Log();
  EXPECT_EQ(n->engine->Stop(), 0);
}

}  // namespace
}  // namespace vrx::clientnet

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--e2e-bytes=", 12) == 0) vrx::clientnet::e2eBytes = std::strtoull(argv[i] + 12, nullptr, 10);
  return RUN_ALL_TESTS();
}
