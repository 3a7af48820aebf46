// The one JSON layer of the tree, over Boost.JSON: writing as the Go-written
// files and answers read (string escapes, indentation), matching object keys
// the way those readers do (an exact match first, then Unicode simple case
// folding), and a tree-free scan that checks a document's nesting and
// repeated keys before any value tree is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::jsonx {

// Appends s as a JSON string literal, escaped as Go's encoder does: '"' and
// '\\', \b \f \n \r \t, other control characters as \u00XX, '<', '>' and '&'
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and every byte
// that is not valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
// A JSON string literal for s (AppendString).
std::string QuoteJSON(std::string_view s);

// Compact JSON text of v, strings written by AppendString.
std::string CompactJSON(const boost::json::value& v);

// Re-lays valid JSON text: a newline, prefix and one indent per level before
// every member and element; empty objects and arrays stay "{}" and "[]".
// Tokens are copied as they are.
std::string IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent);

// The first whole JSON value of text and the bytes it took (white space
// after it included); what follows is not looked at.
Result<std::pair<boost::json::value, size_t>> parseOne(std::string_view text);

// Appends the folded form of key: every character replaced by the
// representative of its Unicode simple case-folding orbit, a byte that is
// not valid UTF-8 taken as U+FFFD. K, k and the Kelvin sign fold alike.
void AppendFold(std::string& out, std::string_view key);
// Whether a and b fold alike.
bool KeyEqualFold(std::string_view a, std::string_view b);
// The position in names of the name that key matches: an exact match first,
// else the first that folds alike; -1 when none does.
int MatchKey(std::span<const std::string_view> names, std::string_view key);

// What a scan reports of each token, for a caller that reads a few values
// of a document without building its tree. depth is the number of values
// open around the token (the members of the top-level object are at 1).
class ScanVisitor {
 public:
  enum class Kind { Object, Array, String, Int, Uint, Double, Bool, Null };
  virtual ~ScanVisitor() = default;
  // A member's key, before its value.
  virtual void Key(size_t depth, std::string_view key) {}
  // A value's start: scalars with their number (Int and Uint only).
  virtual void Value(size_t depth, Kind kind, int64_t i, uint64_t u) {}
  // The end of an object or array opened at depth.
  virtual void End(size_t depth) {}
};

struct ScanResult {
  // The reader's error: bad syntax, or anything but white space after the
  // value. The rest of the result is not meaningful with it, unless
  // Trailing says the value itself was whole.
  Error Syntax;
  // Syntax is only about what follows a whole value; Shape then holds
  // what the value's own walk found.
  bool Trailing = false;
  // The first of: a key given twice in one object in some letter case, or
  // more than maxNesting objects and arrays open at once (the top-level
  // value is level 1).
  Error Shape;
};

// Walks text token by token on Boost.JSON's SAX parser, without a tree and
// without recursion, telling visitor (when not null) of every token.
ScanResult Scan(std::string_view text, size_t maxNesting, ScanVisitor* visitor = nullptr);

// Reading the text of a document Scan has accepted (no syntax error), piece
// by piece and without a tree. A value's text runs from its first byte to
// its last, without the white space around it.

// The text of the value that starts at text[at] (white space skipped).
std::string_view RawValue(std::string_view text, size_t at = 0);
// The members of the object obj (a RawValue) in order: key is the string
// literal as written, quotes included. pos starts at 0; false after the last.
bool NextMember(std::string_view obj, size_t& pos, std::string_view& key, std::string_view& value);
// The elements of the array arr (a RawValue) in order, as NextMember.
bool NextElement(std::string_view arr, size_t& pos, std::string_view& value);
// Appends the text a string literal (quotes included) stands for. A lone
// surrogate escape becomes U+FFFD.
void AppendUnquoted(std::string& out, std::string_view literal);

}  // namespace vrx::jsonx
