/*
 * Exercises the codec on messages built byte by byte or with the testmsg helpers, often from both
 * sides of a limit: the longest name accepted and one a byte longer, a matching answer and ones
 * that differ in a single respect. Refusals are checked by error kind or by exact message text, so
 * rewording an error in the codec breaks tests here. The query cases also look at what stays
 * filled in after a failure, and the name cases compare text with wire form in both directions.
 */
#include <gtest/gtest.h>

#include "engine/internal/dns/msg.h"
#include "engine/internal/dns/testmsg.h"

namespace vrx::dns {
namespace {

using namespace testmsg;
namespace ip = boost::asio::ip;

TEST(Msg, NewQueryAndHeader) {
  Bytes q;
  ASSERT_TRUE(NewQuery(q, 0xBEEF, "Example.com.", TypeAAAA, EDNSSize));
  auto h = ParseHeader(q);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, 0xBEEF);
  EXPECT_EQ(h->Flags, flagRD);
  EXPECT_EQ(h->ARCount, 1);
  // The OPT record: root owner, type 41, class = the size, TTL and length 0.
  Bytes tail(q.end() - 11, q.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(ParseHeader(Bytes(11)));
  EXPECT_TRUE(errs::Is(ParseHeader(Bytes(11)).error(), ErrMalformed));

  // The buffer starts with three bytes of its own. By the time a..b fails, a header and the label
  // a have been appended, so a size of 3 shows that appendName and NewQuery each undo their part.
  Bytes bad = {1, 2, 3};
  EXPECT_TRUE(errs::Is(NewQuery(bad, 1, "a..b", TypeA, 0).error(), ErrName));
  EXPECT_EQ(bad.size(), 3u);
}

TEST(Msg, AppendName) {
  std::string l63(63, 'a'), l64(64, 'a');
  // Three labels of 63, three dots and one label of 61 make 253 characters. Adding one b leaves
  // each label within 63, so only the total length can refuse that case.
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", true},           {".", true},         {"a.b", true},       {l63, true}, {n253, true},
      {n253 + "b", false},  {l64, false},        {"a..b", false},     {".a", false}, {"a b", false},
  };
  for (const auto& c : cases) {
    Bytes b;
    EXPECT_EQ(bool(appendName(b, c.name)), c.ok) << c.name;
  }
  EXPECT_EQ(nameBytes("a.b."), nameBytes("a.b"));
  EXPECT_EQ(nameBytes("."), Bytes{0});
}

TEST(Msg, CompressionPointers) {
  // Header, then "a" at 12, then names using pointers.
  Bytes m(12);
  m.insert(m.end(), {1, 'a', 0});                 // 12: a.
  m.insert(m.end(), {1, 'B', 0xC0, 12});          // 15: b.a. (pointer back)
  m.insert(m.end(), {1, 'c', 0xC0, 15});          // 19: c.b.a. (chain of pointers)
  m.insert(m.end(), {0xC0, 23});                  // 23: pointer to itself
  m.insert(m.end(), {0xC0, 30, 0, 0, 0, 0, 1, 'x', 0});  // 25: forward pointer
  m.insert(m.end(), {0xC0, 5});                   // 34: pointer into the header
  wireName w;
  // The name ends after its first pointer, at bytes 21 and 22, and not where the chain finishes at
  // byte 14.
  auto end = readName(m, 19, &w);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 23);
  Bytes cba = nameBytes("c.b.a");
  EXPECT_EQ(Bytes(w.b.begin(), w.b.begin() + w.n), cba);  // lower-cased
  // The pointer at 25 leads to byte 30, a zero that would read as the root, and the one at 34
  // leads to a zero in the header. Both are refused for where they point, not for what is there.
  for (int off : {23, 25, 34}) EXPECT_TRUE(errs::Is(readName(m, off, nullptr).error(), ErrMalformed)) << off;
}

TEST(Msg, NameLengthLimit) {
  auto build = [](int labels63, int last) {
    Bytes m(12);
    for (int i = 0; i < labels63; ++i) {
      m.push_back(63);
      m.insert(m.end(), 63, 'a');
    }
    m.push_back(static_cast<uint8_t>(last));
    m.insert(m.end(), last, 'b');
    m.push_back(0);
    return m;
  };
  // 3 × 64 + (1 + 61) + 1 = 255 bytes in wire form.
  EXPECT_TRUE(readName(build(3, 61), 12, nullptr));
  // One more byte in the last label makes 256. dst is null, so the limit holds even when a name is
  // only measured.
  auto r = readName(build(3, 62), 12, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns: malformed message: a name longer than 255 bytes");
}

// The answers between the first and the last break a single condition each; 0x8180 has the
// response bit set and 0x0100 does not. The short one fails while its header is read, so it counts
// as malformed and not as a mismatch.
TEST(Msg, CheckAnswer) {
  Bytes q;
  ASSERT_TRUE(NewQuery(q, 7, "example.com", TypeA, EDNSSize));
  struct Case {
    const char* name;
    Bytes answer;
    const char* err;  // nullptr: matches
  } cases[] = {
      {"case differs", Msg(7, 0x8180, "EXAMPLE.com", TypeA, 0).b, nullptr},
      {"not a response", Msg(7, 0x0100, "example.com", TypeA, 0).b,
       "dns: answer does not match the query: not a response"},
      {"other id", Msg(8, 0x8180, "example.com", TypeA, 0).b, "dns: answer does not match the query: id 8 for 7"},
      {"other type", Msg(7, 0x8180, "example.com", TypeAAAA, 0).b,
       "dns: answer does not match the query: another question"},
      {"other name", Msg(7, 0x8180, "example.org", TypeA, 0).b,
       "dns: answer does not match the query: another question"},
      {"short", Bytes{0, 7, 0x81}, "dns: malformed message: 3 bytes, shorter than a header"},
  };
  for (const auto& c : cases) {
    Error err = CheckAnswer(q, c.answer);
    if (!c.err) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
  }
}

TEST(Msg, ParseAnswerFollowsTheCNAMEChain) {
  Msg m(1, 0x8180, "a.test", TypeA, 5);
  // The target B.test has to match the owner b.test in the next record, so the chain must ignore
  // letter case.
  m.rr("a.test", TypeCNAME, 300, nameBytes("B.test"))
      .rr("b.test", TypeCNAME, 60, nameBytes("c.test"))
      .rr("c.test", TypeA, 120, {192, 0, 2, 1})
      .rr("unrelated.test", TypeA, 5, {192, 0, 2, 9})
      .rr("c.test", TypeA, 1, {192, 0, 2, 2}, 3);  // not class IN
  auto a = ParseAnswer(m.b);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addrs, (std::vector<ip::address>{ip::make_address("192.0.2.1")}));
  // The lowest of 300, 60 and 120 along the chain; the TTLs 5 and 1 belong to records passed over
  // and must not count.
  EXPECT_EQ(a->TTL, 60u);
  EXPECT_EQ(a->Rcode, 0);

  Msg six(1, 0x8383, "a.test", TypeAAAA, 1);
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  six.rr("a.test", TypeAAAA, 9, mapped);
  a = ParseAnswer(six.b);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Rcode, RcodeNXDomain);
  EXPECT_TRUE(a->Truncated);
  EXPECT_EQ(a->Addrs, (std::vector<ip::address>{ip::make_address("1.2.3.4")}));

  // Nine names in a chain: the ninth is not followed.
  Msg longChain(1, 0x8180, "n0.test", TypeA, 10);
  for (int i = 0; i < 9; ++i) {
    std::string from = "n" + std::to_string(i) + ".test", to = "n" + std::to_string(i + 1) + ".test";
    longChain.rr(from.c_str(), TypeCNAME, 100, nameBytes(to.c_str()));
  }
  longChain.rr("n8.test", TypeA, 100, {192, 0, 2, 8});
  // Bytes 6 and 7 hold ANCount; ten covers the nine CNAMEs and the address.
  longChain.b[7] = 10;
  a = ParseAnswer(longChain.b);
  ASSERT_TRUE(a);
  // After seven CNAMEs the chain holds n0 to n7 and is full, so n8 is not added and its address is
  // left out.
  EXPECT_TRUE(a->Addrs.empty());

  // Leaves one byte of the last record's four. That record would be ignored for its class, yet its
  // bounds are checked first, so the whole parse fails.
  Bytes cut = m.b;
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(errs::Is(ParseAnswer(cut).error(), ErrMalformed));
}

}  // namespace
}  // namespace vrx::dns

namespace vrx::dns {
namespace {

using namespace testmsg;

TEST(Query, Accepted) {
  // Upper case in the question: the name is lower-cased, the echoed bytes
  // keep the client's case.
  Msg m = clientQuery(7, "WwW.Example.COM", TypeAAAA);
  // The first OPT is owned by x.test; were it taken into account, the parse would fail on its
  // owner. In the second, 0x00018000 carries version 1 and the DO bit.
  m.rr("x.test", TypeOPT, 0, {}).opt(4000, 0x0001'8000).counts(0, 1, 1);
  Query q;
  ASSERT_FALSE(ParseQuery(m.b, q));
  EXPECT_EQ(q.ID, 7);
  EXPECT_EQ(q.Name, "www.example.com");
  EXPECT_EQ(q.Type, TypeAAAA);
  EXPECT_EQ(q.Class, ClassINET);
  EXPECT_EQ(q.QEnd, 12 + 17 + 4);
  // The OPT in the authority section is not the EDNS record.
  EXPECT_TRUE(q.EDNS);
  EXPECT_EQ(q.UDPSize, 4000);
  EXPECT_EQ(q.Version, 1);
  EXPECT_TRUE(q.DO);
  auto question = q.Question(m.b);
  EXPECT_EQ(std::string(question.begin() + 1, question.begin() + 4), "WwW");

  Msg root = clientQuery(8, "", TypeNS);
  // q is used again without clearing; EDNS turning false shows that ParseQuery resets it.
  ASSERT_FALSE(ParseQuery(root.b, q));
  EXPECT_EQ(q.Name, "");
  EXPECT_FALSE(q.EDNS);
}

TEST(Query, RefusedKeepsWhatWasRead) {
  struct Case {
    const char* what;
    Bytes msg;
    const char* text;
    int qend;  // -1: the question was read
  };
  // a.test takes 8 bytes from offset 12, so its closing zero is at 19 and the question ends at 24.
  // The edits below rely on this layout: byte 2 holds the response bit, byte 5 the low half of
  // QDCount and byte 13 the letter a.
  Msg base = clientQuery(0x4242, "a.test", TypeA);
  auto with = [&](auto edit) {
    Msg m = base;
    edit(m);
    return m.b;
  };
  auto optPointer = with([](Msg& m) {
    // An OPT owned by a pointer to the root label of the question name.
    m.b.insert(m.b.end(), {0xC0, 19});
    put16(m.b, TypeOPT), put16(m.b, 1232), put32(m.b, 0), put16(m.b, 0);
    m.counts(0, 0, 1);
  });
  Case cases[] = {
      {"short", Bytes(11, 0), "dns: malformed message: 11 bytes, shorter than a header", 0},
      {"response", with([](Msg& m) { m.b[2] |= 0x80; }), "dns: malformed message: a response where a query was expected", 0},
      {"two questions", with([](Msg& m) { m.b[5] = 2; }), "dns: malformed message: 2 questions", 0},
      {"bad byte", with([](Msg& m) { m.b[13] = ' '; }), "dns: invalid name: byte 0x20 in a label", 0},
      {"cut question", with([](Msg& m) { m.b.resize(m.b.size() - 1); }),
       "dns: malformed message: the question runs past the message", 0},
      {"two OPT", with([](Msg& m) { m.opt(1232).opt(1232).counts(0, 0, 2); }), "dns: malformed message: two OPT records", -1},
      {"OPT owner", optPointer, "dns: malformed message: an OPT record not owned by the root", -1},
      {"cut record", with([](Msg& m) { m.opt(1232).counts(0, 0, 2); }),
       "dns: malformed message: a name runs past the message", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query q;
    Error err = ParseQuery(c.msg, q);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    // Below twelve bytes no header is read, so the ID stays 0.
    if (c.msg.size() >= 12) {
      EXPECT_EQ(q.ID, 0x4242);
    }
    EXPECT_EQ(q.QEnd, c.qend < 0 ? 12 + 8 + 4 : c.qend);
  }
}

// Letter case does not matter. After TYPE the number must be plain decimal from 1 to 65535 without
// leading zeros, so TYPE00065 is refused although its digits come to 65.
TEST(Types, ParseAndName) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  } cases[] = {{"aaaa", 28}, {"Https", 65}, {"caa", 257}, {"type65", 65}, {"TYPE65535", 65535}, {"TYPE", -1},
               {"TYPE0", -1}, {"TYPE00065", -1}, {"TYPE012", -1}, {"TYPE65536", -1}, {"TYPE123456", -1},
               {"TYPE1x", -1}, {"AAAAA", -1}, {"", -1}};
  for (const auto& c : cases) {
    auto got = ParseType(c.text);
    EXPECT_EQ(got ? int(*got) : -1, c.want) << c.text;
  }
  EXPECT_EQ(TypeName(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(99), "TYPE99");
}

TEST(Names, ValidNameAndText) {
  std::string long253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  ASSERT_EQ(long253.size(), 253u);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", false},           {".", true},          {"a.b", true},          {"a.b.", true},
               {"a..b", false},       {".a", false},        {"a.b..", false},       {"a b", false},
               {long253, true},       {long253 + ".", true}, {long253 + "e", false}, {std::string(64, 'x'), false},
               {std::string(63, 'x'), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
    Bytes b;
    // ValidName and appendName have to agree except on the empty string, which appendName takes as
    // the root.
    EXPECT_EQ(bool(appendName(b, c.name)), c.ok || c.name.empty()) << c.name;
    if (!c.ok || c.name == ".") continue;
    // A valid name reads back as its text without the trailing dot.
    wireName w;
    ASSERT_TRUE(readName(b, 0, &w));
    auto text = nameText(w);
    ASSERT_TRUE(text);
    // The valid names in the table are in lower case; readName lowers letters, so a mixed-case
    // name would not compare equal here.
    EXPECT_EQ(*text + (c.name.back() == '.' ? "." : ""), c.name);
  }
  // A dot inside a label cannot be written as text.
  Bytes b{3, 'a', '.', 'b', 0};
  wireName w;
  // readName does not judge the bytes of a label, so this single label of three passes here.
  // nameText refuses it, since a.b would read as two labels.
  ASSERT_TRUE(readName(b, 0, &w));
  EXPECT_EQ(nameText(w).error().Message(), "dns: invalid name: byte 0x2e in a label");
}

}  // namespace
}  // namespace vrx::dns
