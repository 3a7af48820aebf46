// HTTP proxy requests without any I/O: reading one HTTP/1.x request head,
// finding its destination, the proxy's Basic login, the hop-by-hop headers,
// the request as it is forwarded in origin form, the framing of its body,
// and the proxy's own status answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/httpchunk/chunk.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/inbound/credentials.h"
#include "engine/internal/wire/addr.h"

namespace vrx::inbound {

inline constexpr size_t maxHeader = 16384;

struct Header {
  std::string Name;
  std::string Value;
};

// How the body of a request is framed on the wire.
enum class BodyKind { None, Length, Chunked };

struct HTTPRequest {
  std::string Method;
  std::string Target;  // the request-target as it arrived
  int Minor = 1;       // HTTP/1.<Minor>
  std::vector<Header> Headers;

  // For a forwarded request, filled by PrepareForward.
  std::string Host;  // the URL's host (and port, when it named one)
  std::string Path;  // path and query, origin form
  BodyKind Body = BodyKind::None;
  uint64_t Length = 0;

  // Every value of the header name (case-insensitive).
  std::vector<std::string_view> Values(std::string_view name) const;
  void Remove(std::string_view name);
};

// A head too large or broken in any way; wraps ErrMalformed through
// errs::Join at the caller.
inline const Error ErrHead = errs::New("malformed HTTP request");
inline const Error ErrHeadTooLarge = errs::New("HTTP request head too large");

// Reads one request head from b. Used == 0 without an error: the head has
// not ended yet (ErrHeadTooLarge once b holds maxHeader bytes without an
// end); Scanned then tells how far b is known to hold no end, and a caller
// that only appends to b passes it back as from, so that each byte is
// searched once however the head arrives. Lines may end in CRLF or a bare
// LF.
struct HeadParse {
  size_t Used = 0;
  size_t Scanned = 0;
  HTTPRequest Req;
  Error Err;
};
HeadParse ParseHead(std::string_view b, size_t from = 0);

// The destination of a request: CONNECT's authority, or the host of an
// absolute-form http URL (port 80 when it names none). ErrMalformed for
// anything else, the address error for an invalid destination.
Result<wire::Addr> HTTPTarget(const HTTPRequest& r);

// Exactly one Proxy-Authorization value with the Basic scheme (any case)
// whose user name and password the credentials accept.
bool ProxyAuthorized(const HTTPRequest& r, const Credentials& c);

// The headers named in Connection and every standing hop-by-hop header.
void StripHopHeaders(HTTPRequest& r);

// Turns r into the request to forward: the hop-by-hop headers go, the body's
// framing is read (ErrMalformed for a framing the proxy cannot pass on),
// and Host and Path are taken from the absolute-form target.
Result<void> PrepareForward(HTTPRequest& r);

// The forwarded head in HTTP/1.1 origin form: request line, Host, the
// remaining headers, "Connection: close".
std::string ForwardHead(const HTTPRequest& r);

// Follows a chunked body; its framing errors wrap ErrMalformed.
class ChunkScanner : public httpchunk::ChunkScanner {
 public:
  ChunkScanner() : httpchunk::ChunkScanner(ErrMalformed) {}
};

// "HTTP/1.1 <code> <reason>\r\nConnection: close\r\nContent-Length: 0\r\n\r\n".
std::string StatusAnswer(int code);
inline constexpr std::string_view answerConnected = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view answerAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"vrx\"\r\n"
    "Connection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace vrx::inbound
