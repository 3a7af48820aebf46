// Decode of method parameters into a record with every kind of member.
// Beside it a naive reference finds keys given twice in one object in some
// letter case (by its own unescaping and pairwise comparison): text in
// which it finds one must be refused, and text that decodes must hold none.
// What decodes must write out and decode to the same text.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "engine/api/envelope.h"
#include "engine/api/secret.h"

namespace {

using namespace vrx::api;

// Aborting is what makes the fuzzer report and keep the input.
void fail(const char* what) {
  std::fprintf(stderr, "api decode fuzz: %s\n", what);
  std::abort();
}

struct item {
  std::string Name;
  int64_t At = 0;
  std::vector<uint32_t> Ports;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &item::Name), Member("at", &item::At), Member("ports", &item::Ports)};
  }
};

struct sample {
  std::string ID;
  uint64_t Limit = 0;
  int32_t Order = 0;
  uint8_t Level = 0;
  bool On = false;
  double Ratio = 0;
  std::optional<uint16_t> Port;
  std::optional<item> Sub;
  std::vector<std::string> Domains;
  std::vector<item> Items;
  RawJSON Extra;
  Secret Link;
  static constexpr auto Fields() {
    return std::tuple{Member("id", &sample::ID),           Member("limit", &sample::Limit),
                      Member("order", &sample::Order),     Member("level", &sample::Level),
                      Member("on", &sample::On),           Member("ratio", &sample::Ratio),
                      Member("port", &sample::Port),       Member("sub", &sample::Sub),
                      Member("domains", &sample::Domains), Member("items", &sample::Items),
                      Member("extra", &sample::Extra),     Member("link", &sample::Link)};
  }
};

// The reference walks valid JSON by recursive descent.
struct naive {
  // The cursor i is shared by all methods, each leaving it just behind what it read; dup, once
  // set, stays set for the whole text.
  std::string_view s;
  size_t i = 0;
  bool dup = false;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Starts on the opening quote and returns the literal with both quotes, since folded parses it
  // as JSON. A backslash skips two bytes, so an escaped quote does not end it. Nothing checks the
  // end of s: the text must already be known to be valid.
  std::string_view literal() {
    size_t start = i++;
    while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
    return s.substr(start, i - start);
  }
  static std::u32string folded(std::string_view lit) {
    std::string text(boost::json::parse(lit).as_string());
    std::u32string out;
    int32_t k = 0, n = static_cast<int32_t>(text.size());
    while (k < n) {
      UChar32 c;
      U8_NEXT(text.data(), k, n, c);
      if (c < 0) c = 0xFFFD;
      out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
    return out;
  }
  void value() {
    space();
    char c = s[i];
    if (c == '{') {
      ++i;
      // Local to this call, so keys are compared within one object only: {"a":1,"A":2} sets dup,
      // {"a":{"a":1}} does not.
      std::vector<std::u32string> keys;
      for (;;) {
        space();
        if (s[i] == '}') break;
        if (s[i] == ',') {
          ++i;
          space();
        }
        auto k = folded(literal());
        for (const auto& seen : keys) dup = dup || seen == k;
        keys.push_back(k);
        space();
        ++i;  // ':'
        value();
        space();
      }
      ++i;
    } else if (c == '[') {
      ++i;
      for (;;) {
        space();
        if (s[i] == ']') break;
        if (s[i] == ',') ++i;
        value();
        space();
      }
      ++i;
    } else if (c == '"') {
      literal();
    } else {
      // A number, true, false or null runs to the next delimiter; its content does not matter
      // here.
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
             s[i] != '\n' && s[i] != '\r')
        ++i;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sample v;
  auto r = Decode(text, v);

  boost::json::parse_options opt;
  // Deeper text fails this parse and skips the reference, which also bounds the recursion of
  // value().
  opt.max_depth = 64;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, opt);
  // The reference runs only on text Boost accepts, because it does no checking itself. The test
  // goes one way: Decode may refuse text without duplicates for other reasons.
  if (!ec) {
    naive ref{text};
    ref.value();
    if (ref.dup && r) fail("a key given twice was accepted");
  }
  if (!r) {
    if (!vrx::errs::Is(r.error(), ErrInvalid)) fail("a refusal is not ErrInvalid");
    return 0;
  }
  auto once = Encode(v);
  if (!once) fail("a decoded record does not encode");
  sample back;
  if (!Decode(*once, back)) fail("a written record does not read back");
  auto twice = Encode(back);
  // Compares the two written forms, not the input, whose spacing and key order may differ.
  if (!twice || *twice != *once) fail("a record changes when written and read again");
  return 0;
}
