// What a stream port shows a peer that is not a device: the answers of an
// ordinary web server. Everything here is free of I/O: the acceptor feeds
// the bytes it reads and writes what these functions decide, so the same
// decisions can be fuzzed and tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/httpchunk/chunk.h"

namespace vrx::carrier {

using namespace std::chrono_literals;

inline constexpr size_t probeHeaderLimit = 16384;
inline constexpr size_t probeReadBuffer = 4096;
inline constexpr size_t probeBodyLimit = 262144;
inline constexpr std::chrono::nanoseconds probeDrain = 500ms;
inline constexpr std::chrono::nanoseconds probeAnswerWithin = 1s;
// A handshake message is at most 1024 bytes, so its 2-byte length never
// begins with a byte above 4.
inline constexpr uint8_t lastMessage1Byte = 4;

inline constexpr std::string_view answerHTTPOnTLS =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
inline constexpr std::string_view answerHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view answerTransferCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";
inline constexpr std::string_view answerUnreadable =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

// A complete HTTP/1.1 answer with status code and text, which closes the
// connection; its body repeats the status line after the version.
std::string statusAnswer(int code, std::string_view text);

inline const std::string answerVersion = statusAnswer(505, "unsupported protocol version");
inline const std::string answerNoHost = statusAnswer(400, "missing required Host header");
inline const std::string answerBadHost = statusAnswer(400, "malformed Host header");
inline const std::string answerBadName = statusAnswer(400, "invalid header name");
inline const std::string answerBadValue = statusAnswer(400, "invalid header value");

// Whether the first five bytes on a TLS port are plain HTTP.
bool plaintextHTTP(std::span<const uint8_t> first5);

struct probeField {
  std::string Name;  // canonical letter case when it is a valid name
  std::string Value;
};

// A request head as the web server reads it.
struct probeRequest {
  std::string Method, Target, Proto;
  int Major = 0, Minor = 0;
  std::vector<probeField> Fields;  // without Host
  std::vector<std::string> Host;   // every Host value
  int64_t ContentLength = 0;       // -1: unknown (chunked)
  bool Chunked = false;
  bool Close = false;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool AtLeast(int major, int minor) const { return Major > major || (Major == major && Minor >= minor); }
};

// Reads one request head line by line, deciding as early as a web server
// would: a broken request line is answered before the rest arrives.
class probeHead {
 public:
  enum State { needMore, parsed, tooLarge, badTransferCoding, unreadable };

  // Takes bytes from b and says how many were used; after parsed the rest
  // of b is the body's beginning. At most probeHeaderLimit bytes are taken
  // in all; a head that has not ended by then is tooLarge.
  size_t Feed(std::span<const uint8_t> b);
  State state() const { return state_; }
  // The bytes of the head, up to and including its empty line.
  std::string_view Head() const { return buf_; }
  const probeRequest& Request() const { return req_; }

 private:
  void line(std::string_view l);
  void finish();

  State state_ = needMore;
  std::string buf_;
  size_t lineStart_ = 0;
  bool requestLine_ = true;
  std::vector<std::string> raw_;  // header lines, continuations joined
  probeRequest req_;
};

// A prebuilt answer that a parsed request earns before its body matters.
std::optional<std::string_view> rejection(const probeRequest& r, std::string_view head);

// True when token occurs in value as a whole comma or blank separated item,
// in any ASCII letter case.
bool hasToken(std::string_view value, std::string_view token);

// The ordinary answer, without a body: 400 or 417.
std::string appendAnswer(int code, const probeRequest& r, std::chrono::system_clock::time_point now);

// The code the ordinary answer gives (400, or 417 for an unmet expectation)
// and whether the peer waits for a go-ahead before sending its body.
struct probeVerdict {
  int code = 400;
  bool awaited = false;
};
probeVerdict verdictOf(const probeRequest& r);

// Follows the body after the head up to probeBodyLimit bytes of content.
class probeBody {
 public:
  explicit probeBody(const probeRequest& r);
  // Whether any body is to be read at all; a body the server gives up on
  // before reading it (too long) counts as not read to its end.
  bool Wanted() const { return wanted_; }
  bool GivenUp() const { return givenUp_; }
  // Takes body bytes; false once nothing more is wanted (the end, broken
  // framing or the limit).
  bool Feed(std::span<const uint8_t> b);
  // The limit was reached: the body was not read to its end.
  bool Early() const { return givenUp_ || content_ >= probeBodyLimit; }

 private:
  bool wanted_ = false, givenUp_ = false, chunked_ = false, over_ = false;
  uint64_t left_ = 0, content_ = 0;
  httpchunk::ChunkScanner chunks_;
};

// HTTP's date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string imfFixdate(std::chrono::system_clock::time_point t);

}  // namespace vrx::carrier
