// Secret: a text that every printed form shows as "[redacted]" while its
// JSON form is the real text, so a logged record never shows a node link or
// a password.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/internal/secret/secret.h"

namespace vrx::api {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}

  std::string_view Reveal() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  std::string String() const { return std::string(secret::redacted); }
  static constexpr bool StringForEveryVerb = true;
  std::string_view LogValue() const noexcept { return secret::redacted; }

  // The JSON form carries the text itself.
  std::string_view JSONText() const noexcept { return text_; }
  void FromJSONText(std::string s) { text_ = std::move(s); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const Secret&);

}  // namespace vrx::api

template <>
struct fmt::formatter<vrx::api::Secret> : vrx::secret::RedactedFormatter {};
