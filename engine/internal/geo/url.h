// The address rules of the geo downloads, shared with the configuration's
// checks of the download settings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::geo {

inline const Error ErrBadURL = errs::New("geo: invalid URL");
inline constexpr size_t MaxURLLen = 2048;

// An https address with a host, without user information, at most
// MaxURLLen bytes.
Error ValidateURL(std::string_view url);
// For logs: scheme://host[:port]/path; "[invalid URL]" when it does not parse.
std::string RedactURL(std::string_view url);

struct parsedURL {
  std::string host;  // without brackets
  std::string port;  // "443" when absent
  std::string target;  // escaped path and query
  std::string text;
};
Result<parsedURL> parseURL(std::string_view url);

// The checksum's address: ".sha256sum" after the path, the query kept.
std::string checksumURL(const parsedURL& u);

}  // namespace vrx::geo
