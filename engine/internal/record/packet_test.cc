/*
 * Tests the packet sealer and opener through their public calls, and the replay window also on its
 * own. The parameterised tests run once per mode with a sealer and an opener on the same key: they
 * cover buffer layouts, refusals, replay edges and agreement with a separate AEAD implementation.
 * Further tests cross the AES-GCM engine with the library's cipher, check construction errors, and
 * compare the window with a plain set. An opener remembers what it has opened, so tests that reuse
 * one must give each packet they expect to open a new number.
 */
#include "engine/internal/record/packet.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/record/testutil.h"

namespace vrx::record {
namespace {

using testutil::Bytes;
using testutil::keyA;
using testutil::keyB;

constexpr size_t hdr = 9;

std::vector<uint8_t> Header(size_t n) { return Bytes(n, 99); }

// A sealed packet behind a header of hdrLen bytes.
std::vector<uint8_t> SealPacket(PacketSealer& s, size_t hdrLen, uint64_t num, std::span<const uint8_t> pt) {
  // The 2048 spare bytes hold the header and the tag; the returned copy is cut to the packet's
  // real length, or is empty if sealing failed.
  std::vector<uint8_t> buf(2048 + MaxPlaintext);
  auto h = Header(hdrLen);
  std::copy(h.begin(), h.end(), buf.begin());
  auto r = s.Seal(buf, hdrLen, num, pt);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

// GoogleTest builds a new fixture for each test, so numbers marked in one test do not count as
// replays in the next.
class PacketTest : public testutil::ModeTest {
 protected:
  PacketSealer sealer = NewPacketSealer(cipher(), keyA).value();
  PacketOpener opener = NewPacketOpener(cipher(), keyA).value();
};

TEST_P(PacketTest, RoundTripIntoEveryKindOfDestination) {
  // The destinations reach the different branches of Open: separate and inPlace decrypt straight
  // into dst, while one that partly overlaps the ciphertext has the plaintext moved down
  // afterwards. Without a header the last three are the same place.
  enum Dst { separate, packetStart, inPlace, behindHeader };
  uint64_t num = 0;
  for (size_t hdrLen : {size_t{0}, hdr}) {
    for (size_t size : {size_t{1}, size_t{1175}, MaxPlaintext}) {
      for (Dst d : {separate, packetStart, inPlace, behindHeader}) {
        auto pt = Bytes(size, static_cast<uint8_t>(num));
        auto pkt = SealPacket(sealer, hdrLen, num, pt);
        ASSERT_EQ(pkt.size(), hdrLen + size + TagLen);
        auto h = Header(hdrLen);
        EXPECT_TRUE(std::equal(h.begin(), h.end(), pkt.begin())) << "the header stays as written";

        std::vector<uint8_t> other(size);
        std::span<uint8_t> dst;
        switch (d) {
          case separate: dst = other; break;
          case packetStart: dst = pkt; break;
          case inPlace: dst = std::span(pkt).subspan(hdrLen); break;
          // With the 9-byte header dst starts at offset 8. A 1-byte plaintext ends where the
          // ciphertext begins, so it is opened directly; the longer ones overlap and are moved
          // down by one byte.
          case behindHeader: dst = std::span(pkt).subspan(hdrLen > 0 ? hdrLen - 1 : 0); break;
        }
        auto r = opener.Open(dst, pkt, hdrLen, num);
        ASSERT_TRUE(r.has_value()) << r.error().Message() << " hdr " << hdrLen << " size " << size << " dst " << d;
        EXPECT_EQ(r->data(), dst.data());
        EXPECT_TRUE(std::equal(r->begin(), r->end(), pt.begin(), pt.end()))
            << "hdr " << hdrLen << " size " << size << " dst " << d;
        // One opener serves every combination, so a repeated number would fail with ErrReplay.
        ++num;
      }
    }
  }
}

TEST_P(PacketTest, SealTakesAPlaintextFromAnywhereBehindTheHeader) {
  auto pt = Bytes(500);
  // The sealed body takes bytes 9 up to 525 (500 plus a 16-byte tag). A plaintext at 9 is
  // encrypted in place, those at 12 and 309 overlap the body and are moved first, and the one at
  // 1000 is read from where it lies. The offset doubles as the packet number, as all four differ.
  for (size_t at : {hdr, hdr + 3, hdr + 300, size_t{1000}}) {
    std::vector<uint8_t> buf(2000);
    auto h = Header(hdr);
    std::copy(h.begin(), h.end(), buf.begin());
    std::copy(pt.begin(), pt.end(), buf.begin() + at);
    auto r = sealer.Seal(buf, hdr, at, std::span(buf).subspan(at, pt.size()));
    ASSERT_TRUE(r.has_value()) << at;
    std::vector<uint8_t> out(pt.size());
    auto opened = opener.Open(out, *r, hdr, at);
    ASSERT_TRUE(opened.has_value()) << at;
    EXPECT_EQ(out, pt) << at;
  }
}

TEST_P(PacketTest, MatchesIndependentAEAD) {
  auto pt = Bytes(200);
  // The highest number the sealer accepts.
  uint64_t num = PacketLimit - 1;
  auto pkt = SealPacket(sealer, hdr, num, pt);
  auto want = testutil::ReferenceSeal(cipher(), testutil::rawA, num, Header(hdr), pt);
  if (!want) GTEST_SKIP() << "libsodium cannot run this cipher here";
  // The reference covers ciphertext and tag only; the header enters it as additional data, so the
  // comparison starts behind it.
  EXPECT_TRUE(std::equal(pkt.begin() + hdr, pkt.end(), want->begin(), want->end()));
}

TEST_P(PacketTest, SealRefusals) {
  // An exact fit: 9 + 100 + 16 = 125 bytes. One byte less must give ErrBuffer, while the last
  // check shows that the full buffer is enough, even with the highest number allowed.
  std::vector<uint8_t> buf(hdr + 100 + TagLen);
  auto pt = Bytes(100);
  auto big = Bytes(MaxPlaintext + 1);
  std::vector<uint8_t> huge(hdr + big.size() + TagLen);
  struct Case {
    const char* name;
    std::span<uint8_t> buf;
    size_t hdrLen;
    uint64_t num;
    std::span<const uint8_t> pt;
    Error want;
  } cases[] = {
      {"empty plaintext", buf, hdr, 0, {}, ErrPlaintext},
      {"plaintext above the maximum", huge, hdr, 0, big, ErrPlaintext},
      {"number at the limit", buf, hdr, PacketLimit, pt, ErrLimit},
      {"no room for the tag", std::span(buf).first(buf.size() - 1), hdr, 0, pt, ErrBuffer},
      {"header beyond the buffer", std::span(buf).first(5), hdr, 0, std::span(pt).first(1), ErrBuffer},
  };
  for (const auto& c : cases) {
    auto r = sealer.Seal(c.buf, c.hdrLen, c.num, c.pt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Message();
  }
  EXPECT_TRUE(sealer.Seal(buf, hdr, PacketLimit - 1, pt).has_value());
}

TEST_P(PacketTest, OpenRefusals) {
  auto pt = Bytes(40);
  auto pkt = SealPacket(sealer, hdr, 5, pt);
  std::vector<uint8_t> out(MaxPlaintext);
  // Works on its own copy and flips one bit, leaving the original packet intact for the other
  // cases and the final open.
  auto copy = [](std::vector<uint8_t> v, size_t at) {
    if (at < v.size()) v[at] ^= 0x04;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    size_t hdrLen;
    uint64_t num;
    size_t dstSize;
    Error want;
  } cases[] = {
      {"only a tag behind the header", std::vector<uint8_t>(hdr + TagLen), hdr, 5, out.size(), ErrLength},
      {"header longer than the packet", pkt, pkt.size() + 1, 5, out.size(), ErrLength},
      {"number at the limit", pkt, hdr, PacketLimit, out.size(), ErrLimit},
      {"header altered", copy(pkt, 0), hdr, 5, out.size(), ErrAuth},
      {"ciphertext altered", copy(pkt, hdr), hdr, 5, out.size(), ErrAuth},
      {"tag altered", copy(pkt, pkt.size() - 1), hdr, 5, out.size(), ErrAuth},
      {"other number", pkt, hdr, 6, out.size(), ErrAuth},
      {"header length differs", pkt, hdr - 1, 5, out.size(), ErrAuth},
      {"destination too small", pkt, hdr, 5, pt.size() - 1, ErrBuffer},
  };
  for (auto& c : cases) {
    auto r = opener.Open(std::span(out).first(c.dstSize), c.pkt, c.hdrLen, c.num);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Message();
  }
  // None of the failures marked 5 (nor 6): the genuine packet opens once.
  auto r = opener.Open(out, pkt, hdr, 5);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(std::equal(r->begin(), r->end(), pt.begin(), pt.end()));
  // The packet is still genuine, so this refusal can only come from the window.
  EXPECT_EQ(opener.Open(out, pkt, hdr, 5).error(), ErrReplay);
}

TEST_P(PacketTest, WrongKeyOrCipherDoesNotAuthenticate) {
  // Both ciphers take a 256-bit key, so keyA can build an opener of either kind and only the
  // algorithm differs.
  Cipher other = cipher() == AES256GCM ? ChaCha20Poly1305 : AES256GCM;
  auto pkt = SealPacket(sealer, hdr, 1, Bytes(30));
  std::vector<uint8_t> out(30);
  auto check = [&](PacketOpener o) {
    EXPECT_EQ(o.Open(out, pkt, hdr, 1).error(), ErrAuth);
    EXPECT_EQ(out, std::vector<uint8_t>(30)) << "no unauthenticated plaintext is left behind";
  };
  check(NewPacketOpener(cipher(), keyB).value());
  check(NewPacketOpener(other, keyA).value());
}

TEST_P(PacketTest, ReplayWindowEdges) {
  auto pt = Bytes(20);
  std::vector<uint8_t> out(pt.size());
  // Seals a valid packet on every call, so a refusal reflects the number's place in the window and
  // not damaged data. Success is reported as an empty Error, matching the {} in the steps.
  auto open = [&](uint64_t num) -> Error {
    auto pkt = SealPacket(sealer, hdr, num, pt);
    auto r = opener.Open(out, pkt, hdr, num);
    return r ? Error{} : r.error();
  };
  // The window spans 8192 numbers. After 10000, 1808 is 8192 behind and refused, while 1809 is
  // 8191 behind and accepted. Opening 19000 moves the edge, so 10808 is refused and 10809
  // accepted. 15000 was jumped over and must still open once, and 10000 has by then fallen out of
  // the window.
  struct Step {
    uint64_t num;
    Error want;
  } steps[] = {
      {10000, {}},       {1808, ErrReplay}, {1809, {}},       {1809, ErrReplay}, {10000, ErrReplay},
      {9999, {}},        {19000, {}},       {10808, ErrReplay}, {10809, {}},     {15000, {}},
      {15000, ErrReplay}, {10000, ErrReplay},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(open(s.num), s.want) << s.num;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketTest, ::testing::ValuesIn(testutil::modes), testutil::ModeName);

// Where the processor runs a faster AES-GCM engine, a packet sealed on it
// opens on the library's cipher and the other way round; neither side takes
// the other's forgeries.
TEST(PacketEngines, EngineAndLibraryOpenEachOther) {
  // The destructor switches the engine back on however the test ends, including the early returns
  // of the skip and of a failed ASSERT, so later tests are not affected.
  struct enable {
    ~enable() { aesgcm::SetEnabled(true); }
  } restore;
  if (aesgcm::New(testutil::rawA) == nullptr) GTEST_SKIP() << "no AES-GCM engine beside the library's here";
  struct Side {
    PacketSealer sealer;
    PacketOpener opener;
  };
  // aead::make chooses between engine and library at construction, so each side keeps its choice
  // after the switch changes again.
  auto make = [](bool engine) {
    aesgcm::SetEnabled(engine);
    return Side{NewPacketSealer(AES256GCM, keyA).value(), NewPacketOpener(AES256GCM, keyA).value()};
  };
  Side engine = make(true), library = make(false);
  uint64_t num = 1;
  // Numbers run on across both directions. Each opener sees packets from only one sealer, and the
  // forgery gets an unused number so that the window does not refuse it before authentication.
  for (auto [from, to] : {std::pair{&engine, &library}, std::pair{&library, &engine}}) {
    for (size_t size : {size_t{1}, size_t{17}, size_t{1175}, MaxPlaintext}) {
      auto pt = Bytes(size, static_cast<uint8_t>(size));
      auto pkt = SealPacket(from->sealer, hdr, num, pt);
      std::vector<uint8_t> out(size);
      auto r = to->opener.Open(out, pkt, hdr, num);
      ASSERT_TRUE(r.has_value()) << size << ": " << r.error().Message();
      EXPECT_EQ(out, pt) << size;
      ++num;
    }
    auto forged = SealPacket(from->sealer, hdr, num, Bytes(300, 1));
    forged[hdr + 150] ^= 0x01;
    std::vector<uint8_t> out(300);
    EXPECT_FALSE(to->opener.Open(out, forged, hdr, num).has_value());
    EXPECT_EQ(out, std::vector<uint8_t>(300, 0)) << "no unauthenticated plaintext left behind";
    ++num;
  }
}

// aead::make checks the key and then the cipher before creating any context, and build passes its
// error on unchanged.
TEST(PacketKeys, ConstructionRefusals) {
  EXPECT_EQ(NewPacketSealer(AES256GCM, secret::Key{}).error(), secret::ErrKeySize);
  EXPECT_EQ(NewPacketOpener(ChaCha20Poly1305, secret::Key{}).error(), secret::ErrKeySize);
  EXPECT_EQ(NewPacketSealer(Cipher{0}, keyA).error(), ErrCipher);
  EXPECT_EQ(NewPacketOpener(Cipher{7}, keyA).error(), ErrCipher);
}

// The bitmap against a plain set of every number ever marked, over jumps of
// every kind: single steps, word boundaries, exactly the window, far beyond.
TEST(Window, AgreesWithASetOfMarkedNumbers) {
  // The fixed seed makes a failing round and step repeatable.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    Window w;
    std::set<uint64_t> marked;
    uint64_t largest = 0;
    // The model applies the window's rule to a set that forgets nothing: a number is fresh if it
    // is the first, above the largest, or within the window and never marked.
    auto fresh = [&](uint64_t n) {
      return marked.empty() || n > largest || (largest - n < ReplayWindow && !marked.contains(n));
    };
    // 63, 64 and 65 straddle a word. A jump of 8192 gives clear a range with to - from = 8191,
    // which still goes through its loop; 8193 gives 8192 and wipes the whole bitmap.
    const uint64_t jumps[] = {1, 2, 63, 64, 65, 127, 128, 500, 8191, 8192, 8193, 9000, 20000};
    for (int i = 0; i < 3000; ++i) {
      uint64_t n;
      uint64_t r = rng() % 4;
      if (marked.empty() || r == 0) {
        n = largest + jumps[rng() % std::size(jumps)];
      } else {
        // Reaches up to 199 numbers past the window's old edge, so too-old numbers are tried as
        // well; the next line stops at 0 instead of wrapping.
        uint64_t back = rng() % (ReplayWindow + 200);
        n = back > largest ? 0 : largest - back;
      }
      ASSERT_EQ(w.Fresh(n), fresh(n)) << "round " << round << " step " << i << " n " << n;
      // About a third of the numbers are only queried, which leaves gaps that must stay fresh.
      // Marking a number that is already too old must change nothing, and the model's distance
      // test covers that case.
      if (rng() % 3 != 0) {
        w.Mark(n);
        marked.insert(n);
        largest = std::max(largest, n);
      }
    }
  }
}

}  // namespace
}  // namespace vrx::record
