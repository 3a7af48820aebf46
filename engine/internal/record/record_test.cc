#include "engine/internal/record/record.h"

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

}  // namespace
}  // namespace vrx::record
