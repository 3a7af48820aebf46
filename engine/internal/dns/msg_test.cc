#include <gtest/gtest.h>

#include "engine/internal/dns/msg.h"

namespace vrx::dns {
namespace {

using Bytes = std::vector<uint8_t>;
namespace ip = boost::asio::ip;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// An answer to a question of qtype for qname, with the given records.
struct Msg {
  Bytes b;
  Msg(uint16_t id, uint16_t flags, const char* qname, uint16_t qtype, uint16_t answers) {
    put16(b, id);
    put16(b, flags);
    put16(b, 1);
    put16(b, answers);
    put16(b, 0);
    put16(b, 0);
    EXPECT_TRUE(appendName(b, qname));
    put16(b, qtype);
    put16(b, ClassINET);
  }
  Msg& rr(const char* owner, uint16_t typ, uint32_t ttl, Bytes data, uint16_t cls = ClassINET) {
    EXPECT_TRUE(appendName(b, owner));
    put16(b, typ);
    put16(b, cls);
    put32(b, ttl);
    put16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

Bytes nameBytes(const char* n) {
  Bytes b;
  EXPECT_TRUE(appendName(b, n));
  return b;
}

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

  Bytes bad = {1, 2, 3};
  EXPECT_TRUE(errs::Is(NewQuery(bad, 1, "a..b", TypeA, 0).error(), ErrName));
  EXPECT_EQ(bad.size(), 3u);
}

TEST(Msg, AppendName) {
  std::string l63(63, 'a'), l64(64, 'a');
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
  auto end = readName(m, 19, &w);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 23);
  Bytes cba = nameBytes("c.b.a");
  EXPECT_EQ(Bytes(w.b.begin(), w.b.begin() + w.n), cba);  // lower-cased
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
  auto r = readName(build(3, 62), 12, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns: malformed message: a name longer than 255 bytes");
}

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
  m.rr("a.test", TypeCNAME, 300, nameBytes("B.test"))
      .rr("b.test", TypeCNAME, 60, nameBytes("c.test"))
      .rr("c.test", TypeA, 120, {192, 0, 2, 1})
      .rr("unrelated.test", TypeA, 5, {192, 0, 2, 9})
      .rr("c.test", TypeA, 1, {192, 0, 2, 2}, 3);  // not class IN
  auto a = ParseAnswer(m.b);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addrs, (std::vector<ip::address>{ip::make_address("192.0.2.1")}));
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
  longChain.b[7] = 10;
  a = ParseAnswer(longChain.b);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Addrs.empty());

  Bytes cut = m.b;
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(errs::Is(ParseAnswer(cut).error(), ErrMalformed));
}

}  // namespace
}  // namespace vrx::dns
