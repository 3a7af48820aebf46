// The proxy's login, held only as SHA-256 digests of the user name and the
// password: the plain texts are never kept once the credentials are built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/internal/secret/secret.h"

namespace vrx::inbound {

class Credentials {
 public:
  // No login configured: an empty name and no password give null.
  static std::shared_ptr<const Credentials> New(std::string_view user, const secret::Text& pass);
  // Matches no login at all: for clients that must log in while none is
  // configured.
  static std::shared_ptr<const Credentials> RefuseEveryPair();

  // Both digests equal (compared in full, in constant time) and both a user
  // name and a password configured.
  bool Match(std::span<const uint8_t> user, std::span<const uint8_t> pass) const;

 private:
  Credentials() = default;
  std::array<uint8_t, 32> user_{};
  std::array<uint8_t, 32> pass_{};
  bool hasUser_ = false;
  bool hasPass_ = false;
};

using CredentialsPtr = std::shared_ptr<const Credentials>;

}  // namespace vrx::inbound
