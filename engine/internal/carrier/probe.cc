/*
 * Turns raw request bytes into a parsed head, a choice of answer and a decision on how much body
 * to read. Bytes enter through probeHead::Feed, which cuts them into lines for line(); the empty
 * line triggers finish(), which works out body framing and connection reuse and sets the state to
 * parsed. Only then is the probeRequest complete enough for rejection, verdictOf, appendAnswer and
 * probeBody. The string views handed out point into the request, the raw head or static answers,
 * so their owners must outlive them.
 */
#include "engine/internal/carrier/probe.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::carrier {

namespace {

// Plain ASCII arithmetic, so the process locale cannot change how names compare and bytes above
// 0x7f pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), tokenChar); }

// Tab (0x09) and bytes from 0x80 up are allowed; the other control bytes and DEL are not. The cast
// matters: where char is signed, high bytes would be negative and pass for control bytes.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<uint8_t>(ch);
    return c <= 0x08 || (c >= 0x0a && c <= 0x1f) || c == 0x7f;
  });
}

// An empty host passes, since all_of holds for no characters; rejection therefore tells a missing
// Host from an empty one by counting values.
bool validHost(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Header names in the case the server reports them: each dash-separated
// word capitalised; a name with a byte no name may hold stays as it is.
std::string canonicalName(std::string_view n) {
  std::string out(n);
  if (!validFieldName(n)) return out;
  bool up = true;
  // The first letter and each one after a dash go up, the rest down: "conTENT-type" becomes
  // "Content-Type".
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

// "HTTP/x.y" with each number at most a million.
bool parseVersion(std::string_view p, int& major, int& minor) {
  if (p.substr(0, 5) != "HTTP/") return false;
  p.remove_prefix(5);
  size_t dot = p.find('.');
  if (dot == std::string_view::npos) return false;
  auto num = [](std::string_view s, int& v) {
    // Seven digits at most keep the number within an int, so from_chars cannot overflow and its
    // result needs no check; the bound below then cuts 1000001 to 9999999.
    if (s.empty() || s.size() > 7 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v <= 1000000;
  };
  return num(p.substr(0, dot), major) && num(p.substr(dot + 1), minor);
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The request target as a server accepts it: "*", an absolute path, an
// absolute URL, or for CONNECT an authority; no control bytes and no broken
// percent escapes in the path.
bool validTarget(std::string_view method, std::string_view t) {
  if (t.empty()) return false;
  if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  if (t == "*") return true;
  std::string_view path = t;
  if (t.front() != '/') {
    size_t colon = t.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 &&
                  std::isalpha(static_cast<unsigned char>(t.front())) &&
                  std::all_of(t.begin(), t.begin() + colon, [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                  });
    // An authority such as "host:443" has no scheme to find and no path to scan, so CONNECT leaves
    // before both checks.
    if (method == "CONNECT") return true;
    if (!scheme) return false;
    path = t.substr(colon + 1);
  }
  path = path.substr(0, path.find_first_of("?#"));
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] != '%') continue;
    // Both digits must lie inside the path: in "/a%2" the percent sign is at 2 and 2 + 2 reaches
    // the size 4, so it fails, while "/a%2f" passes.
    if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool parseLength(std::string_view s, int64_t& n) {
  s = trim(s);
  // Checking for digits first rules out a minus sign, which from_chars would accept, so a parsed
  // length is never negative. A value beyond int64_t fails through ec.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size();
}

bool anyToken(const std::vector<std::string_view>& values, std::string_view token) {
  return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return hasToken(v, token); });
}

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 417:
      return "Expectation Failed";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "";
}

}  // namespace

// text goes into the status line as well as the body, so it must hold no line breaks. The header's
// prebuilt answers call this during static initialisation, so it must not come to depend on
// globals that are set up at run time.
std::string statusAnswer(int code, std::string_view text) {
  std::string p = gofmt::Sprintf("%d %s: %s", code, reasonPhrase(code), text);
  return "HTTP/1.1 " + p + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + p;
}

bool plaintextHTTP(std::span<const uint8_t> first5) {
  if (first5.size() != 5) return false;
  std::string_view s(reinterpret_cast<const char*>(first5.data()), 5);
  // Five bytes cut OPTIONS to "OPTIO", while shorter methods include the blank or slash that
  // follows them. Other methods are not recognised.
  return s == "GET /" || s == "PUT /" || s == "HEAD " || s == "POST " || s == "OPTIO";
}

// The views point into Fields, so adding to or changing Fields may leave them dangling; finish()
// calls this only once the list is complete.
std::vector<std::string_view> probeRequest::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : Fields) {
    if (equalFold(f.Name, name)) out.push_back(f.Value);
  }
  return out;
}

size_t probeHead::Feed(std::span<const uint8_t> b) {
  size_t used = 0;
  // Leaving the loop as soon as a line settles the state keeps body bytes out of buf_, and the
  // returned count tells the caller where the body starts.
  while (state_ == needMore && used < b.size()) {
    if (buf_.size() >= probeHeaderLimit) {
      state_ = tooLarge;
      break;
    }
    const size_t room = probeHeaderLimit - buf_.size();
    auto chunk = b.subspan(used, std::min(room, b.size() - used));
    auto nl = std::find(chunk.begin(), chunk.end(), uint8_t('\n'));
    const size_t take = nl == chunk.end() ? chunk.size() : static_cast<size_t>(nl - chunk.begin()) + 1;
    buf_.append(reinterpret_cast<const char*>(chunk.data()), take);
    used += take;
    // No newline yet: the partial line stays in buf_ and lineStart_ stays put, so the next chunk
    // or call completes it.
    if (buf_.back() != '\n') continue;
    std::string_view l(buf_);
    l = l.substr(lineStart_, l.size() - lineStart_ - 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lineStart_ = buf_.size();
    line(l);
  }
  // Runs after the last line was handled, so a head whose empty line ends exactly at the limit is
  // still parsed.
  if (state_ == needMore && buf_.size() >= probeHeaderLimit) state_ = tooLarge;
  return used;
}

void probeHead::line(std::string_view l) {
  if (requestLine_) {
    requestLine_ = false;
    size_t sp1 = l.find(' ');
    // For "GET / HTTP/1.1" the blanks are at 3 and 5, giving the target "/". Any further blank
    // lands in Proto, where parseVersion refuses it.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      state_ = unreadable;
      return;
    }
    req_.Method = l.substr(0, sp1);
    req_.Target = l.substr(sp1 + 1, sp2 - sp1 - 1);
    req_.Proto = l.substr(sp2 + 1);
    if (!validFieldName(req_.Method) || !parseVersion(req_.Proto, req_.Major, req_.Minor) ||
        !validTarget(req_.Method, req_.Target)) {
      state_ = unreadable;
    }
    return;
  }
  if (l.empty()) {
    finish();
    return;
  }
  if (l.front() == ' ' || l.front() == '\t') {
    // A folded continuation of the line before; the first header line
    // cannot be one.
    if (raw_.empty()) {
      state_ = unreadable;
      return;
    }
    raw_.back() += ' ';
    raw_.back() += trim(l);
    return;
  }
  raw_.emplace_back(l);
}

void probeHead::finish() {
  for (const auto& l : raw_) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) {
      state_ = unreadable;
      return;
    }
    std::string_view name = std::string_view(l).substr(0, colon);
    std::string value(trim(std::string_view(l).substr(colon + 1)));
    if (equalFold(name, "Host")) {
      req_.Host.push_back(std::move(value));
    } else {
      // A bad name, such as one with a blank before its colon, is kept rather than failed here, so
      // that rejection can give it its own answer.
      req_.Fields.push_back({canonicalName(name), std::move(value)});
    }
  }
  // Transfer codings mean something from HTTP/1.1 on; only chunked alone is
  // understood.
  auto te = req_.Values("Transfer-Encoding");
  if (!te.empty() && req_.AtLeast(1, 1)) {
    if (te.size() > 1 || !equalFold(te[0], "chunked")) {
      state_ = badTransferCoding;
      return;
    }
    req_.Chunked = true;
  }
  req_.ContentLength = 0;
  // Chunked framing takes precedence: a Content-Length beside it is not even parsed.
  if (req_.Chunked) {
    req_.ContentLength = -1;
  } else if (auto cl = req_.Values("Content-Length"); !cl.empty()) {
    for (auto v : cl) {
      // Repeated lengths must agree as text, so "5" twice is accepted but "5" with "05" is not.
      if (trim(v) != trim(cl[0])) {
        state_ = unreadable;
        return;
      }
    }
    if (!parseLength(cl[0], req_.ContentLength)) {
      state_ = unreadable;
      return;
    }
  }
  auto conn = req_.Values("Connection");
  if (req_.Major < 1) {
    req_.Close = true;
  } else if (req_.Major == 1 && req_.Minor == 0) {
    // HTTP/1.0 closes unless keep-alive is asked for, and close wins when both are present; later
    // versions stay open unless told to close.
    req_.Close = anyToken(conn, "close") || !anyToken(conn, "keep-alive");
  } else {
    req_.Close = anyToken(conn, "close");
  }
  state_ = parsed;
}

bool hasToken(std::string_view value, std::string_view token) {
  if (token.empty()) return false;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  // Tries each position and checks both neighbours, so "close" in "xclose, close" fails at 1,
  // where x precedes it, and matches at 8.
  for (size_t i = 0; i + token.size() <= value.size(); i++) {
    if (!equalFold(value.substr(i, token.size()), token)) continue;
    const bool before = i == 0 || sep(value[i - 1]);
    const size_t end = i + token.size();
    const bool after = end == value.size() || sep(value[end]);
    if (before && after) return true;
  }
  return false;
}

namespace {

// Every Host value of the raw head, read again without limits; none when
// the request line cannot be read.
std::optional<std::vector<std::string_view>> hostHeader(std::string_view head) {
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  for (size_t p = nl + 1; p < head.size();) {
    size_t e = head.find('\n', p);
    std::string_view l = head.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    p = e == std::string_view::npos ? head.size() : e + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    if (equalFold(l.substr(0, colon), "Host")) out.push_back(trim(l.substr(colon + 1)));
  }
  return out;
}

}  // namespace

// The order of checks decides which answer a request with several faults gets: version, then Host,
// then the fields in the order they arrived. The result refers to static strings, so it may
// outlive r and head.
std::optional<std::string_view> rejection(const probeRequest& r, std::string_view head) {
  if (r.Major != 1 && !(r.Major == 2 && r.Minor == 0 && r.Method == "PRI" && r.Target == "*")) {
    return std::string_view(answerVersion);
  }
  auto hosts = hostHeader(head);
  const size_t nHosts = hosts ? hosts->size() : 0;
  // An HTTP/2 connection preface has no Host yet counts as at least 1.1, so without this exception
  // it would get answerNoHost.
  const bool preface =
      r.Method == "PRI" && r.Fields.empty() && nHosts == 0 && r.Target == "*" && r.Proto == "HTTP/2.0";
  if (r.AtLeast(1, 1) && nHosts == 0 && !preface && r.Method != "CONNECT") return std::string_view(answerNoHost);
  if (nHosts == 1 && !validHost((*hosts)[0])) return std::string_view(answerBadHost);
  for (const auto& f : r.Fields) {
    if (!validFieldName(f.Name)) return std::string_view(answerBadName);
    if (!validFieldValue(f.Value)) return std::string_view(answerBadValue);
  }
  return std::nullopt;
}

probeVerdict verdictOf(const probeRequest& r) {
  probeVerdict v;
  auto expect = r.Values("Expect");
  const bool continues = anyToken(expect, "100-continue");
  v.code = expect.empty() || continues ? 400 : 417;
  // Chunked requests have length -1 and so count as having a body; with length 0 there is nothing
  // to hold back.
  v.awaited = continues && r.AtLeast(1, 1) && r.ContentLength != 0;
  return v;
}

// Uses its own English names instead of strftime's, which follow the locale.
std::string imfFixdate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return gofmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string appendAnswer(int code, const probeRequest& r, std::chrono::system_clock::time_point now) {
  // Any version above 1.0 is answered as HTTP/1.1, even 2.0.
  std::string out = r.AtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(code);
  out += ' ';
  out += reasonPhrase(code);
  out += "\r\nConnection: close\r\nDate: ";
  out += imfFixdate(now);
  out += "\r\n";
  if (r.Method != "HEAD") out += "Content-Length: 0\r\n";
  out += "\r\n";
  return out;
}

probeBody::probeBody(const probeRequest& r) : chunked_(r.Chunked) {
  if (!r.Chunked && r.ContentLength == 0) return;
  // A request that closes after itself gets its chunked body read, but a
  // known length is not worth reading at all.
  if (r.Close && !r.Chunked) return;
  // A length of exactly probeBodyLimit is still read; one byte more gives up before reading.
  if (!r.Close && !r.Chunked && r.ContentLength > static_cast<int64_t>(probeBodyLimit)) {
    givenUp_ = true;
    return;
  }
  wanted_ = true;
  // The cast is sound because only chunked requests carry -1. left_ is not used for them: the
  // chunk scanner finds the end.
  left_ = r.Chunked ? 0 : static_cast<uint64_t>(r.ContentLength);
}

bool probeBody::Feed(std::span<const uint8_t> b) {
  if (!wanted_ || over_) return false;
  if (chunked_) {
    auto n = chunks_.Feed(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    content_ = chunks_.DataBytes();
    if (!n || chunks_.Done() || content_ >= probeBodyLimit) over_ = true;
  } else {
    // Bytes beyond the declared length are ignored: with 10 left and 16 given, 10 are counted and
    // the body is over.
    const uint64_t n = std::min<uint64_t>(left_, b.size());
    left_ -= n;
    content_ += n;
    if (left_ == 0 || content_ >= probeBodyLimit) over_ = true;
  }
  return !over_;
}

}  // namespace vrx::carrier
