/*
 * Turns node links into Link values and back. Parse splits the URI, reads the query into one slot
 * for each known key, fills the fields in a fixed order and ends with Validate, so a parsed link
 * meets the same rules as one built by hand. Encode runs Validate first and then writes the parts
 * in a fixed order. The order of the checks matters because the first failure decides which error
 * the caller sees. Buffers that held the secret are wiped along the way.
 */
#include "engine/internal/link/link.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include <openssl/crypto.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/link/parse.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::link {
namespace {

constexpr std::string_view knownKeys[] = {"v", "k", "s", "t", "pin", "sni"};
// The order must match knownKeys, since a key's position there is used as the index of its slot.
enum queryKey { keyV, keyK, keyS, keyT, keyPin, keySNI, keyCount };

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// 32 bytes in unpadded base64url, read strictly.
bool decodeKey(std::string_view text, std::array<uint8_t, keySize>& out) {
  auto b = b64::RawURLDecode(text);
  if (!b) return false;
  // The length is checked before the copy, so out is untouched on failure. The decoded bytes may
  // be the secret and are wiped either way.
  bool ok = b->size() == keySize;
  if (ok) std::copy(b->begin(), b->end(), out.begin());
  OPENSSL_cleanse(b->data(), b->size());
  return ok;
}

// Valid UTF-8 of at most MaxLabel characters, none of them a C0 or C1
// control character.
bool validLabel(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // RuneLen gives 0 for bytes that are not valid UTF-8. Counting steps instead of bytes lets a
    // label of 64 four-byte characters, 256 bytes in all, pass.
    size_t n = wire::RuneLen(s.substr(i));
    if (n == 0) return false;
    // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
    if (n == 2 && b == 0xC2 && static_cast<uint8_t>(s[i + 1]) <= 0x9F) return false;
    i += n;
  }
  return chars <= MaxLabel;
}

// The query of a link, split by the URI rules: parts at "&", key and value
// at the first "=". Keys that do not unescape or are not ours are skipped.
Result<std::array<std::optional<std::string>, keyCount>> readQuery(std::string_view raw) {
  std::array<std::optional<std::string>, keyCount> values;
  while (true) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    size_t eq = part.find('=');
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto key = unescape(part.substr(0, eq), escapeMode::query);
    if (key) {
      auto known = std::find(std::begin(knownKeys), std::end(knownKeys), *key);
      if (known != std::end(knownKeys)) {
        auto& slot = values[known - std::begin(knownKeys)];
        // The value is unescaped after the key is known to be ours, so a bad escape in an unknown
        // parameter's value does no harm here. A filled slot means the key came twice, which is
        // refused rather than letting one value win.
        auto value = unescape(rawValue, escapeMode::query);
        if (slot || !value) return ErrSyntax;
        slot = std::move(*value);
      }
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return values;
}

// The host of a parsed URI as the link stores it: an IP address in canonical
// form (IPv4-mapped addresses unmapped), or a host name as written.
Result<std::string> readHost(const uriParts& u) {
  if (auto ip = wire::IP::Parse(u.host)) {
    if (!ip->Zone().empty() || ip->Is4() == u.bracketed) return ErrHost;
    return ip->Unmap().String();
  }
  if (u.bracketed || !validHostName(u.host)) return ErrHost;
  return u.host;
}

}  // namespace

bool validHostName(std::string_view name) noexcept {
  if (!wire::ValidDomain(name)) return false;
  std::string_view last = name.substr(name.rfind('.') + 1);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(last.begin(), last.end(), isDigit)) return false;
  // "0x" alone counts: IPv4 parsers of the URL standard read it as 0.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (std::all_of(last.begin() + 2, last.end(), isHex)) return false;
  }
  return true;
}

Result<void> Link::Validate() const {
  if (auto ip = wire::IP::Parse(Host)) {
    // Comparing with the canonical text gives each address one spelling: 2001:DB8::1 fails because
    // it prints as 2001:db8::1.
    if (!ip->Zone().empty() || ip->Is4In6() || ip->String() != Host) return ErrHost;
  } else if (!validHostName(Host)) {
    return ErrHost;
  }
  if (allZero(NodeKey)) return ErrKey;
  // A key that was never set and one set to 32 zero bytes are separate states, and both are
  // refused.
  if (Secret.IsZero() || allZero(Secret.Reveal())) return ErrSecret;
  if (!validTransports(Transports)) return ErrTransport;
  bool tls = std::any_of(Transports.begin(), Transports.end(), [](const Transport& t) { return t.Kind == TLS; });
  if (tls && allZero(Pin)) return ErrPin;
  if (!SNI.empty() && (!validHostName(SNI) || wire::IP::Parse(SNI))) return ErrSNI;
  if (!validLabel(Label)) return ErrLabel;
  return {};
}

std::string Link::ServerName() const {
  if (!SNI.empty()) return SNI;
  if (wire::IP::Parse(Host)) return {};
  return Host;
}

Result<std::string> Link::Encode() const {
  if (auto r = Validate(); !r) return r.error();
  std::string out = "vrx://";
  auto ip = wire::IP::Parse(Host);
  // Validate has passed, so an address that is not IPv4 is plain IPv6 without a zone and needs the
  // brackets that readHost expects.
  if (ip && !ip->Is4()) {
    out += '[' + Host + ']';
  } else {
    out += Host;
  }
  out += "?v=1&k=" + b64::RawURLEncode(NodeKey);
  std::string secret = b64::RawURLEncode(Secret.Reveal());
  out += "&s=" + secret;
  // This wipes the separate encoded copy. The returned text still contains the secret, so callers
  // must treat it as one.
  OPENSSL_cleanse(secret.data(), secret.size());
  out += "&t=" + FormatTransports(Transports);
  if (!allZero(Pin)) out += "&pin=" + b64::RawURLEncode(Pin);
  if (!SNI.empty()) out += "&sni=" + queryEscape(SNI);
  if (!Label.empty()) out += '#' + fragmentEscape(Label);
  return out;
}

Result<Link> Parse(std::string_view text) {
  if (text.size() > MaxLength) return ErrTooLong;
  auto u = parseURI(text);
  if (!u) return ErrSyntax;
  std::string scheme = u->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "vrx" || (!u->path.empty() && u->path != "/")) return ErrSyntax;
  auto query = readQuery(u->rawQuery);
  if (!query) return query.error();
  auto& q = *query;

  // A missing v is an empty optional, which also differs from "1". The text must match exactly, so
  // 01 is refused.
  if (q[keyV] != "1") return ErrVersion;
  Link l;
  auto host = readHost(*u);
  if (!host) return host.error();
  l.Host = std::move(*host);
  if (!decodeKey(q[keyK].value_or(""), l.NodeKey)) return ErrKey;
  std::array<uint8_t, keySize> secretBytes{};
  // The result is kept and tested after the wipes, so that a failed decode does not return before
  // them.
  bool secretOK = decodeKey(q[keyS].value_or(""), secretBytes);
  if (secretOK) l.Secret = secret::KeyFromArray(secretBytes);
  OPENSSL_cleanse(secretBytes.data(), secretBytes.size());
  if (q[keyS]) OPENSSL_cleanse(q[keyS]->data(), q[keyS]->size());
  if (!secretOK) return ErrSecret;
  auto transports = parseTransportList(q[keyT].value_or(""));
  if (!transports) return ErrTransport;
  l.Transports = std::move(*transports);
  // A missing pin leaves the zeros that mean absent, while an empty pin= is present and fails to
  // decode. Whether TLS needs the pin is left to Validate.
  if (q[keyPin] && !decodeKey(*q[keyPin], l.Pin)) return ErrPin;
  l.SNI = q[keySNI].value_or("");
  l.Label = std::move(u->fragment);
  if (auto r = l.Validate(); !r) return r.error();
  return l;
}

std::ostream& operator<<(std::ostream& os, const Link&) { return os << secret::redacted; }

}  // namespace vrx::link
