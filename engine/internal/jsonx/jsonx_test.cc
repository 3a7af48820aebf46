#include "engine/internal/jsonx/jsonx.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include <boost/json/parse.hpp>

namespace vrx::jsonx {
namespace {

TEST(AppendString, EscapesAsGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFFz\xC3", R"("a\ufffdz\ufffd")"},                // a stray byte and a cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},         // a surrogate is no UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                   // nor an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteJSON(c.in), c.want) << c.want;
}

TEST(CompactJSON, WritesStringsAndKeysAsGo) {
  auto v = boost::json::parse(R"({"<k>":["a&b",1,-2,18446744073709551615,true,null,{}],"e":[]})");
  EXPECT_EQ(CompactJSON(v), R"({"\u003ck\u003e":["a\u0026b",1,-2,18446744073709551615,true,null,{}],"e":[]})");
  EXPECT_EQ(IndentJSON(CompactJSON(v), "", "  "),
            "{\n  \"\\u003ck\\u003e\": [\n    \"a\\u0026b\",\n    1,\n    -2,\n    18446744073709551615,\n"
            "    true,\n    null,\n    {}\n  ],\n  \"e\": []\n}");
}

TEST(Fold, SimpleCaseFoldingOrbits) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"key", "KEY", true},
      {"Key", "\xE2\x84\xAA" "ey", true},      // Kelvin sign
      {"sets", "\xC5\xBF" "ETS", true},     // long s
      {"\xCE\xA3", "\xCF\x82", true},       // capital sigma, final sigma
      {"\xC3\x9F", "ss", false},            // sharp s folds to ss only in full folding
      {"\xC4\xB0", "i", false},             // dotted capital I folds only in Turkish
      {"\xFF", "\xEF\xBF\xBD", true},       // a bad byte counts as U+FFFD
      {"log.level", "LOG.LEVEL", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyEqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(MatchKey, ExactBeforeFolded) {
  const std::string_view names[] = {"Name", "name", "other"};
  EXPECT_EQ(MatchKey(names, "name"), 1);
  EXPECT_EQ(MatchKey(names, "Name"), 0);
  EXPECT_EQ(MatchKey(names, "NAME"), 0);
  EXPECT_EQ(MatchKey(names, "OTHER"), 2);
  EXPECT_EQ(MatchKey(names, "nope"), -1);
}

std::string nested(int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; }

TEST(Scan, KeysAndNesting) {
  struct Case {
    std::string text;
    const char* syntax;  // substring of the reader's error, or null
    const char* shape;   // the shape error, or null
  } cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr, nullptr},
      {R"({"version":8,"Version":8})", nullptr, R"(the key "Version" is given twice in one object, in some letter case)"},
      {"{\"k\":1,\"\xE2\x84\xAA\":2}", nullptr, "the key \"\xE2\x84\xAA\" is given twice in one object, in some letter case"},
      {R"({"a\u0062":1,"ab":2})", nullptr, R"(the key "ab" is given twice in one object, in some letter case)"},
      {R"({"a":{"x":1},"b":{"x":1}})", nullptr, nullptr},
      {nested(31), nullptr, nullptr},
      {nested(32), nullptr, "nested deeper than 32 levels"},
      {nested(5000), nullptr, "nested deeper than 32 levels"},
      {R"({"a":1} x)", "after top-level value", nullptr},
      // After a whole value the walk's own findings still count.
      {R"({"a":1,"A":1} {})", "after top-level value", R"(the key "A" is given twice in one object, in some letter case)"},
      {R"({"a":1,})", "json: ", nullptr},
      {R"({"a":)", "json: ", nullptr},
      {"", "json: ", nullptr},
      {R"({"a":1,"A":2)", "json: ", nullptr},  // the syntax error wins
  };
  for (const auto& c : cases) {
    auto r = Scan(c.text, 32);
    if (c.syntax) {
      ASSERT_TRUE(r.Syntax) << c.text.substr(0, 60);
      EXPECT_NE(r.Syntax.Message().find(c.syntax), std::string::npos) << r.Syntax.Message();
      EXPECT_EQ(r.Trailing, std::string_view(c.syntax) == "after top-level value") << c.text;
      if (c.shape) EXPECT_EQ(r.Shape.Message(), c.shape);
      continue;
    }
    EXPECT_FALSE(r.Syntax) << c.text.substr(0, 60) << ": " << r.Syntax.Message();
    if (c.shape) {
      ASSERT_TRUE(r.Shape) << c.text.substr(0, 60);
      EXPECT_EQ(r.Shape.Message(), c.shape);
    } else {
      EXPECT_FALSE(r.Shape) << c.text.substr(0, 60) << ": " << r.Shape.Message();
    }
  }
}

// The reader's own bound: deep texts are refused, not followed down the
// stack.
// Runs fn on a thread with a stack of 64 MiB. The parser recurses once per
// level up to its limit of 10,000, which a release build's frames fit in a
// thread's usual 8 MiB and an unoptimised sanitizer build's do not.
void onLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{64} << 20);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Scan, VeryDeep) {
  for (size_t n : {9999, 1 << 20}) {
    std::string text = std::string(n, '[') + std::string(n, ']');
    ScanResult r;
    onLargeStack([&] { r = Scan(text, 32); });
    if (n < 10000) {
      EXPECT_FALSE(r.Syntax);
      EXPECT_EQ(r.Shape.Message(), "nested deeper than 32 levels");
    } else {
      EXPECT_EQ(r.Syntax.Message(), "json: exceeded max depth of 10000");
    }
  }
}

TEST(Scan, TellsTheVisitor) {
  struct rec : ScanVisitor {
    std::string log;
    void Key(size_t depth, std::string_view key) override { log += "K" + std::to_string(depth) + std::string(key) + " "; }
    void Value(size_t depth, Kind kind, int64_t i, uint64_t u) override {
      log += "V" + std::to_string(depth) + ":" + std::to_string(int(kind));
      if (kind == Kind::Int) log += "=" + std::to_string(i);
      if (kind == Kind::Uint) log += "=" + std::to_string(u);
      log += " ";
    }
    void End(size_t depth) override { log += "E" + std::to_string(depth) + " "; }
  } v;
  auto r = Scan(R"({"v":-3,"s":{"d":null},"r":[18446744073709551615,1.5]})", 32, &v);
  ASSERT_FALSE(r.Syntax);
  EXPECT_EQ(v.log, "V0:0 K1v V1:3=-3 K1s V1:0 K2d V2:7 E1 K1r V1:1 V2:4=18446744073709551615 V2:5 E1 E0 ");
}

// The raw walk must find each value's end past escaped quotes and brackets
// inside strings, and unquote as the reader would.
TEST(Raw, WalksAcceptedText) {
  std::string_view doc = " { \"a\\\\\" : \"x\\\"}]\" , \"b\":[1, {\"c\":\"\\\\\"} ,-2.5e3] ,\"d\":{} }  ";
  ASSERT_FALSE(Scan(doc, 32).Syntax);
  std::string_view obj = RawValue(doc);
  EXPECT_EQ(obj.front(), '{');
  EXPECT_EQ(obj.back(), '}');
  std::vector<std::pair<std::string, std::string>> got;
  size_t pos = 0;
  std::string_view k, v;
  while (NextMember(obj, pos, k, v)) {
    std::string key;
    AppendUnquoted(key, k);
    got.emplace_back(key, std::string(v));
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"a\\", "\"x\\\"}]\""}, {"b", "[1, {\"c\":\"\\\\\"} ,-2.5e3]"}, {"d", "{}"}};
  EXPECT_EQ(got, want);
  std::vector<std::string> elems;
  pos = 0;
  while (NextElement(want[1].second, pos, v)) elems.emplace_back(v);
  EXPECT_EQ(elems, (std::vector<std::string>{"1", "{\"c\":\"\\\\\"}", "-2.5e3"}));
  pos = 0;
  EXPECT_FALSE(NextElement("[ ]", pos, v));

  struct Case {
    const char* lit;
    const char* want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\ud83dx\ude00")", "\xEF\xBF\xBDx\xEF\xBF\xBD"},  // lone halves
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUnquoted(out, c.lit);
    EXPECT_EQ(out, c.want) << c.lit;
  }
}

}  // namespace
}  // namespace vrx::jsonx
