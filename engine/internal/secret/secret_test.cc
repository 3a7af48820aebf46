/*
 * Checks the rules of Key and Text: which input makes a set value, when two values count as equal,
 * and that the tested ways of turning one into text give only the redaction mark. The equality
 * tests run tables of pairs with the expected answer, and expectRedacted is a template so that
 * both types go through the same list of outputs. The tests share no state.
 */
#include "engine/internal/secret/secret.h"

#include <sstream>

#include <gtest/gtest.h>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::secret {
namespace {

// Only the two ends are set and the 30 bytes between stay zero, so a comparison that left out the
// last byte would call filled(1, 2) and filled(1, 3) equal.
std::array<uint8_t, KeySize> filled(uint8_t first, uint8_t last) {
  std::array<uint8_t, KeySize> a{};
  a.front() = first;
  a.back() = last;
  return a;
}

TEST(Key, NewKeyTakesExactly32Bytes) {
  for (size_t n : {0, 1, 31, 33, 64}) {
    std::vector<uint8_t> b(n, 7);
    auto k = NewKey(b);
    ASSERT_FALSE(k) << n;
    EXPECT_EQ(k.error(), ErrKeySize);
  }
  std::vector<uint8_t> b(32, 7);
  auto k = NewKey(b);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->IsZero());
  EXPECT_EQ(std::vector<uint8_t>(k->Reveal().begin(), k->Reveal().end()), b);
}

TEST(Key, UnsetAndZeroAreDifferentKeys) {
  Key unset;
  Key zero = KeyFromArray({});
  EXPECT_TRUE(unset.IsZero());
  EXPECT_FALSE(zero.IsZero());
  // Reveal gives 32 zero bytes for both, so a caller can tell them apart only through IsZero or
  // Equal.
  EXPECT_EQ(unset.Reveal(), zero.Reveal());

  struct Case {
    const char* name;
    Key a, b;
    bool equal;
  };
  const Case cases[] = {
      {"two unset", Key(), Key(), true},
      {"unset and zero", unset, zero, false},
      {"zero and unset", zero, unset, false},
      {"same bytes, separate keys", KeyFromArray(filled(1, 2)), KeyFromArray(filled(1, 2)), true},
      {"last byte differs", KeyFromArray(filled(1, 2)), KeyFromArray(filled(1, 3)), false},
      {"first byte differs", KeyFromArray(filled(1, 2)), KeyFromArray(filled(9, 2)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Equal(c.b), c.equal) << c.name;
}

TEST(Key, RandomKeysAreSetAndDistinct) {
  auto a = RandomKey();
  auto b = RandomKey();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->IsZero());
  EXPECT_FALSE(a->Equal(*b));
  Key copy = *a;
  EXPECT_TRUE(copy.Equal(*a));
}

TEST(Text, EmptyIsUnsetAndEqualsTheEmptyText) {
  Text none = NewText("");
  EXPECT_TRUE(none.IsZero());
  EXPECT_EQ(none.Reveal(), "");

  struct Case {
    Text t;
    std::string_view plain;
    bool equal;
  };
  const Case cases[] = {
      {Text(), "", true},
      {Text(), "x", false},
      {NewText("hunter2"), "hunter2", true},
      {NewText("hunter2"), "hunter22", false},
      {NewText("hunter2"), "Hunter2", false},
      {NewText("hunter2"), "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Equal(c.plain), c.equal) << c.plain;
  EXPECT_EQ(NewText("hunter2").Reveal(), "hunter2");
}

// Whatever route a secret takes to text, only "[redacted]" comes out.
template <class T>
void expectRedacted(const T& v) {
  std::ostringstream os;
  os << v;
  // The formatter's parse must swallow the spec: "{:>30}" still gives the 10 characters of the
  // mark, with no padding to 30.
  const std::string outputs[] = {
      v.String(),
      std::string(v.LogValue()),
      os.str(),
      fmt::format("{}", v),
      fmt::format("{:x}", v),
      fmt::format("{:>30}", v),
  };
  for (const auto& out : outputs) EXPECT_EQ(out, "[redacted]");
  // Every verb, flag and width of the Go-style formatting, and the errors
  // built with it.
  for (const char* verb : {"%v", "%+v", "%#v", "%s", "%q", "%x", "%X", "%d", "%08.3f", "%t", "%c", "%-20s", "%w", "%z"}) {
    EXPECT_EQ(gofmt::Sprintf(verb, v), "[redacted]") << verb;
  }
  EXPECT_EQ(errs::Errorf("key %x: %q", v, v).Message(), "key [redacted]: [redacted]");
  auto m = v.MarshalText();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrExport);
}

TEST(Redaction, KeysAndTextsNeverPrintTheirContent) {
  expectRedacted(KeyFromArray(filled(0xAB, 0xCD)));
  // An unset value must print the same as a set one, so that the output does not tell whether
  // there is a secret.
  expectRedacted(Key());
  expectRedacted(NewText("hunter2"));
  expectRedacted(Text());
}

}  // namespace
}  // namespace vrx::secret
