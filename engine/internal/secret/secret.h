// Secret values: keys and texts that never print, log or serialise what they
// hold, compare in constant time and wipe their memory when the last copy
// goes. The only way to the content is an explicit Reveal.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/internal/errs/errs.h"

namespace vrx::secret {

inline constexpr size_t KeySize = 32;

inline const Error ErrKeySize = errs::New("secret: key must be 32 bytes");
inline const Error ErrExport = errs::New("secret: refusing to serialise a secret in the clear");
inline const Error ErrSealed = errs::New("secret: sealed data is corrupt or was sealed elsewhere");
inline const Error ErrUnavailable = errs::New("secret: the system's data protection failed; worth retrying");
inline const Error ErrEmpty = errs::New("secret: refusing to seal an empty text");

// What every secret prints as, whatever the verb or the sink.
inline constexpr std::string_view redacted = "[redacted]";

// A 32-byte key, or unset. Copies share one unchangeable buffer, which is
// wiped when the last copy goes.
class Key {
 public:
  Key() = default;

  // The key's bytes; 32 zero bytes when unset.
  const std::array<uint8_t, KeySize>& Reveal() const noexcept;
  // True when unset (a key of 32 zero bytes is still set).
  bool IsZero() const noexcept { return bytes_ == nullptr; }
  // Constant time over the 32 bytes; an unset key equals only an unset key.
  bool Equal(const Key& other) const noexcept;

  std::string String() const { return std::string(redacted); }
  static constexpr bool StringForEveryVerb = true;
  std::string_view LogValue() const noexcept { return redacted; }
  // Always ErrExport: nothing may write a key out in the clear.
  Result<std::string> MarshalText() const { return ErrExport; }

 private:
  struct Bytes;
  friend Key KeyFromArray(const std::array<uint8_t, KeySize>& b);
  std::shared_ptr<const Bytes> bytes_;
};

// A set key holding a copy of b.
Key KeyFromArray(const std::array<uint8_t, KeySize>& b);
// ErrKeySize unless b is exactly 32 bytes.
Result<Key> NewKey(std::span<const uint8_t> b);
// 32 bytes from the cryptographic random source.
Result<Key> RandomKey();

// A non-empty text, or unset. Copies share one buffer, wiped at the end.
class Text {
 public:
  Text() = default;

  // The text; empty when unset.
  std::string_view Reveal() const noexcept;
  bool IsZero() const noexcept { return text_ == nullptr; }
  // Compares SHA-256 digests in constant time, so the time taken tells
  // nothing of either length. An unset Text counts as the empty text.
  bool Equal(std::string_view plain) const;

  std::string String() const { return std::string(redacted); }
  static constexpr bool StringForEveryVerb = true;
  std::string_view LogValue() const noexcept { return redacted; }
  Result<std::string> MarshalText() const { return ErrExport; }

 private:
  friend Text NewText(std::string_view s);
  std::shared_ptr<const std::string> text_;
};

// The empty text gives an unset Text.
Text NewText(std::string_view s);

// The fmt formatter of every type that holds a secret. Every format spec
// prints "[redacted]": "{:x}" must not become a way round.
struct RedactedFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class T, class Ctx>
  auto format(const T&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", redacted);
  }
};

std::ostream& operator<<(std::ostream& os, const Key&);
std::ostream& operator<<(std::ostream& os, const Text&);

}  // namespace vrx::secret

template <>
struct fmt::formatter<vrx::secret::Key> : vrx::secret::RedactedFormatter {};
template <>
struct fmt::formatter<vrx::secret::Text> : vrx::secret::RedactedFormatter {};
