/*
 * Tests the frame encoders, the parser and the size functions against hand-written bytes and
 * against each other. Tables pin the exact layout and the error of each refused argument, while
 * sampleFrames supplies decoded frames that are written, parsed back and cut short. Further tests
 * cover the close reason, acknowledgement ranges, datagram numbering, size arithmetic and code
 * names. Many cases sit on either side of a limit, such as 63 and 64, where a varint grows from
 * one byte to two.
 */
#include "engine/internal/wire/frame.h"

#include <functional>

#include <gtest/gtest.h>

#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/testutil.h"
#include "engine/internal/wire/frame_testing.h"

namespace vrx::wire {
namespace {

using Bytes = std::vector<uint8_t>;

using testutil::bytes;

// Returns a view that owns nothing, so the characters behind s must outlive its use; string
// literals do.
std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The parse result is dereferenced unchecked, so ip has to be a valid address.
Addr ipAddr(std::string_view ip, uint16_t port) { return Addr{*IP::Parse(ip), "", port}; }

// Returns the encoded frame in a vector of its own, which the numbering tests can copy, extend or
// pass as input to another Buf.
Bytes datagram(uint64_t flow, const Addr& a, std::string_view data) {
  Bytes out;
  Buf b(out);
  Check(AppendDatagram(b, flow, a, text(data)).error());
  return out;
}

// Compares each encoder's output with bytes written out by hand, so an error shared by encoder and
// parser would still show.
TEST(Encoders, WriteTheFrameLayout) {
  const Addr ab{{}, "ab", 80};
  // Encoded as Largest 10, one pair and First 5; the second range then gives gap 5 - 0 - 2 = 3 and
  // length 0.
  const AckRange acks[] = {{5, 10}, {0, 0}};
  struct Case {
    const char* name;
    std::function<void(Buf&)> encode;
    Bytes want;
  };
  // Values are picked to show the varint sizes: 9 takes one byte, 64 becomes 0x40 0x40, and 16384
  // becomes 0x80 0 0x40 0. Padding of 0 or less has to write nothing at all.
  const Case cases[] = {
      {"ping", [](Buf& b) { AppendPing(b); }, bytes({1})},
      {"drain", [](Buf& b) { AppendDrain(b); }, bytes({15})},
      {"padding", [](Buf& b) { AppendPadding(b, 3); }, bytes({0, 0, 0})},
      {"padding of 0", [](Buf& b) { AppendPadding(b, 0); }, {}},
      {"padding below 0", [](Buf& b) { AppendPadding(b, -4); }, {}},
      {"ack", [](Buf& b) { Check(AppendAck(b, 64, 1).error()); }, bytes({2, 0x40, 0x40, 1})},
      {"ack for", [](Buf& b) { Check(AppendAckFor(b, 1, 2, 3).error()); }, bytes({18, 1, 2, 3})},
      {"open", [](Buf& b) { Check(AppendOpen(b, 0, 1, ipAddr("10.0.0.1", 53)).error()); },
       bytes({3, 0, 1, 1, 10, 0, 0, 1, 0, 53})},
      {"established", [](Buf& b) { Check(AppendEstablished(b, 4).error()); }, bytes({4, 4})},
      {"stream head", [](Buf& b) { Check(AppendStreamHeader(b, 2, 100, 3, false).error()); },
       bytes({5, 2, 0x40, 100, 3})},
      {"stream fin head", [](Buf& b) { Check(AppendStreamHeader(b, 2, 100, 0, true).error()); },
       bytes({6, 2, 0x40, 100, 0})},
      {"reset", [](Buf& b) { Check(AppendReset(b, 2, CodeCancelled, 7).error()); }, bytes({7, 2, 5, 7})},
      {"max stream data", [](Buf& b) { Check(AppendMaxStreamData(b, 2, 16384).error()); },
       bytes({8, 2, 0x80, 0, 0x40, 0})},
      {"max data", [](Buf& b) { Check(AppendMaxData(b, 9).error()); }, bytes({9, 9})},
      {"stream blocked", [](Buf& b) { Check(AppendStreamBlocked(b, 1, 2).error()); }, bytes({10, 1, 2})},
      {"data blocked", [](Buf& b) { Check(AppendDataBlocked(b, 3).error()); }, bytes({11, 3})},
      {"datagram", [&](Buf& b) { Check(AppendDatagram(b, 5, ab, text("xy")).error()); },
       bytes({12, 5, 3, 2, 'a', 'b', 0, 80, 2, 'x', 'y'})},
      {"flow close", [](Buf& b) { Check(AppendFlowClose(b, 5).error()); }, bytes({13, 5})},
      {"node status", [](Buf& b) { Check(AppendNodeStatus(b, 1, 2, 3, 4, 5).error()); },
       bytes({14, 1, 2, 3, 4, 5})},
      {"goaway", [](Buf& b) { Check(AppendGoaway(b, CodeShutdown).error()); }, bytes({16, 13})},
      {"close", [](Buf& b) { Check(AppendClose(b, CodeIdle, "bye").error()); }, bytes({17, 16, 3, 'b', 'y', 'e'})},
      {"ack ranges", [&](Buf& b) { Check(AppendAckRanges(b, 0, acks, 100).error()); },
       bytes({19, 10, 0, 1, 5, 3, 0})},
      {"numbered datagram", [&](Buf& b) { EXPECT_TRUE(AppendNumbered(b, datagram(5, ab, "xy"), 0x0102)); },
       bytes({20, 5, 1, 2, 3, 2, 'a', 'b', 0, 80, 2, 'x', 'y'})},
      {"fragment", [](Buf& b) { Check(AppendDatagramFrag(b, 7, 1, 3, text("z")).error()); },
       bytes({21, 7, 1, 3, 1, 'z'})},
  };
  for (const auto& c : cases) {
    // The byte already in the vector makes each encoder append behind existing content instead of
    // starting at offset 0.
    Bytes out = {0xEE};
    Buf b(out);
    c.encode(b);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.want) << c.name;
  }
}

// Every refusal must name the right error and also leave the buffer byte for byte as it was.
TEST(Encoders, RefuseBadArgumentsAndLeaveTheBuffer) {
  // 2^62, the smallest number a varint cannot hold.
  const uint64_t big = MaxVarint + 1;
  const Addr good = ipAddr("10.0.0.1", 53);
  // The space makes this name invalid, which Validate has to catch before the frame is written.
  const Addr bad{{}, "bad name", 53};
  struct Case {
    const char* name;
    std::function<Result<void>(Buf&)> encode;
    Error want;
  };
  // The bad value often stands last, as in node status, where four good values come before it. An
  // encoder that checked while writing would leave those bytes behind. The fragment cases sit just
  // outside the limits: counts 1 and 17, index -1 and index equal to count.
  const Case cases[] = {
      {"ack", [&](Buf& b) { return AppendAck(b, 1, big); }, ErrVarintRange},
      {"ack for", [&](Buf& b) { return AppendAckFor(b, big, 1, 1); }, ErrVarintRange},
      {"open id", [&](Buf& b) { return AppendOpen(b, big, 0, good); }, ErrVarintRange},
      {"open addr", [&](Buf& b) { return AppendOpen(b, 0, 0, bad); }, ErrInvalidAddr},
      {"open port 0", [&](Buf& b) { return AppendOpen(b, 0, 0, ipAddr("10.0.0.1", 0)); }, ErrInvalidAddr},
      {"established", [&](Buf& b) { return AppendEstablished(b, big); }, ErrVarintRange},
      {"stream end", [&](Buf& b) { return AppendStreamHeader(b, 0, MaxVarint, 1, false); }, ErrVarintRange},
      {"stream n", [&](Buf& b) { return AppendStreamHeader(b, 0, 0, -1, false); }, ErrVarintRange},
      {"reset", [&](Buf& b) { return AppendReset(b, 0, ErrorCode(big), 0); }, ErrVarintRange},
      {"max stream data", [&](Buf& b) { return AppendMaxStreamData(b, 0, big); }, ErrVarintRange},
      {"max data", [&](Buf& b) { return AppendMaxData(b, big); }, ErrVarintRange},
      {"stream blocked", [&](Buf& b) { return AppendStreamBlocked(b, big, 0); }, ErrVarintRange},
      {"data blocked", [&](Buf& b) { return AppendDataBlocked(b, big); }, ErrVarintRange},
      {"datagram flow", [&](Buf& b) { return AppendDatagram(b, big, good, {}); }, ErrVarintRange},
      {"datagram addr", [&](Buf& b) { return AppendDatagram(b, 0, bad, {}); }, ErrInvalidAddr},
      {"flow close", [&](Buf& b) { return AppendFlowClose(b, big); }, ErrVarintRange},
      {"node status", [&](Buf& b) { return AppendNodeStatus(b, 0, 0, 0, 0, big); }, ErrVarintRange},
      {"goaway", [&](Buf& b) { return AppendGoaway(b, ErrorCode(big)); }, ErrVarintRange},
      {"close", [&](Buf& b) { return AppendClose(b, ErrorCode(big), "x"); }, ErrVarintRange},
      {"frag count 1", [&](Buf& b) { return AppendDatagramFrag(b, 0, 0, 1, {}); }, ErrFrag},
      {"frag count 17", [&](Buf& b) { return AppendDatagramFrag(b, 0, 0, 17, {}); }, ErrFrag},
      {"frag index = count", [&](Buf& b) { return AppendDatagramFrag(b, 0, 3, 3, {}); }, ErrFrag},
      {"frag index < 0", [&](Buf& b) { return AppendDatagramFrag(b, 0, -1, 3, {}); }, ErrFrag},
      {"frag id", [&](Buf& b) { return AppendDatagramFrag(b, big, 0, 2, {}); }, ErrVarintRange},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};
    Buf b(out);
    auto r = c.encode(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Compares the whole vector, so even a lone type byte left behind would fail.
    EXPECT_EQ(out, bytes({0xEE})) << c.name;
  }

  Bytes out;
  Buf b(out);
  EXPECT_TRUE(AppendStreamHeader(b, 0, MaxVarint, 0, true));  // ends exactly at the limit
}

// Running out of fixed storage throws instead of returning an error, and must not change the
// length.
TEST(Encoders, FixedBufferNeverGrowsPastItsEnd) {
  uint8_t storage[4] = {9, 9, 0, 0};
  // Two of the four bytes count as written, which leaves room for two.
  Buf b(std::span<uint8_t>(storage), 2);
  // The frame needs 1 + 2 + 2 = 5 bytes. Grow gets the full size in one call, so it throws before
  // a single byte is written.
  EXPECT_THROW((void)AppendAck(b, 1000, 1000), std::length_error);
  EXPECT_EQ(b.Len(), 2u);
  // Two frames of one byte fill the storage exactly, and the next one has to throw.
  AppendPing(b);
  AppendDrain(b);
  EXPECT_EQ(b.Len(), 4u);
  EXPECT_EQ(storage[2], FramePing);
  EXPECT_THROW(AppendPing(b), std::length_error);

  // Dropping a frame that was written makes its room usable again.
  b.Truncate(2);
  AppendDrain(b);
  EXPECT_EQ(b.Len(), 3u);
  // DRAIN has replaced the PING that stood here before the truncation.
  EXPECT_EQ(storage[2], FrameDrain);
  // A starting length of 5 in 4 bytes of storage is refused by the constructor itself.
  EXPECT_THROW(Buf(std::span<uint8_t>(storage), 5), std::length_error);
}

// One frame of every type, with values that need every varint length.
std::vector<std::pair<Frame, Side>> sampleFrames(const Bytes& payload) {
  const uint64_t big = MaxVarint;
  const std::span<const uint8_t> data(payload);
  RawAddr v4{AddrIPv4, *IP::Parse("10.1.2.3"), {}, 443};
  RawAddr v6{AddrIPv6, *IP::Parse("2001:db8::7"), {}, 53};
  RawAddr name{AddrDomain, {}, "example.org", 8080};
  std::vector<std::pair<Frame, Side>> out;
  // Starts each frame from its defaults and sets only the fields its type carries. The side is the
  // sender, which the tests later hand to ParseFrame.
  auto add = [&](Side side, auto fill) {
    Frame f;
    fill(f);
    out.emplace_back(f, side);
  };
  add(FromClient, [](Frame& f) { f.Type = FramePing; });
  add(FromNode, [&](Frame& f) { f.Type = FrameAck, f.Largest = big, f.Delay = 1 << 20; });
  add(FromClient, [&](Frame& f) { f.Type = FrameOpen, f.ID = 1 << 14, f.Flags = 3, f.Addr = name; });
  add(FromNode, [&](Frame& f) { f.Type = FrameEstablished, f.ID = 63; });
  add(FromClient, [&](Frame& f) { f.Type = FrameStream, f.ID = 2, f.Offset = 1ull << 40, f.Data = data; });
  // An empty payload is valid here: a stream may end without further data.
  add(FromNode, [&](Frame& f) { f.Type = FrameStreamFin, f.ID = 3, f.Offset = 64, f.Data = data.first(0); });
  add(FromClient, [&](Frame& f) { f.Type = FrameReset, f.ID = 4, f.Code = CodeDNSFailed, f.FinalSize = big; });
  add(FromNode, [&](Frame& f) { f.Type = FrameMaxStreamData, f.ID = 6, f.Max = 262144; });
  add(FromClient, [&](Frame& f) { f.Type = FrameMaxData, f.Max = 4194304; });
  add(FromNode, [&](Frame& f) { f.Type = FrameStreamBlocked, f.ID = 8, f.At = 16383; });
  add(FromClient, [&](Frame& f) { f.Type = FrameDataBlocked, f.At = 16384; });
  add(FromNode, [&](Frame& f) { f.Type = FrameDatagram, f.ID = 9, f.Addr = v6, f.Data = data; });
  add(FromClient, [&](Frame& f) { f.Type = FrameFlowClose, f.ID = big; });
  add(FromNode, [&](Frame& f) {
    f.Type = FrameNodeStatus, f.Load = 1000, f.Streams = 70000, f.Flags = 3, f.RateDatagram = 5, f.RateStream = 6;
  });
  add(FromClient, [](Frame& f) { f.Type = FrameDrain; });
  add(FromNode, [&](Frame& f) { f.Type = FrameGoaway, f.Code = CodeShutdown; });
  add(FromClient, [&](Frame& f) { f.Type = FrameClose, f.Code = CodeRevoked, f.Data = text("device revoked"); });
  add(FromNode, [&](Frame& f) { f.Type = FrameAckFor, f.Carrier = 15, f.Largest = 1 << 30, f.Delay = 0; });
  add(FromClient, [&](Frame& f) {
    // Static because the frame keeps a view of it after the lambda returns. With Largest 1000 and
    // First 10 the ranges are 990-1000, 987-988 and 883-885.
    static const uint8_t pairs[] = {0, 1, 0x40, 100, 2};  // (0, 1), (100, 2)
    f.Type = FrameAckRanges, f.Largest = 1000, f.Delay = 25, f.Count = 2, f.First = 10;
    f.Data = pairs;
  });
  add(FromNode, [&](Frame& f) { f.Type = FrameDatagramSeq, f.ID = 77, f.Seq = 0xBEEF, f.Addr = v4, f.Data = data; });
  add(FromClient, [&](Frame& f) { f.Type = FrameDatagramFrag, f.ID = 1, f.Index = 15, f.Count = 16, f.Data = data; });
  return out;
}

// Writes all frames of one sender into a single record and parses them one after another, so a
// wrong length in one frame also breaks the next.
TEST(RoundTrip, EveryFrameTypeInOneRecord) {
  // 300 bytes need a 2-byte length field.
  const Bytes payload(300, 0x5A);
  auto frames = sampleFrames(payload);
  // Each pass takes one sender's frames, since a record holds frames from one side only; the same
  // value then tells the parser who sent them.
  for (Side reader : {FromClient, FromNode}) {
    Bytes record;
    Buf b(record);
    // Points into frames, which must not change until the comparison is done.
    std::vector<const Frame*> sent;
    for (const auto& [f, side] : frames) {
      if (side != reader) continue;
      ASSERT_TRUE(AppendFrame(b, f)) << int(f.Type);
      sent.push_back(&f);
    }
    // Has to come last: the parser takes everything behind its type byte as padding.
    AppendPadding(b, 40);

    std::span<const uint8_t> rest(record);
    for (const Frame* want : sent) {
      auto got = ParseFrame(rest, reader);
      ASSERT_TRUE(got) << int(want->Type) << ": " << got.error().Message();
      EXPECT_TRUE(SameFrame(got->Value, *want)) << int(want->Type);
      // Views point into the record, not at copies.
      if (!got->Value.Data.empty()) {
        EXPECT_GE(got->Value.Data.data(), rest.data());
        EXPECT_LT(got->Value.Data.data(), rest.data() + rest.size());
      }
      if (!got->Value.Addr.Domain.empty()) {
        // type, ID of 4 bytes, Flags, address type, name length
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(got->Value.Addr.Domain.data()), rest.data() + 1 + 4 + 1 + 1 + 1);
      }
      // Len is the only link to the next frame, since no separator stands between them.
      rest = rest.subspan(got->Len);
    }
    auto pad = ParseFrame(rest, reader);
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->Value.Type, FramePadding);
    // All that remained of the record, type byte included.
    EXPECT_EQ(pad->Len, 40u);
  }
}

// Cuts each sample at every length from 0 to one byte short. Each cut must give ErrTruncated,
// never a shorter frame that parses or some other error.
TEST(RoundTrip, EveryPrefixOfAFrameIsTruncated) {
  // 70 bytes are enough for a 2-byte length field, so some cuts fall inside it.
  const Bytes payload(70, 1);
  for (const auto& [f, side] : sampleFrames(payload)) {
    Bytes enc;
    Buf b(enc);
    ASSERT_TRUE(AppendFrame(b, f));
    for (size_t n = 0; n < enc.size(); ++n) {
      // A copy of exactly n bytes, so that the sanitizer sees any read past it.
      Bytes prefix(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n));
      auto r = ParseFrame(prefix, side);
      ASSERT_FALSE(r) << int(f.Type) << " at " << n;
      EXPECT_EQ(r.error(), ErrTruncated) << int(f.Type) << " at " << n;
    }
  }
}

// Reads the reason back through the parser, so the length field is checked together with the text.
TEST(Close, ReasonIsMadeValidAndCutAtACharacterBoundary) {
  std::string twoByte;
  for (int i = 0; i < 150; ++i) twoByte += "\xC3\xA9";  // 300 bytes
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the 300-byte text the characters start at even offsets, so 256 is a clean cut. One letter
  // in front shifts them to odd offsets; the character at 255 would end at 257 and is dropped,
  // leaving 255 bytes. The literals are split before "b" because it would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"short", "bye", "bye"},
      {"two-byte characters", twoByte, twoByte.substr(0, 256)},
      {"byte 256 inside a character", "a" + twoByte, ("a" + twoByte).substr(0, 255)},
      {"invalid byte", "a\xFF" "b", "a" + replacement + "b"},
      {"a run of invalid bytes", "a\xFF\xFE\x80" "b", "a" + replacement + "b"},
      {"surrogate", "\xED\xA0\x80", replacement},
      {"overlong", "\xC0\xAF", replacement},
      {"cut sequence at the end", "ok\xE2\x82", "ok" + replacement},
      {"replacement straddles byte 256", std::string(255, 'x') + "\xFF" + "yy", std::string(255, 'x')},
      {"all invalid", std::string(300, '\xFF'), replacement},
  };
  for (const auto& c : cases) {
    Bytes out;
    Buf b(out);
    ASSERT_TRUE(AppendClose(b, CodeProtocol, c.in)) << c.name;
    auto f = ParseFrame(out, FromNode);
    ASSERT_TRUE(f) << c.name;
    // The frame must use every byte that was written, or length field and text disagree.
    EXPECT_EQ(f->Len, out.size()) << c.name;
    EXPECT_EQ(std::string(f->Value.Data.begin(), f->Value.Data.end()), c.want) << c.name;
  }
}

// Each list breaks one rule and must be refused without output.
TEST(AckRanges, EncoderChecksTheList) {
  struct Case {
    const char* name;
    std::vector<AckRange> ranges;
    uint64_t delay;
    Error want;
  };
  // In the list without a gap, 9 touches 10-20, so the gap would be 10 - 9 - 2 = -1. In the two
  // lists whose earlier range starts at 0 or 1, nothing can follow, because the next range would
  // have to end at least 2 lower.
  const Case cases[] = {
      {"empty", {}, 0, errAckOrder},
      {"no gap", {{10, 20}, {9, 9}}, 0, errAckOrder},
      {"hi below lo", {{20, 10}}, 0, errAckOrder},
      {"ascending", {{0, 0}, {5, 6}}, 0, errAckOrder},
      {"previous lo below 2", {{1, 3}, {0, 0}}, 0, errAckOrder},
      {"hi above max", {{0, MaxVarint + 1}}, 0, ErrVarintRange},
      {"delay above max", {{0, 1}}, MaxVarint + 1, ErrVarintRange},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};
    Buf b(out);
    // A room of 1000 is ample, so only the list or the delay can be the cause of the error.
    auto r = AppendAckRanges(b, c.delay, c.ranges, 1000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Callers test for ErrAckRanges, so the more specific error must still match it through
    // wrapping.
    EXPECT_TRUE(errs::Is(r.error(), c.want == ErrVarintRange ? ErrVarintRange : ErrAckRanges)) << c.name;
    EXPECT_EQ(out, bytes({0xEE})) << c.name;
  }
  EXPECT_EQ(errAckOrder.Message(),
            "wire: ACK_RANGES with more than 32 pairs or a range below 0: ranges not largest first, ordered and apart");
  EXPECT_EQ(errAckRoom.Message(), "wire: ACK_RANGES with more than 32 pairs or a range below 0: no room for its first range");
}

// Varies the room and checks that the encoder writes the longest leading part of the list that
// fits, and that the iterator returns exactly that part.
TEST(AckRanges, EncoderWritesWhatFitsAndTheParserWalksIt) {
  // 40 single numbers two apart, highest first: 1000, 998, ...
  std::vector<AckRange> ranges;
  // One missing number between neighbours is the smallest gap allowed and encodes as 0, so each
  // further range costs 2 bytes: gap 0 and length 0.
  for (uint64_t i = 0; i < 40; ++i) ranges.push_back({1000 - 2 * i, 1000 - 2 * i});
  const int64_t head = 1 + 2 + 1 + 1 + 1;  // type, Largest 1000, Delay 0, Count, First 0

  struct Case {
    int64_t room;
    int want;  // ranges written; 0: errAckRoom
  };
  // The head takes 6 bytes. One byte more cannot hold a pair, so the result stays 1; 2 more give 2
  // ranges and 20 more give 11. With plenty of room the limit of 32 pairs stops at 33 of the 40.
  const Case cases[] = {{1 << 20, 33}, {head - 1, 0}, {head, 1}, {head + 1, 1}, {head + 2, 2}, {head + 2 * 10, 11}};
  for (const auto& c : cases) {
    Bytes out;
    Buf b(out);
    auto n = AppendAckRanges(b, 0, ranges, c.room);
    if (c.want == 0) {
      ASSERT_FALSE(n) << c.room;
      EXPECT_EQ(n.error(), errAckRoom);
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(n) << c.room;
    EXPECT_EQ(*n, c.want) << c.room;
    EXPECT_LE(static_cast<int64_t>(out.size()), c.room);

    auto f = ParseFrame(out, FromClient);
    ASSERT_TRUE(f) << c.room;
    EXPECT_EQ(f->Len, out.size());
    // Count holds the pairs, and the first range is not one of them.
    EXPECT_EQ(f->Value.Count, static_cast<uint64_t>(c.want - 1));
    std::vector<AckRange> walked;
    auto it = f->Value.AckRanges();
    while (auto r = it.Next()) walked.push_back(*r);
    EXPECT_EQ(walked, std::vector<AckRange>(ranges.begin(), ranges.begin() + c.want)) << c.room;
    // A finished iterator stays finished when it is called again.
    EXPECT_FALSE(it.Next());
  }
}

// The two ways of numbering a datagram must produce the same bytes.
TEST(Numbering, InPlaceAndAppended) {
  const Addr a{{}, "ab", 80};
  // Flow 300 takes a 2-byte ID, so the number belongs at offset 3, and code that assumed a 1-byte
  // ID would fail.
  const Bytes plain = datagram(300, a, "payload");
  Bytes appended;
  Buf ab(appended);
  ASSERT_TRUE(AppendNumbered(ab, plain, 0xA1B2));

  // Exactly two spare bytes behind the frame are enough.
  Bytes storage(plain.size() + 2);
  std::copy(plain.begin(), plain.end(), storage.begin());
  Buf fixed(std::span<uint8_t>(storage), plain.size());
  ASSERT_TRUE(NumberInPlace(fixed, 0xA1B2));
  EXPECT_EQ(fixed.Len(), plain.size() + 2);
  // Compares the full storage: the tail has moved by two bytes and the number fills the hole.
  EXPECT_EQ(Bytes(storage.begin(), storage.end()), appended);

  auto f = ParseFrame(appended, FromNode);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Value.Type, FrameDatagramSeq);
  EXPECT_EQ(f->Value.ID, 300u);
  EXPECT_EQ(f->Value.Seq, 0xA1B2);
  EXPECT_EQ(f->Value.Addr.Domain, "ab");

  // One spare byte is too few. The refusal must come before the tail moves, so length and content
  // are checked as well.
  Bytes tight(plain.size() + 1);
  std::copy(plain.begin(), plain.end(), tight.begin());
  Buf one(std::span<uint8_t>(tight), plain.size());
  EXPECT_EQ(NumberInPlace(one, 1).error(), ErrTruncated);
  EXPECT_EQ(one.Len(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), tight.begin()));

  // In order: nothing at all, a STREAM frame, a DATAGRAM without its flow ID, and one whose ID
  // starts with 0x40, which announces two bytes where only one is there.
  const Bytes notDatagram[] = {{}, bytes({5, 0, 0, 0}), bytes({12}), bytes({12, 0x40})};
  for (const auto& frame : notDatagram) {
    Bytes copy = frame;
    // Gives the vector spare capacity, so that missing room cannot be the reason for the refusal.
    copy.reserve(copy.size() + 8);
    Buf fb(copy);
    EXPECT_EQ(NumberInPlace(fb, 1).error(), ErrFrameType) << frame.size();
    Bytes out;
    Buf ob(out);
    EXPECT_FALSE(AppendNumbered(ob, frame, 1)) << frame.size();
    EXPECT_TRUE(out.empty());
  }
}

// Checks chosen values first, then compares the answer with a plain size formula over a range of
// rooms.
TEST(Sizes, StreamRoom) {
  struct Case {
    uint64_t id, offset;
    int64_t room, want;
  };
  // With ID and offset 0 the head is 3 bytes. Room 67 holds a 1-byte length and 63 data bytes.
  // Room 68 still gives 63, because 64 would need a 2-byte length and 69 bytes in all; room 70
  // gives 65. With ID 64 and offset 16384 the head is 1 + 2 + 4 = 7, so 8 is the least that works.
  const Case cases[] = {
      {0, 0, 3, -1}, {0, 0, 4, 0}, {0, 0, 67, 63}, {0, 0, 68, 63}, {0, 0, 70, 65},
      {64, 16384, 7, -1}, {64, 16384, 8, 0}, {0, 0, -5, -1},
      // The ends of the range neither overflow nor exceed a varint.
      {0, 0, INT64_MIN, -1}, {MaxVarint, MaxVarint, INT64_MIN + 1, -1},
      {0, 0, INT64_MAX, static_cast<int64_t>(MaxVarint)}, {MaxVarint, MaxVarint, INT64_MAX, static_cast<int64_t>(MaxVarint)},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamRoom(c.id, c.offset, c.room), c.want) << c.room;

  // The answer is the largest that fits, for any room and header size.
  for (uint64_t id : {0ull, 64ull, 1ull << 30}) {
    // Goes past 16384 so that the length field passes through 1, 2 and 4 bytes.
    for (int64_t room = 0; room < 20000; ++room) {
      int64_t n = StreamRoom(id, 7, room);
      // The whole frame with k data bytes; the second 1 is the offset 7 as a varint.
      auto size = [&](int64_t k) { return 1 + VarintLen(id) + 1 + VarintLen(static_cast<uint64_t>(k)) + k; };
      if (n >= 0) {
        ASSERT_LE(size(n), room) << id << " " << room;
      }
      // Holds for -1 too: it then says that even an empty frame does not fit.
      ASSERT_GT(size(n + 1), room) << id << " " << room;
    }
  }
}

// Callers plan records with these functions, so they must match the encoders to the byte.
TEST(Sizes, MatchWhatTheEncodersWrite) {
  const Addr addrs[] = {ipAddr("1.2.3.4", 1), ipAddr("2001:db8::1", 1), Addr{{}, "example.com", 1}};
  for (const Addr& a : addrs) {
    for (uint64_t flow : {0ull, 64ull, 1ull << 40}) {
      // 63 and 64 lie on either side of the step to a 2-byte length; 20000 needs 4 bytes.
      for (size_t n : {0, 63, 64, 20000}) {
        Bytes payload(n), out;
        Buf b(out);
        ASSERT_TRUE(AppendDatagram(b, flow, a, payload));
        EXPECT_EQ(DatagramLen(flow, a, static_cast<int64_t>(n)), static_cast<int64_t>(out.size()));
        // The Buf appends to this vector, so clearing it makes the next frame start at 0 again.
        out.clear();
        ASSERT_TRUE(AppendDatagramFrag(b, flow, 1, 2, payload));
        EXPECT_EQ(FragHeaderLen(flow, 1, static_cast<int64_t>(n)) + static_cast<int64_t>(n),
                  static_cast<int64_t>(out.size()));
      }
    }
    // Lengths no frame can have neither overflow nor shrink the size.
    EXPECT_EQ(DatagramLen(MaxVarint, a, INT64_MAX), INT64_MAX);
    // The header takes more than 3 bytes, so the sum would pass the type's maximum and has to stop
    // there.
    EXPECT_EQ(DatagramLen(0, a, INT64_MAX - 3), INT64_MAX);
    // A negative length counts as an empty payload, which still has a header.
    EXPECT_EQ(DatagramLen(0, a, -1), DatagramLen(0, a, 0));
    EXPECT_EQ(DatagramLen(0, a, INT64_MIN), DatagramLen(0, a, 0));
  }
}

TEST(Codes, NamesAndKinds) {
  // Spelled out again here so that a swapped or missing entry in the encoder's table is noticed.
  const char* names[] = {"NO_ERROR",  "INTERNAL",         "PROTOCOL",       "FLOW_CONTROL", "LIMIT",
                         "CANCELLED", "DIAL_REFUSED",     "DIAL_TIMEOUT",   "DIAL_UNREACHABLE",
                         "DNS_FAILED", "FORBIDDEN",       "CONNECTION_RESET", "SESSION_CLOSED",
                         "SHUTDOWN",  "REPLACED",         "REVOKED",        "IDLE"};
  for (uint64_t c = 0; c <= 16; ++c) {
    EXPECT_EQ(ErrorCode(c).String(), names[c]);
    EXPECT_TRUE(ErrorCode(c).Known());
  }
  // The first value past the known ones falls back to its number instead of indexing the table.
  EXPECT_EQ(ErrorCode(17).String(), "ERROR_17");
  EXPECT_FALSE(ErrorCode(17).Known());
  EXPECT_EQ(ErrorCode(MaxVarint).String(), "ERROR_4611686018427387903");
  // Formatting with %v has to give the name, not the number 7.
  EXPECT_EQ(gofmt::Sprintf("%v", CodeDialTimeout), "DIAL_TIMEOUT");

  // Runs through all type values, 0 to 21; a new type added behind the last one needs this bound
  // moved.
  for (int t = 0; t <= FrameDatagramFrag; ++t) {
    bool ackOnly = t == FramePadding || t == FrameAck || t == FrameAckFor || t == FrameAckRanges;
    EXPECT_EQ(AckEliciting(static_cast<FrameType>(t)), !ackOnly) << t;
  }
}

}  // namespace
}  // namespace vrx::wire
