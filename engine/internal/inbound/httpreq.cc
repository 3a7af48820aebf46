/*
 * Parses proxy request heads held in memory and rewrites them for the destination. ParseHead finds
 * the end of the head, possibly over several calls, and fills an HTTPRequest; HTTPTarget and
 * ProxyAuthorized then read that request without changing it. PrepareForward edits it in place,
 * and ForwardHead needs the Host and Path that this sets. A login has to be checked before
 * PrepareForward, which removes the header carrying it. Syntax errors wrap ErrMalformed, while a
 * well-formed authority with an invalid address returns the error of wire::HostAddr.
 */
#include "engine/internal/inbound/httpreq.h"

#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/inbound/errors.h"

namespace vrx::inbound {

namespace {

// The headers that never travel past a proxy.
constexpr std::string_view hopHeaders[] = {"Connection", "Proxy-Connection",    "Keep-Alive", "Proxy-Authorization",
                                           "Proxy-Authenticate", "Te", "Trailer", "Upgrade"};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The result is a view into s, and empty when s holds nothing but characters of cut.
std::string_view trim(std::string_view s, std::string_view cut = " \t") {
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

Error malformed(std::string_view why) { return errs::Join({ErrMalformed, errs::Wrap(ErrHead, why)}); }

// Splits "host:port" and "[v6]:port" the usual way.
Result<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  // For "[::1]:443" the bracket closes at 4 and a colon must follow at 5, which leaves host "::1"
  // and port "443".
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return malformed("missing ']' in address");
    if (close + 1 >= s.size() || s[close + 1] != ':') return malformed("missing port in address");
    std::string_view host = s.substr(1, close - 1), port = s.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return malformed("too many colons in address");
    return std::pair{host, port};
  }
  // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which the next
  // check refuses for its remaining colons.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return malformed("missing port in address");
  std::string_view host = s.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return malformed("too many colons in address");
  return std::pair{host, s.substr(colon + 1)};
}

Result<wire::Addr> hostPortAddr(std::string_view hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return hp.error();
  auto [host, port] = *hp;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port must be consumed, so "80x" fails here, as does 99999 by its range. Port 0
  // passes and is left to wire::HostAddr.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p > 65535 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return malformed("invalid port");
  }
  return wire::HostAddr(host, static_cast<uint16_t>(p));
}

// The authority and origin-form path of an absolute-form http target.
struct absoluteURL {
  std::string_view host;  // without user information
  std::string path;
};

Result<absoluteURL> parseAbsolute(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return errs::Errorf("%w: not in absolute form", ErrMalformed);
  if (!equalFold(target.substr(0, sep), "http")) return errs::Errorf("%w: scheme is not http", ErrMalformed);
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user information, so an '@' within that part does not leak into the
  // host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return errs::Errorf("%w: no host", ErrMalformed);
  absoluteURL u{authority, {}};
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() != '/') u.path = "/";
  u.path.append(path);
  return u;
}

}  // namespace

std::vector<std::string_view> HTTPRequest::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : Headers) {
    if (equalFold(h.Name, name)) out.push_back(h.Value);
  }
  return out;
}

// Erasing moves or destroys the strings in Headers, so views obtained earlier from Values must not
// be used afterwards.
void HTTPRequest::Remove(std::string_view name) {
  std::erase_if(Headers, [&](const Header& h) { return equalFold(h.Name, name); });
}

// A nonzero from must be the Scanned of an earlier call on the same bytes, because the lines
// before it are taken as already known not to be empty.
HeadParse ParseHead(std::string_view b, size_t from) {
  HeadParse out;
  // Find the empty line that ends the head, from the start of the first
  // line not yet seen whole.
  size_t pos = std::min(from, b.size()), end = std::string_view::npos;
  while (pos < b.size()) {
    size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = b.substr(pos, nl - pos);
    if (line == "" || line == "\r") {
      if (pos > 0) {
        end = nl + 1;
        break;
      }
      out.Err = malformed("empty request line");
      return out;
    }
    // pos stays at the start of a line, never inside one, so an empty line cut between its CR and
    // LF is still recognised by the next call.
    pos = nl + 1;
  }
  if (end == std::string_view::npos) {
    out.Scanned = pos;
    if (b.size() >= maxHeader) out.Err = errs::Join({ErrMalformed, ErrHeadTooLarge});
    return out;
  }

  std::vector<std::string_view> lines;
  // Starts again at 0 whatever from was, since earlier calls keep no lines. Each find succeeds
  // because end lies just past a line feed, and lines[0] exists because an empty first line was
  // refused above.
  for (size_t p = 0; p < end;) {
    size_t nl = b.find('\n', p);
    std::string_view line = b.substr(p, nl - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    p = nl + 1;
  }

  HTTPRequest& r = out.Req;
  std::string_view first = lines[0];
  size_t s1 = first.find(' ');
  // Exactly one space separates the parts: with two before the version, the version begins with a
  // space and is refused below.
  size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    out.Err = malformed("malformed request line");
    return out;
  }
  std::string_view method = first.substr(0, s1), target = first.substr(s1 + 1, s2 - s1 - 1),
                   version = first.substr(s2 + 1);
  if (!isToken(method)) {
    out.Err = malformed("invalid method");
    return out;
  }
  // HTTPTarget reads the first character of Target unchecked and relies on this refusal of an
  // empty one.
  if (target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    out.Err = malformed("invalid request target");
    return out;
  }
  if (version == "HTTP/1.1") {
    r.Minor = 1;
  } else if (version == "HTTP/1.0") {
    r.Minor = 0;
  } else {
    out.Err = malformed("unsupported version");
    return out;
  }
  r.Method = method;
  r.Target = target;

  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // The token check also refuses folded lines and a space before the colon, as neither leaves a
    // valid name.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      out.Err = malformed("malformed header line");
      return out;
    }
    std::string_view value = trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          // Without the cast, bytes from 0x80 up would be negative where char is signed and count
          // as control characters.
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        })) {
      out.Err = malformed("invalid header value");
      return out;
    }
    r.Headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  // Set only on success; after an error Used stays 0 and Req may be partly filled, so Err has to
  // be looked at first.
  out.Used = end;
  return out;
}

Result<wire::Addr> HTTPTarget(const HTTPRequest& r) {
  if (r.Method == "CONNECT") {
    if (r.Target.front() == '/') return errs::Errorf("%w: CONNECT without an authority", ErrMalformed);
    return hostPortAddr(r.Target);
  }
  auto u = parseAbsolute(r.Target);
  if (!u) return u.error();
  std::string_view host = u->host;
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  // A colon inside brackets belongs to the address: "[::1]" has its last colon at 2, before the
  // bracket at 4, and gets port 80, while in "[::1]:81" the colon follows the bracket.
  bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (hasPort) return hostPortAddr(host);
  return hostPortAddr(std::string(host) + ":80");
}

bool ProxyAuthorized(const HTTPRequest& r, const Credentials& c) {
  auto values = r.Values("Proxy-Authorization");
  // Repeated headers are refused even when they agree, so there is never a choice of which login
  // counts.
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos || !equalFold(v.substr(0, sp), "Basic")) return false;
  auto decoded = b64::StdDecode(trim(v.substr(sp + 1), " \t\r\n"));
  if (!decoded) return false;
  std::span<const uint8_t> d(*decoded);
  // The first colon ends the user name; later ones belong to the password.
  auto colon = std::find(d.begin(), d.end(), ':');
  bool ok = false;
  if (colon != d.end()) {
    size_t at = static_cast<size_t>(colon - d.begin());
    ok = c.Match(d.first(at), d.subspan(at + 1));
  }
  // Wipes the decoded login on both outcomes, with or without a colon; returning before this line
  // would leave it in freed memory.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return ok;
}

void StripHopHeaders(HTTPRequest& r) {
  // Holds copies, since the names are views into the very headers that Remove erases.
  std::vector<std::string> named;
  for (auto v : r.Values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = trim(v.substr(0, comma), " \t\r\n");
      if (!part.empty()) named.emplace_back(part);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  for (const auto& n : named) r.Remove(n);
  for (auto h : hopHeaders) r.Remove(h);
}

Result<void> PrepareForward(HTTPRequest& r) {
  auto u = parseAbsolute(r.Target);
  if (!u) return u.error();
  r.Host = u->host;
  r.Path = std::move(u->path);
  StripHopHeaders(r);
  // ForwardHead writes its own Host line from the target, so the client's header would be a second
  // and possibly different one.
  r.Remove("Host");

  auto te = r.Values("Transfer-Encoding");
  if (!te.empty()) {
    // Only a body the proxy can follow to its end is passed on; a length
    // beside chunked framing is dropped so that both ends read one body.
    if (te.size() != 1 || !equalFold(trim(te[0]), "chunked")) {
      return errs::Errorf("%w: unsupported transfer encoding", ErrMalformed);
    }
    // Transfer-Encoding itself stays, because the body is passed on still chunked. The views in te
    // are not used after this removal.
    r.Remove("Content-Length");
    r.Body = BodyKind::Chunked;
    return {};
  }
  auto cl = r.Values("Content-Length");
  if (cl.empty()) return {};
  for (auto v : cl) {
    v = trim(v);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || v.front() == '+' ||
        (r.Body == BodyKind::Length && n != r.Length)) {
      return errs::Errorf("%w: invalid Content-Length", ErrMalformed);
    }
    r.Body = BodyKind::Length;
    r.Length = n;
  }
  return {};
}

std::string ForwardHead(const HTTPRequest& r) {
  std::string s;
  s.reserve(256);
  // The version is 1.1 even for a client that spoke 1.0. Headers can add no second Host or
  // Connection line once PrepareForward has run.
  s.append(r.Method).append(" ").append(r.Path).append(" HTTP/1.1\r\nHost: ").append(r.Host).append("\r\n");
  for (const auto& h : r.Headers) s.append(h.Name).append(": ").append(h.Value).append("\r\n");
  s.append("Connection: close\r\n\r\n");
  return s;
}

std::string StatusAnswer(int code) {
  std::string_view reason;
  switch (code) {
    case 400:
      reason = "Bad Request";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      // Other codes go out with an empty reason, the space after the code kept.
      reason = "";
  }
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace vrx::inbound
