/*
 * Checks the cipher's text and validity for known and unknown byte values, the offer and choice
 * rules over a table of offers, and the hardware probe against the kernel's own flags.
 */
#include "engine/internal/record/record.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::record {
namespace {

TEST(Cipher, TextAndValidity) {
  struct Case {
    uint8_t value;
    const char* text;
    bool valid;
  } cases[] = {{0, "unknown", false}, {1, "AES-256-GCM", true}, {2, "ChaCha20-Poly1305", true},
               {3, "unknown", false}, {255, "unknown", false}};
  for (const auto& c : cases) {
    Cipher ci{c.value};
    EXPECT_EQ(ci.String(), c.text) << int(c.value);
    EXPECT_EQ(ci.Valid(), c.valid) << int(c.value);
    // Formatting with %v must agree with String(), also for values that Valid refuses.
    EXPECT_EQ(gofmt::Sprintf("%v", ci), c.text);
  }
}

TEST(Cipher, PreferenceAndChoice) {
  EXPECT_EQ(Preferred(true), (std::vector<Cipher>{AES256GCM, ChaCha20Poly1305}));
  EXPECT_EQ(Preferred(false), (std::vector<Cipher>{ChaCha20Poly1305, AES256GCM}));

  struct Case {
    std::vector<Cipher> offered;
    bool hasAES;
    Cipher want;
  } cases[] = {
      {{AES256GCM, ChaCha20Poly1305}, true, AES256GCM},
      {{AES256GCM, ChaCha20Poly1305}, false, ChaCha20Poly1305},
      {{ChaCha20Poly1305, AES256GCM}, true, ChaCha20Poly1305},
      {{AES256GCM}, true, AES256GCM},
      {{}, true, ChaCha20Poly1305},
      {{Cipher{9}, AES256GCM}, true, ChaCha20Poly1305},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(c.offered, c.hasAES), c.want) << c.offered.size() << " " << c.hasAES;
  }
}

// The kernel reads the same CPUID bits; its flag names are an independent
// account of them.
TEST(Cipher, HardwareDetectionAgreesWithTheKernel) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind can match only at the start of the line. Arm kernels print "Features"
    // instead, so there the loop runs out and the test is skipped.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool aes = false, pclmul = false;
    for (std::string w; words >> w;) {
      // Whole words are compared, so vaes alone does not count as aes.
      aes = aes || w == "aes";
      pclmul = pclmul || w == "pclmulqdq";
    }
    EXPECT_EQ(HasAESHardware(), aes && pclmul);
    return;
  }
  GTEST_SKIP() << "no x86 flags line in /proc/cpuinfo";
}

}  // namespace
}  // namespace vrx::record
