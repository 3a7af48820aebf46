/*
 * Checks ParseFrame, ParseJoined and AckRangeIter against records written out byte by byte, each
 * starting with its frame type. Most tests run a table of named cases and compare the exact error,
 * the decoded fields or the number of bytes consumed. Parsed frames view the record they came
 * from, so records are kept in named variables or in the table while a frame is in use.
 */
#include <gtest/gtest.h>

#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/testutil.h"
#include "engine/internal/wire/frame.h"

namespace vrx::wire {
namespace {

using Bytes = std::vector<uint8_t>;

using testutil::bytes;

// The first argument is taken by value, so the caller's record stays unchanged and can be used in
// further cases.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ParseFrame, RefusesBadFrames) {
  struct Case {
    const char* name;
    Bytes in;
    Side from;
    Error want;
  };
  // Some cases sit right at a limit. In "ack ranges below 0" low is 10 - 5 = 5, so a gap of 4 is
  // one too many; in the next case gap 1 leaves 5 - 1 - 2 = 2 and length 3 does not fit. The
  // truncated frag has index 5 of count 1, which would be ErrFrag, but its two data bytes are
  // absent and that error comes first.
  const Case cases[] = {
      {"empty", {}, FromNode, ErrTruncated},
      {"type 22", bytes({22}), FromNode, ErrFrameType},
      {"type 255", bytes({255, 0}), FromClient, ErrFrameType},
      // The direction is checked before any field is read.
      {"open from the node", bytes({3}), FromNode, ErrDirection},
      {"established from the client", bytes({4, 0}), FromClient, ErrDirection},
      {"node status from the client", bytes({14, 0, 0, 0, 0, 0}), FromClient, ErrDirection},
      {"goaway from the client", bytes({16, 0}), FromClient, ErrDirection},
      {"unknown side", bytes({3, 0, 0, 1, 1, 2, 3, 4, 0, 1}), Side{0}, ErrDirection},
      {"open with address type 4", bytes({3, 0, 0, 4, 1, 2, 3, 4, 0, 1}), FromClient, ErrAddrType},
      {"datagram with address type 0", bytes({12, 0, 0, 0, 0}), FromNode, ErrAddrType},
      {"stream longer than the record", bytes({5, 0, 0, 4, 'a', 'b', 'c'}), FromNode, ErrTruncated},
      {"stream of 2^62-1 bytes", bytes({5, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), FromNode,
       ErrTruncated},
      {"close reason past the end", bytes({17, 0, 0x40, 0xFF, 'x'}), FromNode, ErrTruncated},
      {"ack ranges count 33", bytes({19, 50, 0, 33, 0}), FromNode, ErrAckRanges},
      {"ack ranges first above largest", bytes({19, 5, 0, 0, 6}), FromNode, ErrAckRanges},
      {"ack ranges below 0", bytes({19, 10, 0, 1, 5, 4, 0}), FromNode, ErrAckRanges},
      {"ack ranges length below 0", bytes({19, 10, 0, 1, 5, 1, 3}), FromNode, ErrAckRanges},
      {"ack ranges low under 2", bytes({19, 1, 0, 1, 0, 0, 0}), FromNode, ErrAckRanges},
      {"ack ranges pairs missing", bytes({19, 50, 0, 2, 0, 0, 0}), FromNode, ErrTruncated},
      {"frag index at count", bytes({21, 0, 2, 2, 1, 'x'}), FromNode, ErrFrag},
      {"frag count 1", bytes({21, 0, 0, 1, 0}), FromNode, ErrFrag},
      {"frag count 17", bytes({21, 0, 0, 17, 0}), FromNode, ErrFrag},
      {"frag truncated before its count is judged", bytes({21, 0, 5, 1, 2}), FromNode, ErrTruncated},
  };
  for (const auto& c : cases) {
    auto r = ParseFrame(c.in, c.from);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Message();
  }
}

TEST(ParseFrame, DirectionOfEveryType) {
  for (int t = 0; t <= FrameDatagramFrag; ++t) {
    bool clientOnly = t == FrameOpen;
    bool nodeOnly = t == FrameEstablished || t == FrameNodeStatus || t == FrameGoaway;
    // One byte is enough, because direction is judged from the type alone. Many types then fail
    // for want of fields, but with a different error, so only ErrDirection counts as refused.
    const Bytes in = {static_cast<uint8_t>(t)};
    for (Side from : {FromClient, FromNode}) {
      auto r = ParseFrame(in, from);
      bool refused = !r && r.error() == ErrDirection;
      EXPECT_EQ(refused, (clientOnly && from == FromNode) || (nodeOnly && from == FromClient)) << t;
    }
  }
}

TEST(ParseFrame, PaddingRunsToTheEnd) {
  // The type byte of a padding frame is itself zero, so 1001 zeros are one frame with 1000 bytes
  // of padding.
  Bytes pad(1001, 0);
  auto r = ParseFrame(pad, FromNode);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value.Type, FramePadding);
  EXPECT_EQ(r->Len, 1001u);

  // These are the first byte after the type, one in the middle and the last. Index 0 is left out
  // because changing it would change the frame type.
  for (size_t at : {1, 500, 1000}) {
    Bytes bad = pad;
    bad[at] = 1;
    auto e = ParseFrame(bad, FromClient);
    ASSERT_FALSE(e) << at;
    EXPECT_EQ(e.error(), ErrPadding);
    EXPECT_EQ(e.error().Message(), "wire: non-zero byte after padding");
  }
}

TEST(ParseFrame, OutOfRangeValuesAreClamped) {
  struct Case {
    const char* name;
    Bytes in;
    Side from;
    ErrorCode code;
    uint64_t load;
  };
  // Values above 63 need the two-byte form: 0x53 0x88 carries 0x1388, or 5000, and 0x43 0xE8
  // carries 0x03E8, or 1000. The pairs 16 and 17, and 999 and 1000, show that values up to the
  // limit are kept as they are.
  const Case cases[] = {
      {"reset code 17", bytes({7, 0, 17, 0}), FromClient, CodeInternal, 0},
      {"reset code 16", bytes({7, 0, 16, 0}), FromClient, CodeIdle, 0},
      {"goaway code 2^62-1", bytes({16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), FromNode, CodeInternal, 0},
      {"close code 99", bytes({17, 0x40, 99, 0}), FromClient, CodeInternal, 0},
      {"load 5000", bytes({14, 0x53, 0x88, 0, 0, 0, 0}), FromNode, CodeNoError, 1000},
      {"load 1000", bytes({14, 0x43, 0xE8, 0, 0, 0, 0}), FromNode, CodeNoError, 1000},
      {"load 999", bytes({14, 0x43, 0xE7, 0, 0, 0, 0}), FromNode, CodeNoError, 999},
  };
  for (const auto& c : cases) {
    auto r = ParseFrame(c.in, c.from);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Len, c.in.size()) << c.name;
    // Both fields are checked in every case, so a frame that carries no code must still hold
    // CodeNoError, and one without a load must hold 0.
    EXPECT_EQ(r->Value.Code, c.code) << c.name;
    EXPECT_EQ(r->Value.Load, c.load) << c.name;
  }
}

TEST(ParseFrame, UnusableCloseReasonIsDroppedButConsumed) {
  const Bytes ping = bytes({FramePing});
  // The two long reasons lie on either side of MaxCloseReason, so they must move with it. The
  // length 0x41 0x01 decodes to 257 and 0x41 0x00 to 256.
  Bytes longReason = bytes({17, 2, 0x41, 0x01});  // 257 bytes
  longReason.resize(longReason.size() + 257, 'r');
  Bytes fitting = bytes({17, 2, 0x41, 0x00});  // 256 bytes
  fitting.resize(fitting.size() + 256, 'r');
  struct Case {
    const char* name;
    Bytes frame;
    size_t data;
  };
  // In the invalid case 0xC3 opens a two-byte character, but 'b' cannot continue it; in the valid
  // one 0xA9 does. The bytes 0xED 0xA0 0x80 would encode U+D800, a surrogate, which UTF-8 does not
  // allow.
  const Case cases[] = {
      {"257 bytes", longReason, 0},
      {"256 bytes", fitting, 256},
      {"invalid UTF-8", bytes({17, 2, 3, 'a', 0xC3, 'b'}), 0},
      {"surrogate", bytes({17, 2, 3, 0xED, 0xA0, 0x80}), 0},
      {"valid UTF-8", bytes({17, 2, 4, 'a', 0xC3, 0xA9, 'b'}), 4},
  };
  for (const auto& c : cases) {
    // The ping after each close frame shows that Len covers the reason even when Data is left
    // empty: a wrong length would make the second parse start in the wrong place.
    Bytes record = cat(c.frame, ping);
    auto r = ParseFrame(record, FromNode);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Len, c.frame.size()) << c.name;
    EXPECT_EQ(r->Value.Code, CodeProtocol) << c.name;
    EXPECT_EQ(r->Value.Data.size(), c.data) << c.name;
    auto next = ParseFrame(std::span<const uint8_t>(record).subspan(r->Len), FromNode);
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->Value.Type, FramePing) << c.name;
  }
}

// The iterator is taken by value, so walking it does not advance the one held by the caller or by
// a const table.
std::vector<AckRange> walk(AckRangeIter it) {
  std::vector<AckRange> out;
  while (auto r = it.Next()) out.push_back(*r);
  EXPECT_FALSE(it.Next());  // finished stays finished
  return out;
}

TEST(AckRangeIter, WalksParsedFramesHighestFirst) {
  // Views into the record: the buffers must outlive the frames.
  const Bytes twoRanges = bytes({19, 10, 0, 1, 5, 3, 0}), oneRange = bytes({19, 7, 0, 0, 7}), ackRec = bytes({2, 10, 0});
  auto r = ParseFrame(twoRanges, FromNode);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value.Data.size(), 2u);
  // Largest 10 and first 5 give {5, 10}. The pair with gap 3 and length 0 puts the next top at 5 -
  // 3 - 2 = 0, hence {0, 0}.
  EXPECT_EQ(walk(r->Value.AckRanges()), (std::vector<AckRange>{{5, 10}, {0, 0}}));

  auto none = ParseFrame(oneRange, FromNode);
  ASSERT_TRUE(none);
  EXPECT_EQ(walk(none->Value.AckRanges()), (std::vector<AckRange>{{0, 7}}));

  auto ack = ParseFrame(ackRec, FromNode);
  ASSERT_TRUE(ack);
  // A plain ACK yields no ranges even though its Largest is 10.
  EXPECT_TRUE(walk(ack->Value.AckRanges()).empty());
}

TEST(AckRangeIter, StopsAtPairsAParserWouldRefuse) {
  // These arrays are declared outside the table so that they outlive the iterators built over
  // them.
  const uint8_t belowZero[] = {4, 0};
  const uint8_t cut[] = {0x40};
  const uint8_t twoPairs[] = {0, 0, 0, 0};
  struct Case {
    const char* name;
    AckRangeIter it;
    std::vector<AckRange> want;
  };
  // The iterators are built directly, since ParseFrame would refuse such pairs or counts. Ranges
  // before the bad pair are still returned. A pair of zeros steps down by 2, so 100 is followed by
  // 98 and 96 until the bytes or the count run out.
  const Case cases[] = {
      {"done", AckRangeIter(), {}},
      {"first above largest", AckRangeIter(3, 5, {}, 0), {}},
      {"range below 0", AckRangeIter(10, 5, belowZero, 1), {{5, 10}}},
      {"truncated pair", AckRangeIter(10, 0, cut, 1), {{10, 10}}},
      {"fewer pairs than counted", AckRangeIter(100, 0, twoPairs, 5), {{100, 100}, {98, 98}, {96, 96}}},
      {"count below the pairs", AckRangeIter(100, 0, twoPairs, 1), {{100, 100}, {98, 98}}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.it), c.want) << c.name;
}

TEST(ParseJoined, ExactlyOneDatagramFrame) {
  const Bytes plain = bytes({12, 5, 1, 10, 0, 0, 1, 0, 53, 2, 'h', 'i'});
  const Bytes seq = bytes({20, 5, 0, 9, 1, 10, 0, 0, 1, 0, 53, 1, 'x'});

  auto ok = ParseJoined(plain, FromClient);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Type, FrameDatagram);
  EXPECT_EQ(ok->Data.size(), 2u);
  auto okSeq = ParseJoined(seq, FromNode);
  ASSERT_TRUE(okSeq);
  EXPECT_EQ(okSeq->Seq, 9);

  struct Case {
    const char* name;
    Bytes in;
    Error also;  // the parse error wrapped with ErrJoined, if any
  };
  // The first three inputs start with a frame that parses, so ParseJoined's own check refuses them
  // with ErrJoined alone. The last three fail inside ParseFrame, and that error must be found in
  // the result too.
  const Case cases[] = {
      {"extra byte", cat(plain, bytes({0})), {}},
      {"stream frame", bytes({5, 0, 0, 1, 'x'}), {}},
      {"two datagrams", cat(plain, plain), {}},
      {"truncated datagram", Bytes(plain.begin(), plain.end() - 1), ErrTruncated},
      {"empty", {}, ErrTruncated},
      {"bad address", bytes({12, 5, 9}), ErrAddrType},
  };
  for (const auto& c : cases) {
    auto r = ParseJoined(c.in, FromClient);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errs::Is(r.error(), ErrJoined)) << c.name;
    // An empty error in the table means nothing was wrapped, so the result must equal ErrJoined
    // itself and not merely contain it.
    if (!c.also) {
      EXPECT_EQ(r.error(), ErrJoined) << c.name;
      continue;
    }
    EXPECT_TRUE(errs::Is(r.error(), c.also)) << c.name;
    EXPECT_EQ(r.error().Message(), "wire: joined pieces are not exactly one datagram frame: " + c.also.Message());
  }
}

}  // namespace
}  // namespace vrx::wire
