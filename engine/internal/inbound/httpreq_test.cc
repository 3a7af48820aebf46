/*
 * Checks the HTTP request code on literal strings, with no sockets. Heads go through ParseHead,
 * mostly by way of the parse helper, and the resulting request is handed to the function under
 * test. Most groups are tables whose failing entries print their own text or name. ChunkScanner is
 * fed directly, both a byte at a time and in one piece. Forwarding tests call PrepareForward
 * before ForwardHead, the order the code needs.
 */
#include "engine/internal/inbound/httpreq.h"

#include <gtest/gtest.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/wire/errors.h"

namespace vrx::inbound {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. The size
// check makes sure the whole text was taken as the head, with nothing left over.
HTTPRequest parse(std::string_view head) {
  auto h = ParseHead(head);
  EXPECT_FALSE(h.Err) << head << ": " << h.Err.Message();
  EXPECT_EQ(h.Used, head.size());
  return h.Req;
}

std::string basic(std::string_view userPass) {
  return b64::StdEncode(std::span(reinterpret_cast<const uint8_t*>(userPass.data()), userPass.size()));
}

TEST(HTTPHead, ReadsUpToTheEmptyLine) {
  std::string head = "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nX-A:  v \r\n\r\n";
  // The trailing bytes stand for a body that arrived with the head; Used must stop before them.
  auto h = ParseHead(head + "BODY");
  ASSERT_FALSE(h.Err);
  EXPECT_EQ(h.Used, head.size());
  EXPECT_EQ(h.Req.Method, "GET");
  EXPECT_EQ(h.Req.Target, "http://example.com/a?b=1");
  ASSERT_EQ(h.Req.Headers.size(), 2u);
  EXPECT_EQ(h.Req.Headers[1].Value, "v");
  // Bare line feeds end lines too.
  EXPECT_EQ(parse("CONNECT a.example:443 HTTP/1.0\n\n").Minor, 0);
  // An unfinished head waits for more.
  auto part = ParseHead("GET http://example.com/ HTTP/1.1\r\nHost: x\r\n");
  // No error and Used at 0 together mean "read more".
  EXPECT_FALSE(part.Err);
  EXPECT_EQ(part.Used, 0u);
}

// A head that arrives a byte at a time is searched from where the last
// search stopped, the start of the line not yet whole, and reads as it does
// in one piece.
TEST(HTTPHead, ResumesWhereTheLastSearchStopped) {
  std::string head = "GET http://example.com/ HTTP/1.1\r\nHost: x\r\nX-A: v\n\r\n";
  HeadParse h;
  std::vector<size_t> stops;
  for (size_t n = 1; n <= head.size(); n++) {
    // The Scanned of the previous round is read before h is overwritten, just as a caller that
    // appends to its buffer would pass it.
    h = ParseHead(std::string_view(head).substr(0, n), h.Scanned);
    ASSERT_FALSE(h.Err) << n;
    if (h.Used) break;
    // Many rounds stop at the same place, so only changes are recorded.
    if (stops.empty() || stops.back() != h.Scanned) stops.push_back(h.Scanned);
  }
  EXPECT_EQ(h.Used, head.size());
  ASSERT_EQ(h.Req.Headers.size(), 2u);
  EXPECT_EQ(h.Req.Headers[1].Value, "v");
  EXPECT_EQ(stops, (std::vector<size_t>{0, 34, 43, 50}));
}

TEST(HTTPHead, Malformed) {
  using namespace std::string_literals;
  // The cases are std::string so that the one with NUL bytes keeps its full length. Each fails at
  // a different point or for a different reason, such as the doubled space, which ends up in front
  // of the version.
  std::string cases[] = {
      "\r\n",
      "GET\r\n\r\n",
      "GET http://x/ HTTP/2.0\r\n\r\n",
      "GET http://x/  HTTP/1.1\r\n\r\n",
      "G(T http://x/ HTTP/1.1\r\n\r\n",
      "GET http://x/ HTTP/1.1\r\nNo colon\r\n\r\n",
      "GET http://x/ HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET http://x/ HTTP/1.1\r\n folded: v\r\n\r\n",
      "GET http://x/ HTTP/1.1\r\nA: b\x01\r\n\r\n",
      // SOCKS4 CONNECT to 1.2.3.4:80 with a user id, which ends in a NUL
      // byte and never in a line feed, followed by a line end.
      "\x04\x01\x00\x50\x01\x02\x03\x04user\x00\r\n\r\n"s,
  };
  for (const auto& c : cases) {
    auto h = ParseHead(c);
    EXPECT_TRUE(errs::Is(h.Err, ErrMalformed)) << c;
  }
  std::string big = "GET http://x/ HTTP/1.1\r\nX: " + std::string(maxHeader, 'a');
  // Cut to exactly maxHeader bytes with no empty line, the smallest input that must be refused for
  // its size. Both errors have to be found in the joined one.
  auto h = ParseHead(std::string_view(big).substr(0, maxHeader));
  EXPECT_TRUE(errs::Is(h.Err, ErrMalformed));
  EXPECT_TRUE(errs::Is(h.Err, ErrHeadTooLarge));
}

TEST(HTTPTarget, Destinations) {
  struct {
    const char* line;
    std::string dst;  // empty: refused
    Error is;
  } cases[] = {
      {"CONNECT example.com:443", "example.com:443", {}},
      {"CONNECT [2001:db8::1]:443", "[2001:db8::1]:443", {}},
      {"CONNECT 10.0.0.1:8443", "10.0.0.1:8443", {}},
      {"GET http://example.com/x", "example.com:80", {}},
      {"GET HTTP://Example.com:8080/x", "Example.com:8080", {}},
      {"GET http://user:pw@example.com/", "example.com:80", {}},
      {"GET http://[::1]/", "[::1]:80", {}},
      {"POST http://192.0.2.1:81", "192.0.2.1:81", {}},
      {"CONNECT example.com", "", ErrMalformed},
      {"CONNECT example.com:99999", "", ErrMalformed},
      {"CONNECT example.com:0", "", wire::ErrInvalidAddr},
      {"CONNECT /path", "", ErrMalformed},
      {"GET /index.html", "", ErrMalformed},
      {"GET https://example.com/", "", ErrMalformed},
      {"GET http:///nohost", "", ErrMalformed},
      {"GET http://bad_host!/", "", wire::ErrInvalidAddr},
  };
  // The refusals separate two layers: port 99999 fails while the authority is parsed, whereas port
  // 0 and "bad_host!" parse and are turned down as addresses.
  for (const auto& c : cases) {
    auto r = parse(std::string(c.line) + " HTTP/1.1\r\n\r\n");
    auto d = HTTPTarget(r);
    if (c.dst.empty()) {
      EXPECT_TRUE(!d && errs::Is(d.error(), c.is)) << c.line;
      continue;
    }
    ASSERT_TRUE(d) << c.line << ": " << d.error().Message();
    // Comparing the text also shows that the host keeps its case, as in "Example.com:8080",
    // although the scheme is matched in any case.
    EXPECT_EQ(d->String(), c.dst) << c.line;
  }
}

TEST(HTTPLogin, BasicOnly) {
  // Colons in the password show that only the first one separates it from the name.
  auto creds = Credentials::New("alice", secret::NewText("pw:with:colons"));
  std::string good = basic("alice:pw:with:colons");
  struct {
    const char* name;
    std::string headers;
    bool ok;
  } cases[] = {
      {"basic", "Proxy-Authorization: Basic " + good + "\r\n", true},
      {"scheme in lower case", "Proxy-Authorization: basic " + good + "\r\n", true},
      {"missing", "", false},
      {"two values", "Proxy-Authorization: Basic " + good + "\r\nProxy-Authorization: Basic " + good + "\r\n", false},
      {"wrong password", "Proxy-Authorization: Basic " + basic("alice:nope") + "\r\n", false},
      {"no colon", "Proxy-Authorization: Basic " + basic("alice") + "\r\n", false},
      {"other scheme", "Proxy-Authorization: Bearer " + good + "\r\n", false},
      {"not base64", "Proxy-Authorization: Basic ***\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = parse("GET http://x/ HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(ProxyAuthorized(r, *creds), c.ok) << c.name;
  }
  // A lone colon decodes to an empty name and an empty password, which must not pass for a login
  // when none is configured.
  auto r = parse("GET http://x/ HTTP/1.1\r\nProxy-Authorization: Basic " + basic(":") + "\r\n\r\n");
  EXPECT_FALSE(ProxyAuthorized(r, *Credentials::RefuseEveryPair()));
}

TEST(HTTPForward, OriginFormWithoutHopHeaders) {
  auto r = parse(
      "GET http://user@Example.com/p/a?q=1#frag HTTP/1.1\r\nHost: other\r\nConnection: keep-alive, X-Secret\r\n"
      "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nProxy-Connection: keep-alive\r\nX-Secret: 1\r\nTe: trailers\r\n"
      "Upgrade: h2c\r\nAccept: */*\r\n\r\n");
  // The Host header "other" must lose to the host of the URL, and X-Secret must go only because
  // Connection names it.
  ASSERT_TRUE(PrepareForward(r));
  EXPECT_EQ(ForwardHead(r), "GET /p/a?q=1 HTTP/1.1\r\nHost: Example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.Body, BodyKind::None);

  // Without a path the request line gets "/", and the 1.0 request is sent on as 1.1.
  auto bare = parse("GET http://example.com HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(PrepareForward(bare));
  EXPECT_EQ(ForwardHead(bare), "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
}

TEST(HTTPForward, BodyFraming) {
  struct {
    const char* headers;
    BodyKind kind;
    uint64_t length;
    bool ok;
  } cases[] = {
      {"Content-Length: 12\r\n", BodyKind::Length, 12, true},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", BodyKind::Length, 12, true},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", BodyKind::Chunked, 0, true},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", BodyKind::None, 0, false},
      {"Content-Length: -1\r\n", BodyKind::None, 0, false},
      {"Content-Length: +1\r\n", BodyKind::None, 0, false},
      {"Transfer-Encoding: gzip\r\n", BodyKind::None, 0, false},
  };
  for (const auto& c : cases) {
    auto r = parse(std::string("POST http://x/ HTTP/1.1\r\n") + c.headers + "\r\n");
    auto p = PrepareForward(r);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.headers;
    // After a refusal only the error counts; the kind and length in those rows are fillers that
    // are not compared.
    if (!c.ok) {
      EXPECT_TRUE(errs::Is(p.error(), ErrMalformed));
      continue;
    }
    EXPECT_EQ(r.Body, c.kind) << c.headers;
    EXPECT_EQ(r.Length, c.length) << c.headers;
    // The length sent beside chunked framing must be gone from the headers too, or the next server
    // would see both.
    if (c.kind == BodyKind::Chunked) {
      EXPECT_TRUE(r.Values("Content-Length").empty());
    }
  }
}

TEST(ChunkScanner, FindsTheEnd) {
  std::string body = "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";
  // Fed byte by byte, it never takes a byte past the end.
  ChunkScanner s;
  size_t taken = 0;
  std::string all = body + "NEXT";
  // The bound on i ends the loop even if the scanner never finds the end; the check of Done below
  // then fails instead of the test hanging.
  for (size_t i = 0; i < all.size() && !s.Done(); i++) {
    auto n = s.Feed(all.substr(i, 1));
    ASSERT_TRUE(n);
    taken += *n;
  }
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(taken, body.size());

  ChunkScanner whole;
  auto n = whole.Feed("3\r\nabc\r\n0\r\n\r\nrest");
  ASSERT_TRUE(n);
  // 3 bytes of size line, 5 of data with its CRLF, 3 for the zero size and 2 for the closing line
  // make 13, so "rest" is left alone.
  EXPECT_EQ(*n, 13u);

  // In turn: a size that is not hexadecimal, a fourth byte where the chunk should have ended, an
  // empty size line, and 17 hex digits, more than 64 bits can hold.
  for (const char* bad : {"x\r\n", "3\r\nabcd\r\n", "\r\n", "12345678901234567\r\n"}) {
    ChunkScanner b;
    EXPECT_FALSE(b.Feed(bad)) << bad;
  }
}

TEST(HTTPAnswer, Texts) {
  // The full text is compared, since a client finds the end of the answer by these exact line ends
  // and the zero length.
  EXPECT_EQ(StatusAnswer(403), "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(StatusAnswer(504), "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace vrx::inbound
