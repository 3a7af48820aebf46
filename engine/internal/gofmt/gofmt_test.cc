/*
 * Holds duration printing, duration parsing, quoting and Sprintf to the exact text Go gives for
 * the same input. The duration tests run tables of input and expected result, while the quoting
 * and Sprintf tests state each pair directly. Strings are compared byte for byte, error texts
 * included, so a change in wording counts as a failure.
 */
#include "engine/internal/gofmt/gofmt.h"

#include <gtest/gtest.h>

namespace vrx::gofmt {
namespace {

using namespace std::chrono_literals;

// Below one second the text uses a single unit, so 1100ns becomes 1.1 with the micro sign. From
// one second up it switches to hours, minutes and seconds, and lower parts stay even when zero:
// 60s is 1m0s.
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

// Go's own cases for time.ParseDuration, and the texts of its errors.
TEST(ParseDuration, ReadsAsGo) {
  // The long fractions test rounding as well as syntax: 0.3333333333333333333h is slightly less
  // than a third of an hour, yet must come out as exactly 20 minutes.
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } ok[] = {
      {"0", 0ns},         {"5s", 5s},           {"30s", 30s},        {"1478s", 1478s},
      {"-5s", -5s},       {"+5s", 5s},          {"-0", 0ns},         {"+0", 0ns},
      {"5.0s", 5s},       {"5.6s", 5600ms},     {"5.s", 5s},         {".5s", 500ms},
      {"1.0s", 1s},       {"1.00s", 1s},        {"1.004s", 1004ms},  {"100.00100s", 100001ms},
      {"10ns", 10ns},     {"11us", 11us},       {"12\xC2\xB5s", 12us}, {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},     {"14s", 14s},         {"15m", 15min},      {"16h", 16h},
      {"3h30m", 3h + 30min}, {"10.5s4m", 4min + 10500ms}, {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns}, {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns}, {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", 9007199254740993ns}, {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"0.100000000000000000000h", 6min}, {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
  // The range is that of a signed 64-bit nanosecond count, so 9223372036854775808ns fails here
  // while the same number with a minus sign is accepted above. The .808us row reaches that same
  // value through its fraction.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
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
  // The free String function supplies the text for %v, while %d still prints the enum's number.
  EXPECT_EQ(Sprintf("%v %d", Color::Red, Color::Red), "red 1");
  EXPECT_EQ(Sprintf("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7");
  EXPECT_EQ(Sprintf("%x %02x", 255u, 5), "ff 05");
  std::vector<uint8_t> bytes = {0xde, 0xad};
  EXPECT_EQ(Sprintf("%x", bytes), "dead");
  // The double nearest to 1.005 lies just below it, so two decimals give 1.00 and not 1.01.
  EXPECT_EQ(Sprintf("%.2f %v %v", 1.005, 0.5, 2.0), "1.00 0.5 2");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A verb without an argument leaves a marker in the output instead of failing.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace vrx::gofmt
