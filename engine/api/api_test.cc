/*
 * Tests the control API's building blocks: framing, strict JSON decoding, encoding, redaction of
 * secrets and clipping of text. The framing tests run coroutines to completion on apiLoop against
 * scriptConn, an in-memory connection whose read position and list of writes are then compared
 * with exact values. The other tests call the codec and clip directly, mostly through tables of
 * input and expected output. The local records inner and params exist to give the decoder fields
 * of many types.
 */
#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/api/clip.h"
#include "engine/api/envelope.h"
#include "engine/api/frameio.h"
#include "engine/api/secret.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/record/record.h"
#include "engine/internal/rt/testing.h"

namespace vrx::api {
namespace {

namespace asio = boost::asio;

// A connection that serves the bytes it was given, a few at a time, and
// keeps every write apart.
class scriptConn final : public netconn::Conn {
 public:
  // The script is fixed at construction; readPos then tells a test how many bytes the reader
  // really took.
  explicit scriptConn(std::string in) : in_(std::move(in)) {}
  std::string in_;
  size_t readPos = 0;
  std::vector<std::string> writes;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (readPos == in_.size()) co_return netconn::ErrEOF;
    // Handing out at most 7 bytes at a time means a longer body arrives in pieces, so a reader
    // that took one short read for the whole body would fail here.
    size_t n = std::min({buf.size(), in_.size() - readPos, size_t(7)});
    std::memcpy(buf.data(), in_.data() + readPos, n);
    readPos += n;
    co_return n;
  }
  // All parts of one call are joined into one entry, so writes.size() counts calls and not parts.
  // A header and a body passed together still count as one write.
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    std::string w;
    for (auto p : parts) w.append(reinterpret_cast<const char*>(p.data()), p.size());
    writes.push_back(std::move(w));
    co_return Result<void>{};
  }
  Result<void> SetReadDeadline(netconn::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(netconn::TimePoint) override { return {}; }
  Result<void> Close() override { return {}; }
  netconn::Addr LocalAddr() const override { return {}; }
  netconn::Addr RemoteAddr() const override { return {}; }
};

// The length prefix is four bytes, most significant first: header(258) gives 00 00 01 02.
std::string header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

struct apiLoop {
  rt::Loops loops{1};
  ~apiLoop() { loops.Stop(); }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the test until the coroutine has finished on the loop, so the test may look at the
    // connection afterwards without locking.
    return rt::testing::RunOn(loops.At(0).get_executor(), std::move(a));
  }
};

// An empty or oversized length must be refused from the four header bytes alone. The end of the
// stream is a plain ErrEOF only before the first byte of a frame; after that it is
// ErrUnexpectedEOF, whether the length or the body is cut.
TEST(Frame, ReadChecksLengthBeforeTheBody) {
  apiLoop loop;
  // The body is exactly MaxFrame bytes, quotes included, which makes it the largest frame
  // accepted.
  std::string full(MaxFrame, 'x');
  full.front() = '"';
  full.back() = '"';
  struct Case {
    std::string name;
    std::string stream;
    vrx::Error want;     // the error it must wrap; none for a frame
    size_t consumed;     // bytes read from the stream
    std::string body;
  } cases[] = {
      {"empty frame", header(0) + "{}", ErrFrame, 4, ""},
      {"one byte over", header(MaxFrame + 1) + "{}", ErrFrame, 4, ""},
      {"largest", header(MaxFrame) + full + "tail", {}, 4 + MaxFrame, full},
      {"one byte", header(1) + "7", {}, 5, "7"},
      {"clean end", "", netconn::ErrEOF, 0, ""},
      {"cut length", std::string("\0\0", 2), record::ErrUnexpectedEOF, 2, ""},
      {"cut body", header(10) + "{}", record::ErrUnexpectedEOF, 6, ""},
  };
  for (auto& c : cases) {
    scriptConn conn(c.stream);
    auto got = loop.run(ReadFrame(conn));
    // Shows that nothing past the frame is taken: "largest" leaves "tail" unread, and "cut body"
    // stops at 6, the 4 header bytes plus the 2 that were there.
    EXPECT_EQ(conn.readPos, c.consumed) << c.name;
    // An Error that holds nothing tests as false, which marks the cases that expect a frame.
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errs::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
  scriptConn big(header(MaxFrame + 1));
  EXPECT_EQ(loop.run(ReadFrame(big)).error().Message(), "api: frame size out of bounds: 1048577 bytes");
  scriptConn cut(std::string("\0\0", 2));
  EXPECT_EQ(loop.run(ReadFrame(cut)).error().Message(), "api: read frame: unexpected EOF");
}

TEST(Frame, WriteIsOneWriteOrNothing) {
  apiLoop loop;
  scriptConn conn("");
  Request req{7, "status.get", {}};
  ASSERT_TRUE(loop.run(WriteFrame(conn, req)));
  // This text is 30 bytes long, so the whole frame is 34; the last check of this test relies on
  // that.
  std::string body = R"({"id":7,"method":"status.get"})";
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(conn.writes[0], header(body.size()) + body);

  // A body one byte over the limit is refused whole.
  Response big{1, RawJSON{"\"" + std::string(MaxFrame - 19, 'x') + "\""}, {}};
  // The envelope {"id":1,"result":} takes 18 bytes and the string MaxFrame - 19 letters plus 2
  // quotes, which adds up to MaxFrame + 1.
  auto r = loop.run(WriteFrame(conn, big));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrFrame));
  EXPECT_EQ(r.error().Message(), "api: frame size out of bounds: 1048577 bytes");
  // Dropping the closing quote and turning the last letter into a quote keeps the string valid but
  // one byte shorter, so the frame is now exactly MaxFrame.
  big.Result.Text.pop_back();
  big.Result.Text.back() = '"';
  EXPECT_TRUE(loop.run(WriteFrame(conn, big)));
  // A raw value that is not JSON cannot be encoded.
  r = loop.run(WriteFrame(conn, Response{1, RawJSON{"{"}, {}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("api: encode frame: "), std::string::npos);
  // Only the two accepted frames are there: neither refused one left a header or part of a body on
  // the connection.
  ASSERT_EQ(conn.writes.size(), 2u);

  // What was written reads back frame by frame.
  std::string stream = conn.writes[0] + conn.writes[1];
  auto first = SplitFrame(stream);
  ASSERT_TRUE(first);
  Request back;
  ASSERT_TRUE(Decode(first->Body, back));
  EXPECT_EQ(back.ID, 7u);
  EXPECT_EQ(back.Method, "status.get");
  EXPECT_EQ(SplitFrame(std::string_view(stream).substr(first->Size))->Size, conn.writes[1].size());
  // Thirty bytes hold the header and 26 of the 30 body bytes. An incomplete frame is a success
  // with Size 0, not an error, so a caller can tell it from a bad one.
  EXPECT_EQ(SplitFrame(std::string_view(stream).substr(0, 30))->Size, 0u);  // more is needed
}

struct inner {
  std::string Name;
  uint64_t N = 0;
  static constexpr auto Fields() { return std::tuple{Member("name", &inner::Name), Member("n", &inner::N)}; }
};

// Covers signed and unsigned integers of several widths, optionals, a nested record, lists, raw
// JSON and a secret, so one decode call can reach each of them.
struct params {
  std::string Name;
  uint64_t Limit = 0;
  int32_t Delta = 0;
  uint64_t Kind = 0;
  bool On = false;
  double Ratio = 0;
  std::optional<uint16_t> Port;
  std::optional<inner> Sub;
  std::vector<std::string> Tags;
  std::vector<inner> Items;
  RawJSON Extra;
  Secret Link;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &params::Name), Member("limit", &params::Limit), Member("delta", &params::Delta),
                      Member("kind", &params::Kind), Member("on", &params::On),       Member("ratio", &params::Ratio),
                      Member("port", &params::Port), Member("sub", &params::Sub),     Member("tags", &params::Tags),
                      Member("items", &params::Items), Member("extra", &params::Extra), Member("link", &params::Link)};
  }
};

// Arrays nested n deep: nest(2) is [[]].
std::string nest(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Each text breaks one rule, apart from the one that checks which of two errors is reported.
// Repeated keys are compared without regard to letter case, and within one object. In the nesting
// case the object around "extra" is a level of its own, so nest(32) makes 33. Integer fields take
// plain integers only: 1e3 and 1.0 are refused although their values are whole.
TEST(Decode, RefusesWhatIsNotStrictlyValid) {
  struct Case {
    std::string text;
    const char* want;  // part of the message
  } cases[] = {
      {R"({"name":"a","Name":"b"})", R"(the key "Name" is given twice in one object, in some letter case)"},
      {"{\"kind\":1,\"\xE2\x84\xAAIND\":2}", "the key \"\xE2\x84\xAAIND\" is given twice"},  // Kelvin sign
      {R"({"sub":{"n":1,"N":2}})", R"(the key "N" is given twice)"},
      {R"({"extra":)" + nest(32) + "}", "nested deeper than 32 levels"},
      {R"({"name":"a"} {})", "data after the value"},
      {R"({"name":"a"}x)", "data after the value"},
      {R"({"name":"a","name":"b"} x)", "given twice"},  // the walk's finding comes first
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"sub":{"nope":1}})", R"(json: unknown field "nope")"},
      {R"({"limit":1e3})", "cannot unmarshal number 1e3 into field limit of type uint64"},
      {R"({"limit":1.0})", "number 1.0"},
      {R"({"limit":-0})", "number -0"},
      {R"({"limit":-1})", "number -1"},
      {R"({"limit":18446744073709551616})", "of type uint64"},
      {R"({"port":65536})", "of type uint16"},
      {R"({"delta":2147483648})", "of type int32"},
      {R"({"delta":1.5})", "of type int32"},
      {R"({"limit":"5"})", "cannot unmarshal string into field limit"},
      {R"({"tags":"a"})", "cannot unmarshal string into field tags of type array"},
      {R"({"tags":[1]})", "cannot unmarshal number 1 into field tags of type string"},
      {R"({"on":1})", "of type bool"},
      {R"({"name":})", "json: "},
      {"[1]", "cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    // A new record for every case, so that nothing stored before one failure can affect the next.
    params p;
    auto r = Decode(c.text, p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(errs::Is(r.error(), ErrInvalid)) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.text << ": " << r.error().Message();
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(r.error().Message().rfind("api: invalid message: ", 0), 0u) << r.error().Message();
  }
}

// Empty text, a bare null and an object of nulls all succeed and leave the fields at their
// defaults. The second half decodes one value of nearly every field type in a single object.
TEST(Decode, ReadsValuesAndLeavesNullsUnset) {
  for (const char* text : {"", "null", " {} ", R"({"name":null,"port":null,"sub":null,"tags":null,"limit":null})"}) {
    params p;
    ASSERT_TRUE(Decode(text, p)) << text;
    EXPECT_EQ(p.Name, "");
    EXPECT_FALSE(p.Port);
    EXPECT_FALSE(p.Sub);
    EXPECT_TRUE(p.Tags.empty());
    EXPECT_TRUE(p.Extra.empty()) << text;
  }

  params p;
  // Keys match fields in any letter case, so "NAME" fills Name, and the Kelvin sign counts as a k.
  // The limit is the largest uint64, which a double would round, so it must be read as an integer.
  // The repeated "name" keys are fine because they stand in different objects.
  auto r = Decode(R"( {"NAME":"caf\u00e9","limit":18446744073709551615,"delta":-5,)"
             "\"\xE2\x84\xAAind\":3,"
             R"("on":true,"ratio":-2.5e-1,"port":443,"sub":{"name":"x","n":1},)"
             R"("items":[{"name":"x"},{"name":"x","n":2}],"tags":["a","a"],)"
             R"("extra":{"b" : [1, 2.50]},"link":"vrx://secret"} )",
             p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p.Name, "caf\xC3\xA9");
  EXPECT_EQ(p.Limit, 18446744073709551615u);
  EXPECT_EQ(p.Delta, -5);
  EXPECT_EQ(p.Kind, 3u);
  EXPECT_TRUE(p.On);
  EXPECT_EQ(p.Ratio, -0.25);
  EXPECT_EQ(p.Port, 443);
  ASSERT_TRUE(p.Sub);
  EXPECT_EQ(p.Sub->N, 1u);
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[1].N, 2u);
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(p.Extra.Text, R"({"b" : [1, 2.50]})");  // as written
  EXPECT_EQ(p.Link.Reveal(), "vrx://secret");

  RawJSON raw;
  // There is no object around the arrays here, so 32 is exactly the limit and 33 is one too many.
  EXPECT_TRUE(Decode(nest(32), raw));
  auto deep = Decode(nest(33), raw);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "api: invalid message: nested deeper than 32 levels");
  // Starting from 7 proves that a zero is really stored. A signed field accepts -0, while the
  // unsigned limit refuses it in the test above.
  int32_t negZero = 7;
  EXPECT_TRUE(Decode("-0", negZero));
  EXPECT_EQ(negZero, 0);
}

TEST(Encode, EnvelopesAndTexts) {
  struct Case {
    Result<std::string> got;
    const char* want;
  } cases[] = {
      {Encode(Request{1, "rules.list", {}}), R"({"id":1,"method":"rules.list"})"},
      {Encode(Request{2, "rules.get", RawJSON{R"({"id":"r1"})"}}), R"({"id":2,"method":"rules.get","params":{"id":"r1"}})"},
      {Encode(Response{3, RawJSON{"[]"}, {}}), R"({"id":3,"result":[]})"},
      {Encode(Response{0, {}, Error{"INVALID_PARAMS", "bad <x>"}}),
       R"({"id":0,"error":{"code":"INVALID_PARAMS","message":"bad \u003cx\u003e"}})"},
      {Encode(Event{"status", RawJSON{R"({"state":"off"})"}}), R"({"event":"status","data":{"state":"off"}})"},
      {Encode(Topics{}), R"({"topics":[]})"},
      {Encode(std::string("/proc/\xFF\xFEx")), R"("/proc/\ufffd\ufffdx")"},
      {Encode(std::vector<double>{0.5, 1e21, 1e-7, 100, -0.0}), "[0.5,1e+21,1e-7,100,-0]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.want;
    EXPECT_EQ(*c.got, c.want);
  }
  // JSON has no way to write NaN, so encoding must fail rather than produce text that cannot be
  // read back.
  EXPECT_FALSE(Encode(std::vector<double>{std::nan("")}));

  auto err = Error{"BUSY", "the engine is busy"}.Err();
  EXPECT_EQ(err.Message(), "BUSY: the engine is busy");
  // The code must stay reachable through the error chain, so that callers need not parse it out of
  // the message.
  ASSERT_TRUE(errs::As<CallError>(err));
  EXPECT_EQ(errs::As<CallError>(err)->Value.Code, "BUSY");
}

// JSON is the one output that must carry the real text, since the other side needs it. Streams,
// both formatting libraries and the log value must all hide it.
TEST(Secret, RedactedEverywhereButJSON) {
  Secret s("vrx://node?secret=abc");
  std::ostringstream os;
  os << s;
  // The width and the odd verbs are there because each could take a different path through a
  // formatter; %x in particular would show the bytes in hex if the type did not handle it.
  for (const std::string& shown : {fmt::format("{}", s), fmt::format("{:>30}", s), os.str(),
                                   gofmt::Sprintf("%v %s %q %x %+v", s, s, s, s, s), std::string(s.LogValue())})
    EXPECT_EQ(shown.find("abc"), std::string::npos) << shown;
  EXPECT_EQ(fmt::format("{}", s), "[redacted]");

  struct withLink {
    Secret Link;
    // With omitEmpty an empty secret drops its key altogether, hence {} below.
    static constexpr auto Fields() { return std::tuple{Member("link", &withLink::Link, omitEmpty)}; }
  };
  EXPECT_EQ(*Encode(withLink{s}), R"({"link":"vrx://node?secret=abc"})");
  EXPECT_EQ(*Encode(withLink{}), "{}");
  withLink back;
  ASSERT_TRUE(Decode(*Encode(withLink{s}), back));
  EXPECT_EQ(back.Link, s);
}

// The boundary cases slide a three-byte character across the limit. After 255 letters it fills
// offsets 255 to 257 and after 254 letters 254 to 256, so both times it is dropped whole; after
// 253 it ends at offset 255 and just fits. A replacement character also takes three bytes, so one
// bad byte after 255 letters is dropped too.
TEST(Clip, ValidUTF8AtMost256Bytes) {
  std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "short"},
      {"a\xFF\xFE" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // one U+FFFD per bad run
      {std::string(255, 'a') + euro + std::string(42, 'b'), std::string(255, 'a')},     // byte 256 inside
      {std::string(254, 'a') + euro + std::string(43, 'b'), std::string(254, 'a')},     // byte 256 is its last
      {std::string(253, 'a') + euro + std::string(44, 'b'), std::string(253, 'a') + euro},
      {std::string(300, 'a'), std::string(256, 'a')},
      {std::string(255, 'a') + "\xFF", std::string(255, 'a')},  // U+FFFD does not fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip(c.in), c.want) << c.in.size();
    EXPECT_LE(clip(c.in).size(), maxStatusString);
  }
  std::vector<std::string> list{"\xFF", "ok"};
  EXPECT_EQ(clipped(list), (std::vector<std::string>{"\xEF\xBF\xBD", "ok"}));
  // An empty list must encode as [] and not as null.
  EXPECT_EQ(*Encode(clipped({})), "[]");
}

}  // namespace
}  // namespace vrx::api
