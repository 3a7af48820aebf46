/*
 * Takes a link text apart by cutting off the fragment, the scheme and the query in turn, which
 * leaves the authority and the path. The pieces are unescaped after the cuts, each under its own
 * mode, so an escaped delimiter is never taken for a real one; the query is handed back still
 * escaped. A refusal at any step gives nullopt, not half-filled parts. The two escape functions go
 * the other way and share one loop.
 */
#include <string>

#include "engine/internal/link/parse.h"

namespace vrx::link {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// What a host may hold unescaped: unreserved and sub-delimiters, the colon
// and brackets of IPv6 literals, and the few characters browsers let through.
bool isHostChar(char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes as many escapes: "é" gives
// "%C3%A9". Neither caller keeps "%", which lets unescape restore the text.
std::string escapeExcept(std::string_view s, bool (*keep)(char), bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      // char may be signed; without the cast a byte from 0x80 up would give a negative index into
      // hex.
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, escapeMode mode) {
  const bool inHost = mode == escapeMode::host || mode == escapeMode::zone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the sign: "%4" has size 2, which i + 2 reaches at i = 0, so it is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A host may escape only bytes of UTF-8 sequences and the "%" that
      // opens an IPv6 zone; "%41" for "A" has no business there.
      if (mode == escapeMode::host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && mode == escapeMode::query) {
      out += ' ';
    } else {
      // Bytes from 0x80 up pass as they are, so a host may hold raw UTF-8 text.
      if (inHost && static_cast<uint8_t>(c) < 0x80 && !isHostChar(c)) return std::nullopt;
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) { return escapeExcept(s, isUnreserved, true); }

std::string fragmentEscape(std::string_view s) {
  auto keep = [](char c) { return isUnreserved(c) || std::string_view("$&+,/:;=?@!()*").find(c) != std::string_view::npos; };
  return escapeExcept(s, keep, false);
}

std::optional<uriParts> parseURI(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  uriParts u;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold "?", "/" or ":", which the later cuts would
  // take for their own delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), escapeMode::fragment);
    if (!frag) return std::nullopt;
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t colon = 0;
  for (; colon < rest.size(); ++colon) {
    char c = rest[colon];
    if (c == ':') break;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(later && colon > 0)) return std::nullopt;
  }
  // Refuses an empty scheme, as in "://h", and a text that ran out before a colon came.
  if (colon == 0 || colon == rest.size()) return std::nullopt;
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);

  // Cut before the authority is sought, so that a slash or "@" inside the query is not read as
  // part of the address.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Only the hierarchical form: an opaque "vrx:host" is not a link.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> host;
  if (authority.starts_with('[')) {
    size_t close = authority.rfind(']');
    // Nothing may follow the bracket: no port, not even a bare ":".
    if (close == std::string_view::npos || close + 1 != authority.size()) return std::nullopt;
    std::string_view inner = authority.substr(1, close - 1);
    // What follows the address from "%25" on is the zone, unescaped under its looser mode:
    // "fe80::1%25eth0" becomes "fe80::1%eth0".
    size_t zone = inner.find("%25");
    host = unescape(inner.substr(0, zone), escapeMode::host);
    if (host && zone != std::string_view::npos) {
      auto z = unescape(inner.substr(zone), escapeMode::zone);
      host = z ? std::optional(*host + *z) : std::nullopt;
    }
    u.bracketed = true;
  } else {
    // A colon outside brackets can only start a port, empty or not.
    if (authority.find(':') != std::string_view::npos) return std::nullopt;
    host = unescape(authority, escapeMode::host);
  }
  if (!host) return std::nullopt;
  // An empty authority arrives here as an empty host and is not refused.
  u.host = std::move(*host);

  auto path = unescape(rawPath, escapeMode::path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

}  // namespace vrx::link
