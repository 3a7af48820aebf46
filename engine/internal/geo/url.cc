/*
 * Splits an https address into the host, port and request target of a download, and turns any
 * other text into an error wrapping ErrBadURL. ValidateURL runs the same parse and keeps only the
 * error, checksumURL builds on a parsed result, and RedactURL works on raw text.
 */
#include "engine/internal/geo/url.h"

#include <boost/url/parse.hpp>
// Boost.URL is used header-only: its sources are compiled here, once.
#include <boost/url/src.hpp>
#include <boost/url/url.hpp>

#include "engine/internal/geo/list.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::geo {

namespace urls = boost::urls;

Result<parsedURL> parseURL(std::string_view text) {
  if (text.size() > MaxURLLen) return errs::Errorf("%w: longer than %d bytes", ErrBadURL, MaxURLLen);
  auto u = urls::parse_uri(text);
  if (!u) return errs::Errorf("%w: does not parse", ErrBadURL);
  std::string scheme(u->scheme());
  lowerInPlace(scheme);
  if (scheme != "https") return errs::Errorf("%w: not https", ErrBadURL);
  if (u->has_userinfo()) return errs::Errorf("%w: holds user information", ErrBadURL);
  if (!u->has_authority() || u->host().empty()) return errs::Errorf("%w: no host", ErrBadURL);
  parsedURL p;
  // For an IPv6 literal host() keeps the brackets, so [::1] is read through encoded_host_address
  // and becomes ::1.
  p.host = u->host_type() == urls::host_type::ipv6 ? std::string(u->encoded_host_address()) : std::string(u->host());
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  p.target = std::string(u->encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
  p.text = std::string(text);
  return p;
}

Error ValidateURL(std::string_view url) {
  auto p = parseURL(url);
  return p ? Error{} : p.error();
}

std::string RedactURL(std::string_view text) {
  auto u = urls::parse_uri(text);
  if (!u) return "[invalid URL]";
  // User information and the query are left out, as either can carry credentials into a log.
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
}

std::string checksumURL(const parsedURL& p) {
  // p.text must have passed parseURL: this constructor throws on text that does not parse.
  urls::url u(p.text);
  u.set_encoded_path(std::string(u.encoded_path()) + ".sha256sum");
  return std::string(u.buffer());
}

}  // namespace vrx::geo
