// JSON text helpers the node's files and answers share: re-indenting kept
// text byte for byte (numbers and strings untouched), quoting, and reading
// object members the way the node's readers match keys.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::node {

// Re-lays valid JSON text: a newline, prefix and one indent per level before
// every member and element; empty objects and arrays stay "{}" and "[]".
// Tokens are copied as they are.
std::string IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent);

// A JSON string literal for s.
std::string QuoteJSON(std::string_view s);

// Compact JSON text of v.
std::string CompactJSON(const boost::json::value& v);

// The first whole JSON value of text and the bytes it took (white space
// after it included); what follows is not looked at.
Result<std::pair<boost::json::value, size_t>> parseOne(std::string_view text);

// Keys compared without regard to ASCII case.
bool KeyEqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace vrx::node
