/*
 * Runs Parse over rows of arguments and compares the option values and positional arguments, or
 * the exact error text. runOptions defines one option of each kind, and each row gets a fresh one
 * because Parse changes the values in place. A second test covers dashed arguments that are
 * positional by their shape, and the printed option list.
 */
#include "engine/internal/cmdline/options.h"

#include <gtest/gtest.h>

namespace vrx::cmdline {
namespace {

// A run-like option set: a text, a flag and a boolean-style level.
struct runOptions {
  // Must be declared before data and debug: members are initialized in declaration order, and both
  // call into fs.
  OptionSet fs{"run"};
  std::string* data = fs.Text("data", "def", "data directory", "dir");
  bool* debug = fs.Flag("debug", "log debug messages");
  int level = 0;
  runOptions() {
    fs.Value(
        "safe", "safe level",
        [this](std::string_view v) -> Error {
          // A bare --safe arrives here as "true" as well, so it gives level 1.
          if (v == "true") level = 1;
          else if (v == "defaults") level = 2;
          else if (v == "false") level = 0;
          else return errs::New("want --safe or --safe=defaults");
          return {};
        },
        true);
  }
};

TEST(OptionSet, Cases) {
  struct row {
    std::vector<std::string> args;
    std::string err;  // empty: parses
    std::string data;
    bool debug;
    int level;
    std::vector<std::string> pos;
  };
  // Rows that expect an error leave out the later fields, which are then not compared.
  const row rows[] = {
      {{}, "", "def", false, 0, {}},
      {{"--data", "/d", "-debug"}, "", "/d", true, 0, {}},
      {{"-data=/e", "--debug=false", "--safe"}, "", "/e", false, 1, {}},
      {{"--safe=defaults", "x", "--", "--data"}, "", "def", false, 2, {"x", "--data"}},
      // A boolean-style option never takes the next argument as its value.
      {{"--safe", "defaults"}, "", "def", false, 1, {"defaults"}},
      {{"--safe=maybe"}, "invalid boolean value \"maybe\" for -safe: want --safe or --safe=defaults"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug"},
      {{"--data"}, "flag needs an argument: -data"},
      {{"--pipe", "p"}, "flag provided but not defined: -pipe"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& r : rows) {
    // Adds the row's arguments to a failure message, as the rows have no names.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    runOptions o;
    auto pos = o.fs.Parse(r.args);
    if (!r.err.empty()) {
      ASSERT_FALSE(pos);
      EXPECT_EQ(pos.error().Message(), r.err);
      continue;
    }
    ASSERT_TRUE(pos) << pos.error().Message();
    EXPECT_EQ(*o.data, r.data);
    EXPECT_EQ(*o.debug, r.debug);
    EXPECT_EQ(o.level, r.level);
    EXPECT_EQ(*pos, r.pos);
  }
}

TEST(OptionSet, ShapedPositionalsAndDefaults) {
  OptionSet fs("revoke");
  fs.Text("config", "c", "configuration file", "path");
  // The length includes the dash: -AbC has four characters, while -config does not and is read as
  // an option.
  fs.PositionalShape([](std::string_view a) { return a.size() == 4; });
  // Shaped like a positional and naming no option: positional; an option
  // of that name still wins.
  auto pos = fs.Parse({"-AbC", "-config", "x"});
  ASSERT_TRUE(pos);
  // "x" is missing here because -config took it as its value.
  EXPECT_EQ(*pos, std::vector<std::string>{"-AbC"});
  EXPECT_EQ(fs.Defaults(), "  --config <path>\n        configuration file\n");
}

}  // namespace
}  // namespace vrx::cmdline
