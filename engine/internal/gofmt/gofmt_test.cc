#include "engine/internal/gofmt/gofmt.h"

#include <gtest/gtest.h>

namespace vrx::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(Duration, PrintsAsGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {100ms, "100ms"},      {1500ms, "1.5s"},      {60s, "1m0s"},            {3723s, "1h2m3s"},
      {-5s, "-5s"},          {10min + 1ms, "10m0.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.want;
}

TEST(Quote, EscapesAsGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("пример"), "\"пример\"");
  EXPECT_EQ(Quote("\xC2\xA0"), "\"\\u00a0\"");
}

enum class Color { Red = 1 };
std::string String(Color c) { return c == Color::Red ? "red" : "?"; }

struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%v %s %d", 42, "x", -7), "42 x -7");
  EXPECT_EQ(Sprintf("%q", "a b"), "\"a b\"");
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("%v %d", Color::Red, Color::Red), "red 1");
  EXPECT_EQ(Sprintf("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7");
  EXPECT_EQ(Sprintf("%x %02x", 255u, 5), "ff 05");
  std::vector<uint8_t> bytes = {0xde, 0xad};
  EXPECT_EQ(Sprintf("%x", bytes), "dead");
  EXPECT_EQ(Sprintf("%.2f %v %v", 1.005, 0.5, 2.0), "1.00 0.5 2");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace vrx::gofmt
