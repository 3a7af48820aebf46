// Pieces of the link reader shared inside the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/link/link.h"

namespace vrx::link {

// The syntax of a transport list only; validTransports judges the result.
Result<std::vector<Transport>> parseTransportList(std::string_view text);
bool validTransports(const std::vector<Transport>& list);

// A domain name whose last label could not be read as a number by any IPv4
// parser: not all digits and not "0x" with hexadecimal digits.
bool validHostName(std::string_view name) noexcept;

// Percent escapes as URIs use them; each part of a URI has its own rules of
// what may stand unescaped.
enum class escapeMode { host, zone, path, query, fragment };
std::optional<std::string> unescape(std::string_view s, escapeMode mode);
// Every byte but ASCII letters, digits and "-_.~" escaped; a space as "+".
std::string queryEscape(std::string_view s);
// As queryEscape, but "$&+,/:;=?@!()*" also stay and a space is "%20".
std::string fragmentEscape(std::string_view s);

// The parts of a "scheme://host/path?query#fragment" text that a link uses,
// after the URI rules; nullopt for anything those rules refuse.
struct uriParts {
  std::string scheme;
  std::string host;  // unescaped, without brackets
  bool bracketed = false;
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped
};
std::optional<uriParts> parseURI(std::string_view text);

}  // namespace vrx::link
