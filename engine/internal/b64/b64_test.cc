/*
 * Checks the base64 functions against fixed texts, not just round trips, so an error shared by
 * encoder and decoder would still show. The first test runs known vectors through all four forms,
 * the second uses bytes that reach the two symbols where the alphabets part, and the last feeds
 * malformed texts to the decoders and compares the exact message, offset included.
 */
#include "engine/internal/b64/b64.h"

#include <gtest/gtest.h>

namespace vrx::b64 {
namespace {

// The iterators do not convert to uint8_t, so the braces pick the range constructor, not a
// two-element list.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownVectorsInAllFourForms) {
  struct Case {
    std::string_view plain, std, rawStd;
  };
  // RFC 4648 section 10.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    auto plain = bytes(c.plain);
    EXPECT_EQ(StdEncode(plain), c.std);
    EXPECT_EQ(RawStdEncode(plain), c.rawStd);
    // None of these texts contains "+" or "/", so the standard column serves the URL-safe forms
    // too.
    EXPECT_EQ(URLEncode(plain), c.std);
    EXPECT_EQ(RawURLEncode(plain), c.rawStd);
    EXPECT_EQ(StdDecode(c.std).value(), plain);
    EXPECT_EQ(RawStdDecode(c.rawStd).value(), plain);
    EXPECT_EQ(URLDecode(c.std).value(), plain);
    EXPECT_EQ(RawURLDecode(c.rawStd).value(), plain);
    EXPECT_EQ(EncodedLen(plain.size(), true), c.std.size());
    EXPECT_EQ(EncodedLen(plain.size(), false), c.rawStd.size());
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // In groups of six bits these bytes read 62, 63, 62, 63, so each symbol falls where the
  // alphabets differ.
  const std::vector<uint8_t> v = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(StdEncode(v), "+/+/");
  EXPECT_EQ(URLEncode(v), "-_-_");
  EXPECT_EQ(RawURLDecode("-_-_").value(), v);
  EXPECT_FALSE(RawURLDecode("+/+/"));
  EXPECT_FALSE(StdDecode("-_-_"));

  // Every byte value survives both alphabets.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(StdDecode(StdEncode(all)).value(), all);
  EXPECT_EQ(RawURLDecode(RawURLEncode(all)).value(), all);
}

TEST(Base64, StrictDecodingRefusesEverySecondSpelling) {
  struct Case {
    std::string_view name;
    Result<std::vector<uint8_t>> (*decode)(std::string_view);
    std::string_view text;
    std::string_view message;
  };
  // Unused bits are reported at the last symbol: "h" is 33, binary 100001, whose low four bits
  // leave 0001 behind. Missing padding is reported at the end of the text, one past its last byte.
  const Case cases[] = {
      {"unused bits set, raw", RawURLDecode, "Zh", "b64: illegal base64 data at input byte 1"},
      {"unused bits set, padded", StdDecode, "Zm9=", "b64: illegal base64 data at input byte 2"},
      {"padding on a raw form", RawURLDecode, "Zg==", "b64: illegal base64 data at input byte 2"},
      {"missing padding", StdDecode, "Zg", "b64: illegal base64 data at input byte 2"},
      {"too much padding", URLDecode, "Zg======", "b64: illegal base64 data at input byte 4"},
      {"padding in the middle", StdDecode, "Zg==Zm9v", "b64: illegal base64 data at input byte 4"},
      {"lone padding", StdDecode, "====", "b64: illegal base64 data at input byte 0"},
      {"one leftover symbol", RawStdDecode, "Zm9vY", "b64: illegal base64 data at input byte 4"},
      {"line break", StdDecode, "Zm9v\nYmFy", "b64: illegal base64 data at input byte 4"},
      {"space", RawURLDecode, "Zm9 v", "b64: illegal base64 data at input byte 3"},
      {"byte above ASCII", RawURLDecode, "Zm9\xC3", "b64: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.text);
    // Stops the test here, because the checks below read the error of a failed result.
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrCorrupt));
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vrx::b64
