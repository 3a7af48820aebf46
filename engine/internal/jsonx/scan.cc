#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"

namespace vrx::jsonx {

namespace {

namespace json = boost::json;
using Kind = ScanVisitor::Kind;

// The parser recurses once per level, so it has a bound of its own, far
// above any document the callers accept (so that Scan's own check answers
// first) and far below what a thread's stack holds. Beyond it the reader
// refuses the text as such, as Go's decoder does beyond its depth.
constexpr size_t parserMaxDepth = 10000;

struct scanHandler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  // One entry per open object or array: the folded keys of an object.
  struct open {
    bool object = false;
    std::unordered_set<std::string> keys;
  };

  size_t maxNesting = 0;
  ScanVisitor* visitor = nullptr;
  std::vector<open> stack;
  std::string part;  // a key or string read in pieces
  std::string folded;
  Error shape;

  void value(Kind k, int64_t i = 0, uint64_t u = 0) {
    if (visitor) visitor->Value(stack.size(), k, i, u);
  }
  void begin(bool object) {
    value(object ? Kind::Object : Kind::Array);
    if (!shape && stack.size() >= maxNesting)
      shape = errs::Errorf("nested deeper than %d levels", static_cast<int64_t>(maxNesting));
    stack.push_back(open{object, {}});
  }
  void end() {
    stack.pop_back();
    if (visitor) visitor->End(stack.size());
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    begin(true);
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    end();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    begin(false);
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    end();
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    part.append(s.data(), s.size());
    if (visitor) visitor->Key(stack.size(), part);
    if (!shape && !stack.empty()) {
      folded.clear();
      AppendFold(folded, part);
      if (!stack.back().keys.insert(folded).second)
        shape = errs::Errorf("the key %q is given twice in one object, in some letter case", part);
    }
    part.clear();
    return true;
  }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) {
    value(Kind::String);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    value(Kind::Int, i, 0);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    value(Kind::Uint, 0, u);
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    value(Kind::Double);
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    value(Kind::Bool);
    return true;
  }
  bool on_null(json::error_code&) {
    value(Kind::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// The byte offset of the first byte that is not JSON white space.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

ScanResult Scan(std::string_view text, size_t maxNesting, ScanVisitor* visitor) {
  json::parse_options opt;
  opt.max_depth = parserMaxDepth;
  json::basic_parser<scanHandler> p(opt);
  p.handler().maxNesting = maxNesting;
  p.handler().visitor = visitor;
  json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  ScanResult res;
  if (ec == json::error::too_deep) {
    res.Syntax = errs::Errorf("json: exceeded max depth of %d", static_cast<int64_t>(parserMaxDepth));
    return res;
  }
  if (ec) {
    res.Syntax = errs::Errorf("json: %s at offset %d", ec.message(), static_cast<int64_t>(n));
    return res;
  }
  if (size_t at = skipSpace(text, n); at < text.size()) {
    res.Syntax = errs::Errorf("json: invalid character %q after top-level value", std::string(1, text[at]));
    res.Trailing = true;
    res.Shape = p.handler().shape;
    return res;
  }
  res.Shape = p.handler().shape;
  return res;
}

}  // namespace vrx::jsonx
