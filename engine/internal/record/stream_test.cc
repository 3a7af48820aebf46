/*
 * Runs Sealer and Opener as pairs under one key through round trips, gathered pieces, refusals,
 * forgeries, number limits and stream reads. The StreamTest cases run once per entry of
 * testutil::modes; the engine and key tests stand apart from them. Much of it turns on the record
 * number: a refused or failed record must leave Sealed() or Opened() where it was, which several
 * tests prove by opening a genuine record afterwards. testAccess sets the counters directly, and
 * FakeStream feeds Read from memory.
 */
#include "engine/internal/record/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/record/testutil.h"

namespace vrx::record {

// Sealing up to the limit would take 16777215 records, so the counter is set instead. A pair that
// is to keep working needs both ends set to the same number, or the next record fails
// authentication.
struct testAccess {
  static void SetNext(Sealer& s, uint64_t n) { s.next_ = n; }
  static void SetNext(Opener& o, uint64_t n) { o.next_ = n; }
};

namespace {

using testutil::Bytes;
using testutil::keyA;
using testutil::keyB;

// The session's record buffers are this large.
constexpr size_t recordBuffer = 16448;

struct Pair {
  Sealer sealer;
  Opener opener;
};

// Both ends share the cipher and key and start at number 0, so records open as long as they are
// opened in the order they were sealed.
Pair NewPair(Cipher c) {
  return {NewSealer(c, keyA).value(), NewOpener(c, keyA).value()};
}

// A framed record (2 reserved bytes, then the plaintext) in a session-sized
// buffer, and its sealed form as a vector.
std::vector<uint8_t> SealOne(Sealer& s, std::span<const uint8_t> pt) {
  std::vector<uint8_t> buf(recordBuffer);
  std::copy(pt.begin(), pt.end(), buf.begin() + HeaderLen);
  auto sealed = s.Seal(buf, HeaderLen + pt.size());
  EXPECT_TRUE(sealed.has_value()) << sealed.error().Message();
  // The sealed span points into buf, which is gone after the return, so the bytes are copied out.
  // A failed seal is reported above and gives an empty vector.
  return sealed ? std::vector<uint8_t>(sealed->begin(), sealed->end()) : std::vector<uint8_t>{};
}

class StreamTest : public testutil::ModeTest {};

TEST_P(StreamTest, RoundTripAtEverySize) {
  Pair p = NewPair(cipher());
  uint64_t n = 0;
  for (size_t size : {size_t{1}, size_t{1350}, size_t{16366}, MaxPlaintext}) {
    auto pt = Bytes(size, static_cast<uint8_t>(size));
    auto rec = SealOne(p.sealer, pt);
    ASSERT_EQ(rec.size(), HeaderLen + size + TagLen);
    // The length field is big-endian and counts the tag but not itself: 1350 bytes of plaintext
    // give 1366, stored as 0x05 0x56.
    EXPECT_EQ(size_t{rec[0]} << 8 | rec[1], size + TagLen);
    EXPECT_FALSE(std::equal(pt.begin(), pt.end(), rec.begin() + HeaderLen));
    auto opened = p.opener.Open(rec);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()));
    EXPECT_EQ(opened->data(), rec.data() + HeaderLen) << "opens in place";
    ++n;
    EXPECT_EQ(p.sealer.Sealed(), n);
    EXPECT_EQ(p.opener.Opened(), n);
  }
}

// Another implementation agrees on the nonce (the record number) and on the
// length field as additional data, so the peer need not be this code.
TEST_P(StreamTest, MatchesIndependentAEAD) {
  Pair p = NewPair(cipher());
  auto pt = Bytes(100);
  SealOne(p.sealer, pt);
  SealOne(p.sealer, pt);
  // The records above took numbers 0 and 1. A number with several different nonzero bytes would
  // expose a nonce built in the wrong byte order, which number 0 could not.
  testAccess::SetNext(p.sealer, 0xABCDEF);
  auto rec = SealOne(p.sealer, pt);
  auto want = testutil::ReferenceSeal(cipher(), testutil::rawA, 0xABCDEF, std::span(rec).first(HeaderLen), pt);
  if (!want) GTEST_SKIP() << "libsodium cannot run this cipher here";
  EXPECT_TRUE(std::equal(rec.begin() + HeaderLen, rec.end(), want->begin(), want->end()));
}

TEST_P(StreamTest, SealRefusalsConsumeNoNumber) {
  Pair p = NewPair(cipher());
  std::vector<uint8_t> big(recordBuffer + 16);
  const auto src = Bytes(64);
  auto piece = [&](size_t at, size_t n) { return Piece{at, src.data(), n}; };
  // With n = 85 in 100 bytes the seal needs 101, one too many. A piece at 45 of 6 bytes ends at
  // 51, past n = 50, and the pieces at 10 and 19 share byte 19. The piece at 60 is empty but is
  // still refused for its offset. The oversized plaintext has room for its tag, so the plaintext
  // limit is what refuses it.
  struct Case {
    const char* name;
    size_t bufSize, n;
    Error want;
    std::vector<Piece> data;
  } cases[] = {
      {"no plaintext", recordBuffer, 2, ErrPlaintext},
      {"nothing at all", recordBuffer, 0, ErrPlaintext},
      {"plaintext above the maximum", big.size(), HeaderLen + MaxPlaintext + 1, ErrPlaintext},
      {"no room for the tag", 100, 100, ErrBuffer},
      {"15 spare bytes", 100, 85, ErrBuffer},
      {"length beyond the buffer", 100, 200, ErrBuffer},
      {"piece over the length field", 100, 50, ErrPieces, {piece(1, 10)}},
      {"piece past the plaintext", 100, 50, ErrPieces, {piece(45, 6)}},
      {"piece starting past the plaintext", 100, 50, ErrPieces, {piece(60, 0)}},
      {"pieces overlapping", 100, 50, ErrPieces, {piece(10, 10), piece(19, 5)}},
      {"pieces out of order", 100, 50, ErrPieces, {piece(30, 5), piece(10, 5)}},
      {"piece without a source", 100, 50, ErrPieces, {{10, nullptr, 5}}},
  };
  for (const auto& c : cases) {
    auto r = p.sealer.Seal(std::span(big).first(c.bufSize), c.n, c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Message();
    EXPECT_EQ(p.sealer.Sealed(), 0u) << c.name;
  }
  // The number is still 0: the opener, at 0 too, accepts the next record.
  auto rec = SealOne(p.sealer, Bytes(5));
  EXPECT_TRUE(p.opener.Open(rec).has_value());
}

// Stream data sealed from where it lies gives the very record that sealing
// it in place gives, wherever the pieces fall against the cipher's blocks,
// and the pieces' own bytes stay as they were.
TEST_P(StreamTest, GatheredPiecesSealAsInPlace) {
  const size_t n = HeaderLen + 16366;
  // At counts from the start of the buffer, so the first plaintext byte is at 2. The pieces {13,
  // 16000} and {16013, 355} touch: the second starts exactly where the first ends, which Seal
  // accepts.
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> pieces;  // At, N
  } cases[] = {
      {"none", {}},
      {"whole plaintext", {{HeaderLen, n - HeaderLen}}},
      {"behind a frame header, across a chunk edge", {{13, 16000}, {16013, n - 16013}}},
      {"odd sizes between frame bytes", {{3, 1}, {5, 15}, {20, 17}, {40, 4001}, {4100, 3}}},
      {"up to the end, padding none", {{9, n - 9}}},
      {"with padding behind", {{9, 8000}}},
  };
  const auto plain = Bytes(n, 3);
  for (const auto& c : cases) {
    // Two separate pairs with the same key, both at number 0, so equal plaintext must give
    // identical records. Sealing twice with one sealer would use two numbers and give different
    // bytes.
    Pair a = NewPair(cipher());
    Pair b = NewPair(cipher());
    std::vector<uint8_t> want(recordBuffer);
    std::copy(plain.begin(), plain.end(), want.begin());
    auto sealedWant = a.sealer.Seal(want, n);
    ASSERT_TRUE(sealedWant.has_value()) << c.name;

    // The pieces' bytes live elsewhere; the buffer holds junk where they go.
    std::vector<uint8_t> buf(recordBuffer);
    std::copy(plain.begin(), plain.end(), buf.begin());
    // Growing homes moves the inner vectors, but they keep their heap storage, so the Src pointers
    // already stored in data stay valid.
    std::vector<std::vector<uint8_t>> homes;
    std::vector<Piece> data;
    for (auto [at, len] : c.pieces) {
      homes.emplace_back(plain.begin() + static_cast<ptrdiff_t>(at), plain.begin() + static_cast<ptrdiff_t>(at + len));
      // If Seal read these bytes from the buffer instead of from Src, the junk would be sealed and
      // the comparison with want would fail.
      std::fill_n(buf.begin() + static_cast<ptrdiff_t>(at), len, 0xEE);
      data.push_back({at, homes.back().data(), len});
    }
    auto sealed = b.sealer.Seal(buf, n, data);
    ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error().Message();
    EXPECT_TRUE(std::equal(sealed->begin(), sealed->end(), sealedWant->begin(), sealedWant->end())) << c.name;
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_TRUE(std::equal(homes[i].begin(), homes[i].end(), plain.begin() + static_cast<ptrdiff_t>(data[i].At)))
          << c.name;
    }
    auto opened = b.opener.Open(*sealed);
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin() + HeaderLen, plain.end())) << c.name;
  }
}

TEST_P(StreamTest, VectorRecordGrowsByTheTag) {
  Pair p = NewPair(cipher());
  auto pt = Bytes(300);
  std::vector<uint8_t> rec(HeaderLen);
  rec.insert(rec.end(), pt.begin(), pt.end());
  // Asks for a vector without spare capacity, so that adding the tag has to reallocate. The
  // request is not binding, but the checks below hold either way.
  rec.shrink_to_fit();
  auto sealed = p.sealer.Seal(rec);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(rec.size(), HeaderLen + pt.size() + TagLen);
  // The returned span must point into the vector's storage as it is after growing, not into the
  // block it had before.
  EXPECT_EQ(sealed->data(), rec.data());
  auto opened = p.opener.Open(rec);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()));

  std::vector<uint8_t> empty(HeaderLen);
  // Two reserved bytes without plaintext are refused before the vector is resized, so its size
  // stays 2.
  EXPECT_EQ(p.sealer.Seal(empty).error(), ErrPlaintext);
  EXPECT_EQ(empty.size(), HeaderLen);
}

TEST_P(StreamTest, OpenRefusesImpossibleLengths) {
  Pair p = NewPair(cipher());
  auto rec = SealOne(p.sealer, Bytes(40));
  auto withLength = [](std::vector<uint8_t> r, size_t l) {
    r[0] = static_cast<uint8_t>(l >> 8);
    r[1] = static_cast<uint8_t>(l);
    return r;
  };
  // A valid length is 17 to 16400, so 16 and 16401 are the nearest values outside. Their vectors
  // have exactly the announced size, which leaves the range check as the one that refuses them.
  // The last two cases keep a valid length field but are one byte too long or too short.
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0}},
      {"length field only", {rec[0], rec[1]}},
      {"length 16", withLength(std::vector<uint8_t>(2 + 16), 16)},
      {"length 16401", withLength(std::vector<uint8_t>(2 + 16401), 16401)},
      {"longer than its length", [&] { auto r = rec; r.push_back(0); return r; }()},
      {"shorter than its length", std::vector<uint8_t>(rec.begin(), rec.end() - 1)},
  };
  // Not const, because Open takes a writable span and decrypts in place.
  for (auto& c : cases) {
    auto r = p.opener.Open(c.rec);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrLength) << c.name;
  }
  EXPECT_EQ(p.opener.Opened(), 0u);
  // The cases worked on copies, so rec is still intact, and the opener still expects number 0.
  EXPECT_TRUE(p.opener.Open(rec).has_value());
}

TEST_P(StreamTest, OpenRefusesForgeries) {
  auto pt = Bytes(64);
  // The sealed record is 2 + 64 + 16 = 82 bytes. Index 81 is the last byte of the tag and index 2
  // the first byte of ciphertext, so neither flip touches the length field, and the refusal comes
  // from authentication rather than from a length check.
  struct Case {
    const char* name;
    size_t flip;  // byte of the sealed record to alter; npos: none
    bool otherKey, otherCipher, skipOne;
  } cases[] = {
      {"tag altered", 2 + 64 + 15, false, false, false},
      {"ciphertext altered", 2, false, false, false},
      {"wrong key", std::string::npos, true, false, false},
      {"wrong cipher", std::string::npos, false, true, false},
      {"out of order", std::string::npos, false, false, true},
  };
  for (const auto& c : cases) {
    Cipher ci = cipher();
    Sealer s = NewSealer(ci, keyA).value();
    Cipher openCipher = c.otherCipher ? (ci == AES256GCM ? ChaCha20Poly1305 : AES256GCM) : ci;
    Opener o = NewOpener(openCipher, c.otherKey ? keyB : keyA).value();
    // This record takes number 0 and is dropped. The next one carries number 1 while the opener
    // still expects 0, and since the number is not in the record, the mismatch shows up as
    // ErrAuth.
    if (c.skipOne) SealOne(s, pt);
    auto rec = SealOne(s, pt);
    // Open works in place, so the altered bytes go into a copy and rec stays whole for the second
    // attempt.
    auto bad = rec;
    if (c.flip != std::string::npos) bad[c.flip] ^= 0x01;
    auto r = o.Open(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrAuth) << c.name;
    EXPECT_EQ(o.Opened(), 0u) << c.name;
    // In the other cases rec itself is what this opener cannot open, so there is no genuine record
    // to try.
    if (c.flip != std::string::npos) {
      // The genuine record with the same number still opens.
      auto good = o.Open(rec);
      ASSERT_TRUE(good.has_value()) << c.name;
      EXPECT_TRUE(std::equal(good->begin(), good->end(), pt.begin(), pt.end())) << c.name;
    }
  }
}

TEST_P(StreamTest, LastNumberThenLimit) {
  Pair p = NewPair(cipher());
  // Limit - 2 is 16777214, the last number that still works: Seal and OpenTo refuse once next_ has
  // reached Limit - 1.
  testAccess::SetNext(p.sealer, Limit - 2);
  testAccess::SetNext(p.opener, Limit - 2);
  auto rec = SealOne(p.sealer, Bytes(10));
  ASSERT_TRUE(p.opener.Open(rec).has_value());
  EXPECT_EQ(p.sealer.Sealed(), Limit - 1);

  std::vector<uint8_t> buf(recordBuffer);
  EXPECT_EQ(p.sealer.Seal(buf, 10).error(), ErrLimit);
  EXPECT_EQ(p.sealer.Sealed(), Limit - 1);
  // A well-formed record no longer opens either.
  buf[0] = 0;
  // 17 is one byte of plaintext plus the tag, and 2 + 17 = 19 bytes are passed in, so the length
  // checks succeed. Getting ErrLimit and not ErrAuth shows that the limit is checked before any
  // decryption.
  buf[1] = 17;
  EXPECT_EQ(p.opener.Open(std::span(buf).first(19)).error(), ErrLimit);
}

// Asio's codes as the errors of the system wrap them.
std::error_code Std(boost::system::error_code ec) { return ec; }

// A byte stream in memory that hands out at most chunk bytes per call and then
// ends with end (eof unless set otherwise).
struct FakeStream {
  std::vector<uint8_t> data;
  size_t chunk = SIZE_MAX;
  boost::system::error_code end = boost::asio::error::eof;
  size_t pos = 0;

  size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    size_t n = std::min({b.size(), chunk, data.size() - pos});
    // readFull does not ask for zero bytes and the tests keep chunk at 1 or more, so zero here
    // means the data is used up. The end code thus arrives in a call of its own, after the last
    // bytes were delivered.
    if (n == 0) {
      ec = end;
      return 0;
    }
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    ec = {};
    return n;
  }
};

TEST_P(StreamTest, ReadsRecordsFromAStream) {
  // One byte at a time splits even the 2-byte length, and 7 cuts records at uneven places, so
  // readFull has to loop. SIZE_MAX satisfies each request in one call.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    Pair p = NewPair(cipher());
    FakeStream s;
    s.chunk = chunk;
    std::vector<std::vector<uint8_t>> sent = {Bytes(1), Bytes(MaxPlaintext), Bytes(1350)};
    for (const auto& pt : sent) {
      auto rec = SealOne(p.sealer, pt);
      s.data.insert(s.data.end(), rec.begin(), rec.end());
    }
    // One buffer of the smallest size Read accepts serves all the records. Each Read overwrites
    // the one before, so a returned span has to be checked before the next call.
    std::vector<uint8_t> buf(MaxRecord);
    for (const auto& pt : sent) {
      auto r = p.opener.Read(s, buf);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(std::equal(r->begin(), r->end(), pt.begin(), pt.end()));
      EXPECT_EQ(r->data(), buf.data() + HeaderLen);
    }
    // The data ended exactly between records. readFull is at the header with nothing read, so eof
    // passes through unchanged instead of becoming ErrUnexpectedEOF, and no number is spent.
    auto end = p.opener.Read(s, buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(errs::Is(end.error(), Std(boost::asio::error::eof))) << end.error().Message();
    EXPECT_EQ(p.opener.Opened(), sent.size());
  }
}

TEST_P(StreamTest, ReadFailures) {
  std::vector<uint8_t> rec;
  {
    // rec carries number 0, and each case below makes a new opener that also expects 0. The
    // tampered case can therefore fail only because of its altered byte.
    Sealer s = NewSealer(cipher(), keyA).value();
    rec = SealOne(s, Bytes(50));
  }
  auto cut = [&](size_t n) { return std::vector<uint8_t>(rec.begin(), rec.begin() + n); };
  auto tampered = rec;
  tampered.back() ^= 0x80;
  auto tooLong = std::vector<uint8_t>{0x40, 0x11};  // 16401
  // The announced body is there in full, so the 2 bytes consumed in this case show that the length
  // was refused before any of the body was read.
  tooLong.resize(20000);
  // The sealed record is 68 bytes, so the cuts at 1, 2, 10 and 30 end inside it. readFull turns
  // only eof into ErrUnexpectedEOF, so a reset keeps its own code even in the middle of a record.
  // The buffer of MaxRecord - 1 = 16401 bytes is refused although this record would fit, with
  // nothing taken from the stream.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t bufSize;
    boost::system::error_code end;
    Error want;            // set: this error
    std::error_code code;  // else: this code, passed through
    size_t consumed;
  } cases[] = {
      {"end inside the length", cut(1), MaxRecord, boost::asio::error::eof, ErrUnexpectedEOF, {}, 1},
      {"end inside the body", cut(30), MaxRecord, boost::asio::error::eof, ErrUnexpectedEOF, {}, 30},
      {"end right after the length", cut(2), MaxRecord, boost::asio::error::eof, ErrUnexpectedEOF, {}, 2},
      {"length 16401", tooLong, MaxRecord, boost::asio::error::eof, ErrLength, {}, 2},
      {"length 16", {0, 16, 1, 2, 3}, MaxRecord, boost::asio::error::eof, ErrLength, {}, 2},
      {"buffer of 16401", rec, MaxRecord - 1, boost::asio::error::eof, ErrBuffer, {}, 0},
      {"tampered", tampered, MaxRecord, boost::asio::error::eof, ErrAuth, {}, tampered.size()},
      {"reset before a record", {}, MaxRecord, boost::asio::error::connection_reset, {},
       Std(boost::asio::error::connection_reset), 0},
      {"reset inside a record", cut(10), MaxRecord, boost::asio::error::connection_reset, {},
       Std(boost::asio::error::connection_reset), 10},
  };
  for (const auto& c : cases) {
    Opener o = NewOpener(cipher(), keyA).value();
    FakeStream s{c.data};
    s.end = c.end;
    std::vector<uint8_t> buf(c.bufSize);
    auto r = o.Read(s, buf);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(errs::Is(r.error(), c.code)) << c.name << ": " << r.error().Message();
    }
    // A failed Read does not put bytes back: the tampered record has been consumed whole, though
    // it did not open.
    EXPECT_EQ(s.pos, c.consumed) << c.name;
    EXPECT_EQ(o.Opened(), 0u) << c.name;
  }
}

// Where the processor runs a faster AES-GCM engine, its records and the
// library's are the same records: each side opens what the other sealed,
// gathered from pieces or in place, and refuses the other's forgeries.
TEST(StreamEngines, EngineAndLibraryOpenEachOther) {
  // The switch outlives this test, so the destructor turns the engine back on at every way out,
  // including a skip or a failed ASSERT.
  struct enable {
    ~enable() { aesgcm::SetEnabled(true); }
  } restore;
  if (aesgcm::New(testutil::rawA) == nullptr) GTEST_SKIP() << "no AES-GCM engine beside the library's here";
  // The switch is set just before each pair is built. The declaration below builds engine first
  // and library second, so the switch stays off until restore runs.
  auto make = [](bool engine) {
    aesgcm::SetEnabled(engine);
    return NewPair(AES256GCM);
  };
  Pair engine = make(true), library = make(false);
  const auto src = Bytes(700, 0xa7);  // a pattern, not one value
  for (auto [from, to] : {std::pair{&engine, &library}, std::pair{&library, &engine}}) {
    // 15 and 17 lie on either side of the 16-byte AES block, and MaxPlaintext is the largest
    // record.
    for (size_t size : {size_t{1}, size_t{15}, size_t{17}, size_t{1350}, size_t{16366}, MaxPlaintext}) {
      auto pt = Bytes(size, static_cast<uint8_t>(size));
      auto rec = SealOne(from->sealer, pt);
      auto opened = to->opener.Open(rec);
      ASSERT_TRUE(opened.has_value()) << size << ": " << opened.error().Message();
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end())) << size;
    }
    // Part of the plaintext from elsewhere, straddling blocks on both sides.
    std::vector<uint8_t> buf(recordBuffer, 0x3c);
    const size_t n = HeaderLen + 1000;
    // The piece covers plaintext bytes 7 to 706. It starts inside the first 16-byte block and ends
    // 3 bytes into another, so both engines must join bytes from two sources within one block.
    const Piece piece{HeaderLen + 7, src.data(), src.size()};
    auto sealed = from->sealer.Seal(buf, n, std::span(&piece, 1));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    std::vector<uint8_t> rec(sealed->begin(), sealed->end());
    auto opened = to->opener.Open(rec);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    std::vector<uint8_t> want(1000, 0x3c);
    // The offset is 7 here and HeaderLen + 7 in the piece, because the opened plaintext has no
    // length bytes in front.
    std::copy(src.begin(), src.end(), want.begin() + 7);
    ASSERT_EQ(opened->size(), want.size());
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), want.begin(), want.end()));
    // The refused record leaves this opener one number behind its sealer. That does no harm, since
    // the second round uses the other sealer and the other opener.
    auto forged = SealOne(from->sealer, Bytes(300, 1));
    forged[HeaderLen + 150] ^= 0x01;
    EXPECT_FALSE(to->opener.Open(forged).has_value());
  }
}

// The key's size is refused under a valid cipher, and the cipher under a good key, so neither
// error can hide the other. 0 and 3 are the nearest values outside the two valid ones.
TEST(StreamKeys, ConstructionRefusals) {
  EXPECT_EQ(NewSealer(AES256GCM, secret::Key{}).error(), secret::ErrKeySize);
  EXPECT_EQ(NewOpener(ChaCha20Poly1305, secret::Key{}).error(), secret::ErrKeySize);
  for (uint8_t v : {0, 3, 255}) {
    EXPECT_EQ(NewSealer(Cipher{v}, keyA).error(), ErrCipher);
    EXPECT_EQ(NewOpener(Cipher{v}, keyA).error(), ErrCipher);
  }
}

// The TEST_P bodies above run only through this line, once for each entry of testutil::modes, with
// ModeName supplying the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Modes, StreamTest, ::testing::ValuesIn(testutil::modes), testutil::ModeName);

}  // namespace
}  // namespace vrx::record
