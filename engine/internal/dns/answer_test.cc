/*
 * Checks answers byte by byte where it matters and through the parser elsewhere. Queries are built
 * as messages, parsed into Parsed, and handed to a builder or to assemble; expectEchoes then tests
 * what the builders' answers share. Upstream tests feed hand-made server messages to readUpstream,
 * either for the code, lifetime and cacheability it derives or for its exact error text. The
 * Assemble test runs both steps in order and reads the result back, so the copied compression
 * pointers are really followed.
 */
#include "engine/internal/dns/answer.h"

#include <gtest/gtest.h>

#include "engine/internal/dns/testmsg.h"

namespace vrx::dns {
namespace {

using namespace testmsg;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// A client's query and its parsed form.
struct Parsed {
  Bytes b;
  Query q;
  // ParseQuery returns an error, so false is success; b is kept because q.Question takes the
  // query's bytes again.
  explicit Parsed(Msg m) : b(std::move(m.b)) { EXPECT_FALSE(ParseQuery(b, q)); }
};

Parsed ednsQuery(const char* name, uint16_t typ, uint16_t size, uint32_t optTTL = 0) {
  Msg m = clientQuery(0xA1B2, name, typ);
  m.b[2] |= 0x08;  // opcode 1, kept in answers
  m.b[3] |= 0x10;  // CD
  return Parsed(m.opt(size, optTTL).counts(0, 0, 1));
}

// What every answer built for p must carry: its id, its question as sent,
// QR and RA, the query's opcode, RD and CD, never AA; one OPT of ours, last,
// exactly when the query had EDNS.
void expectEchoes(const Bytes& answer, const Parsed& p, int rcode) {
  auto h = ParseHeader(answer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, p.q.ID);
  // 0x7910 is the opcode (0x7800), RD (0x0100) and CD (0x0010). TC is masked out because truncated
  // answers pass through here too.
  EXPECT_EQ(h->Flags & ~flagTC, flagQR | flagRA | (p.q.Flags & 0x7910) | (rcode & 15));
  EXPECT_EQ(h->QDCount, 1);
  auto question = p.q.Question(p.b);
  ASSERT_GE(answer.size(), 12 + question.size());
  EXPECT_TRUE(std::equal(question.begin(), question.end(), answer.begin() + 12));
  EXPECT_EQ(h->ARCount, p.q.EDNS ? 1 : 0);
  if (p.q.EDNS) {
    // Our OPT is 11 bytes: root name 1, type 2, size 2 (0x04D0 is 1232), TTL 4 and data length 2.
    Bytes opt(answer.end() - 11, answer.end());
    EXPECT_EQ(opt, (Bytes{0, 0, 41, 0x04, 0xD0, uint8_t(rcode >> 4), 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(readUpstream(answer));
}

TEST(Answer, BuildersEchoTheQuery) {
  Parsed plain(clientQuery(9, "Host.Test", TypeA));
  Parsed edns = ednsQuery("Host.Test", TypeAAAA, 1400);
  for (const Parsed* p : {&plain, &edns}) {
    Bytes b;
    buildError(b, p->q, p->b, RcodeRefused);
    expectEchoes(b, *p, RcodeRefused);
    EXPECT_EQ(ParseHeader(b)->ANCount, 0);

    b.clear();
    auto addr = p->q.Type == TypeAAAA ? ip::make_address("fd58::1") : ip::make_address("198.18.0.4");
    buildAddr(b, p->q, p->b, 1, addr);
    expectEchoes(b, *p, 0);
    auto a = ParseAnswer(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addrs, std::vector<ip::address>{addr});
    EXPECT_EQ(a->TTL, 1u);

    b.clear();
    ASSERT_TRUE(buildPTR(b, p->q, p->b, "Named.Example.", 1));
    expectEchoes(b, *p, 0);
    Bytes target = nameBytes("Named.Example");
    // Behind header and question a record has 12 bytes before its data: pointer 2, type 2, class
    // 2, TTL 4, length 2.
    size_t rdata = 12 + p->q.Question(p->b).size() + 12;
    EXPECT_TRUE(std::equal(target.begin(), target.end(), b.begin() + rdata));

    b.assign(3, 0xEE);
    EXPECT_EQ(buildPTR(b, p->q, p->b, "bad..name", 1).error().Message(), "dns: invalid name: a label of 0 bytes");
    EXPECT_EQ(b, Bytes(3, 0xEE));

    b.clear();
    buildTruncated(b, p->q, p->b);
    expectEchoes(b, *p, 0);
    EXPECT_TRUE(ParseHeader(b)->Truncated());
  }
}

TEST(Answer, ErrorForPartialQueries) {
  // Refused before the question: the id and flags only.
  Msg two = clientQuery(0x0102, "a.test", TypeA);
  // The low byte of the question count: two questions make ParseQuery fail, yet q has its id and
  // flags.
  two.b[5] = 2;
  Query q;
  ASSERT_TRUE(ParseQuery(two.b, q));
  Bytes b;
  buildError(b, q, two.b, RcodeFormErr);
  // Flags 0x8181: QR and RD in the first byte, RA and code 1 in the second.
  EXPECT_EQ(b, (Bytes{0x01, 0x02, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Refused after the question and its first OPT: both echoed.
  Msg twoOPT = clientQuery(0x0304, "a.test", TypeA);
  twoOPT.opt(1232).opt(1232).counts(0, 0, 2);
  ASSERT_TRUE(ParseQuery(twoOPT.b, q));
  b.clear();
  buildError(b, q, twoOPT.b, RcodeFormErr);
  // The same query with one OPT, well formed, stands for what q had taken in before the failure.
  Parsed like(clientQuery(0x0304, "a.test", TypeA).opt(1232).counts(0, 0, 1));
  expectEchoes(b, like, RcodeFormErr);

  // BADVERS: header code 0, extended code 1.
  Parsed v1 = ednsQuery("a.test", TypeA, 1232, 0x0001'0000);
  ASSERT_EQ(v1.q.Version, 1);
  b.clear();
  buildError(b, v1.q, v1.b, RcodeBadVers);
  // BADVERS is 16: 16 & 15 leaves 0 for the header and 16 >> 4 gives the OPT record 1;
  // readUpstream joins them again.
  EXPECT_EQ(ParseHeader(b)->Rcode(), 0);
  auto up = readUpstream(b);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->rcode, RcodeBadVers);
}

TEST(Answer, ResponseLimit) {
  Parsed plain(clientQuery(1, "a.test", TypeA));
  struct Case {
    Query q;
    bool tcp;
    int limit;
  } cases[] = {
      {plain.q, false, 512},
      {plain.q, true, 65535},
      {ednsQuery("a.test", TypeA, 100).q, false, 512},
      {ednsQuery("a.test", TypeA, 1400).q, false, 1400},
      {ednsQuery("a.test", TypeA, 9000).q, false, 4096},
      {ednsQuery("a.test", TypeA, 9000).q, true, 65535},
  };
  // Over UDP the size offered is held between 512 and 4096: 100 rises to 512, 1400 stays, 9000
  // falls to 4096. TCP allows 65535 whatever was offered.
  for (const auto& c : cases) EXPECT_EQ(c.q.responseLimit(c.tcp), c.limit) << c.q.UDPSize << " " << c.tcp;
}

TEST(Upstream, ReadingAndCaching) {
  auto answer = [](uint16_t rcode) {
    Msg m(5, flagQR | flagRD | flagRA | rcode, "a.test", TypeA, 0);
    return m;
  };
  // MINIMUM is 300, below a record TTL of 3600 and above one of 60, so each of the two gets to be
  // the smaller. The names take 9 + 12 = 21 bytes and the numbers 20; the case that drops the last
  // 4 leaves 37, so the numbers would begin at 17, inside the second name.
  Bytes soa = soaData("ns.test", "admin.test", 300);
  struct Case {
    const char* what;
    Msg m;
    const char* err;  // nullptr: read
    int rcode;
    int64_t ttl;  // -1: not cacheable
  } cases[] = {
      {"lowest answer TTL", answer(0).rr("a.test", TypeCNAME, 600, nameBytes("b.test")).rr("b.test", TypeA, 120, {1, 2, 3, 4}).counts(2, 0, 0), nullptr, 0, 120},
      {"capped at a day", answer(0).rr("a.test", TypeA, 2 * 86400, {1, 2, 3, 4}).counts(1, 0, 0), nullptr, 0, 86400},
      {"TTL 0", answer(0).rr("a.test", TypeA, 0, {1, 2, 3, 4}).counts(1, 0, 0), nullptr, 0, -1},
      {"truncated", [&] { Msg m = answer(flagTC); m.rr("a.test", TypeA, 60, {1, 2, 3, 4}).counts(1, 0, 0); return m; }(), nullptr, 0, -1},
      {"NXDOMAIN with SOA", answer(3).rr("test", TypeSOA, 3600, soa).counts(0, 1, 0), nullptr, 3, 300},
      {"SOA TTL below MINIMUM", answer(3).rr("test", TypeSOA, 60, soa).counts(0, 1, 0), nullptr, 3, 60},
      {"NODATA with SOA", answer(0).rr("test", TypeSOA, 3600, soa).counts(0, 1, 0), nullptr, 0, 300},
      {"NXDOMAIN without SOA", answer(3), nullptr, 3, -1},
      {"SERVFAIL with SOA", answer(2).rr("test", TypeSOA, 3600, soa).counts(0, 1, 0), nullptr, 2, -1},
      {"SOA in answers is not negative", answer(3).rr("test", TypeSOA, 3600, soa).counts(1, 0, 0), nullptr, 3, -1},
      {"extended rcode", answer(3).opt(1232, 0x0100'0000).counts(0, 0, 1), nullptr, 16 + 3, -1},
      {"OPT in answers", answer(0).opt(1232).counts(1, 0, 0), "dns: malformed message: an OPT record out of place", 0, 0},
      {"two OPT", answer(0).opt(1232).opt(1232).counts(0, 0, 2), "dns: malformed message: an OPT record out of place", 0, 0},
      {"NS with trailing bytes", [] { Bytes d = nameBytes("ns.test"); d.push_back(0); Msg m(5, flagQR, "a.test", TypeA, 0); m.rr("test", TypeNS, 60, d).counts(0, 1, 0); return m; }(),
       "dns: malformed message: the names in record data of type 2", 0, 0},
      {"SOA names into numbers", answer(3).rr("test", TypeSOA, 60, Bytes(soa.begin(), soa.end() - 4)).counts(0, 1, 0),
       "dns: malformed message: the names in record data of type 6", 0, 0},
      {"CNAME with a forward pointer", answer(0).rr("a.test", TypeCNAME, 60, {0xC0, 0xFF}).counts(1, 0, 0),
       "dns: malformed message: the names in record data of type 5", 0, 0},
      {"records missing", answer(0).counts(1, 0, 0), "dns: malformed message: a name runs past the message", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = readUpstream(c.m.b);
    if (c.err) {
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->rcode, c.rcode);
    // Header 12, "a.test" in wire form 8, type and class 4: records start at 24.
    EXPECT_EQ(up->recStart, 12 + 8 + 4);
    EXPECT_EQ(up->cache, c.ttl > 0);
    if (c.ttl > 0) {
      EXPECT_EQ(up->ttl.count(), c.ttl);
    }
  }
}

TEST(Upstream, Assemble) {
  // The server's answer, with compression pointers into its question.
  auto server = [](bool withOPT, bool optLast) {
    // Id 0x7777 and AA belong to the server and must not reach the client.
    Msg m(0x7777, flagQR | flagRD | flagRA | flagAA, "a.test", TypeA, 0);
    m.b.insert(m.b.end(), {0xC0, 12});
    put16(m.b, TypeCNAME), put16(m.b, 1), put32(m.b, 60), put16(m.b, 4);
    // The CNAME's data is "b" and a pointer to offset 14, the "test" of the question's a.test at
    // 12, so it reads b.test.
    m.b.insert(m.b.end(), {1, 'b', 0xC0, 14});
    m.rr("b.test", TypeA, 60, {192, 0, 2, 1});
    // x.test is always in the additional section; the flags decide whether an OPT stands before
    // it, after it or nowhere.
    uint16_t ar = 0;
    if (withOPT && !optLast) m.opt(4096), ++ar;
    m.rr("x.test", TypeA, 60, {192, 0, 2, 2}), ++ar;
    if (withOPT && optLast) m.opt(4096), ++ar;
    return m.counts(2, 0, ar);
  };
  // The client spells the name in other case than the server; the questions still match, and the
  // client's spelling goes back.
  Parsed plain(clientQuery(0x0101, "A.Test", TypeA));
  Parsed edns = ednsQuery("A.Test", TypeA, 1232);
  // An OPT in last place is dropped and ours added if the client has EDNS; one followed by x.test
  // stays, even for a client without EDNS, and ours is left out.
  struct Case {
    const char* what;
    const Parsed& client;
    Msg up;
    int ar;  // in the assembled answer
    bool ours;
  } cases[] = {
      {"OPT last, client with EDNS", edns, server(true, true), 2, true},
      {"OPT last, client without", plain, server(true, true), 1, false},
      {"OPT before another record", edns, server(true, false), 2, false},
      {"OPT before another record, client without", plain, server(true, false), 2, false},
      {"no OPT, client with EDNS", edns, server(false, false), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = readUpstream(c.up.b);
    ASSERT_TRUE(up) << up.error().Message();
    Bytes b;
    ASSERT_TRUE(assemble(b, c.client.q, c.client.b, *up, 10900ms, false));
    auto h = ParseHeader(b);
    EXPECT_EQ(h->ID, c.client.q.ID);
    EXPECT_FALSE(h->Flags & flagAA);
    EXPECT_EQ(h->ANCount, 2);
    EXPECT_EQ(h->ARCount, c.ar);
    auto question = c.client.q.Question(c.client.b);
    EXPECT_TRUE(std::equal(question.begin(), question.end(), b.begin() + 12));
    // The pointers still reach their names, the TTLs are lowered by the age.
    auto a = ParseAnswer(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addrs, std::vector<ip::address>{ip::make_address("192.0.2.1")});
    EXPECT_EQ(a->TTL, 50u);  // 60 less 10.9 s, rounded down
    auto re = readUpstream(b);
    ASSERT_TRUE(re) << re.error().Message();
    Bytes opt(b.end() - 11, b.end());
    // The server's OPT offers 4096, so the size tells it from ours with 1232.
    bool oursLast = opt == Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(oursLast, c.ours);

    b.clear();
    ASSERT_TRUE(assemble(b, c.client.q, c.client.b, *up, 0s, true));
    re = readUpstream(b);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->ttl.count(), staleTTL);
  }

  // An age beyond the TTL gives 0; another question is refused untouched.
  Msg noOPT = server(false, false);
  auto up = readUpstream(noOPT.b);
  Bytes b;
  ASSERT_TRUE(assemble(b, edns.q, edns.b, *up, 2h, false));
  EXPECT_EQ(ParseAnswer(b)->TTL, 0u);
  // c.test is as long as a.test, so the name decides here and not the length.
  Parsed other(clientQuery(0x0101, "c.test", TypeA));
  b.assign(2, 1);
  EXPECT_EQ(assemble(b, other.q, other.b, *up, 0s, false).error().Message(),
            "dns: answer does not match the query: the answer is to another question");
  EXPECT_EQ(b, Bytes(2, 1));

  // A name that points into a TTL (its last byte 0, the root) reads
  // differently once the TTL is lowered: refused, nothing appended.
  Msg intoTTL(0x7777, flagQR | flagRD | flagRA, "a.test", TypeA, 0);
  // The record starts at 24 and its TTL at 24 + 2 + 2 + 2 = 30, so the last TTL byte is at 33.
  const uint8_t ttlEnd = uint8_t(intoTTL.b.size() + 2 + 2 + 2 + 3);
  intoTTL.b.insert(intoTTL.b.end(), {0xC0, 12});
  // Ten seconds less turns 0x3C000000 into 0x3BFFFFF6: the last byte, 0 before and so the root
  // name, becomes 0xF6, which begins a pointer far past the message.
  put16(intoTTL.b, 16 /* TXT */), put16(intoTTL.b, 1), put32(intoTTL.b, 0x3C000000), put16(intoTTL.b, 2);
  intoTTL.b.insert(intoTTL.b.end(), {1, 'x'});
  intoTTL.b.insert(intoTTL.b.end(), {0xC0, ttlEnd});
  put16(intoTTL.b, TypeA), put16(intoTTL.b, 1), put32(intoTTL.b, 30), put16(intoTTL.b, 4);
  intoTTL.b.insert(intoTTL.b.end(), {192, 0, 2, 2});
  intoTTL.counts(2, 0, 0);
  up = readUpstream(intoTTL.b);
  ASSERT_TRUE(up) << up.error().Message();
  b.assign(2, 1);
  EXPECT_FALSE(assemble(b, plain.q, plain.b, *up, 10s, false));
  EXPECT_EQ(b, Bytes(2, 1));
  b.clear();
  EXPECT_TRUE(assemble(b, plain.q, plain.b, *up, 0s, false));  // the TTL as it was
}

}  // namespace
}  // namespace vrx::dns
