/*
 * Checks the rules of carrier upkeep and the texts and codes made from refusals and probe errors.
 * The upkeep tests hand made-up carrier lists straight to keep(), surplus() and pinScore(), with
 * no node, session or running clock. The probe tests map errors to short codes, expand a link into
 * the ports to probe, and cut messages to length. Each test builds its own input, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "engine/internal/client/node.h"
#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/client/probe.h"
#include "engine/internal/netconn/conn.h"

namespace vrx::client {
namespace upkeeptest {

using namespace std::chrono_literals;

// A carrier that only needs to be told apart.
class fakeCarrier final : public session::Carrier {
 public:
  Result<void> Close() override { return {}; }
  // isUDP does not ask this; it goes by the carrier's type and the DatagramCarrier field of the
  // info.
  bool Datagram() const override { return false; }
  int MaxRecord() const override { return 16384; }
  uint64_t Number() const override { return 0; }
  asio::awaitable<Result<session::Record>> ReadRecord(std::span<uint8_t>) override { co_return session::Record{}; }
  asio::awaitable<Result<void>> WriteRecord(uint64_t, std::span<uint8_t>, size_t) override { co_return Result<void>{}; }
};

// Builds an info that counts as TCP, as its carrier is neither tracked type and DatagramCarrier
// keeps its default. Each call makes a new carrier, so pointers tell the entries apart, and
// attachedSec sets which is the oldest.
session::CarrierInfo stream(int attachedSec, bool suspect = false) {
  session::CarrierInfo c;
  c.Carrier = std::make_shared<fakeCarrier>();
  c.Suspect = suspect;
  c.Attached = rt::TimePoint(std::chrono::seconds(attachedSec));
  return c;
}

TEST(Upkeep, KeepCountsWhatIsMissingAndDrainsOneSurplus) {
  const mix tcp3{"tcp", "", 0, 3};
  struct testCase {
    const char* name;
    infoList list;
    // Indexed by kind, UDP first, so {0, 2} means two TCP dials.
    std::array<int, 2> dials, replacing;
    int missing;
    int drained;  // index into list, -1: none
  };
  std::vector<testCase> cases = {
      {"none yet", {}, {0, 0}, {0, 0}, 3, -1},
      {"dials count as carriers", {stream(1)}, {0, 2}, {0, 0}, 0, -1},
      // One healthy out of three: one more is wanted.
      {"mostly suspect", {stream(1, true), stream(2), stream(3, true)}, {0, 0}, {0, 0}, 1, -1},
      {"a surplus goes, the oldest first", {stream(5), stream(1), stream(3), stream(4)}, {0, 0}, {0, 0}, -1, 1},
      {"a suspect one before a healthy one", {stream(1), stream(2), stream(3, true), stream(4)}, {0, 0}, {0, 0}, -1,
       2},
      {"nothing drained while one is dialed", {stream(1), stream(2), stream(3), stream(4)}, {0, 1}, {0, 0}, -2, -1},
      {"nothing drained while one is replaced", {stream(1), stream(2), stream(3), stream(4)}, {0, 0}, {0, 1}, 0, -1},
  };
  for (const auto& tc : cases) {
    auto k = keep(tcp3, tc.list, tc.dials, tc.replacing);
    // Below zero means too many: four carriers and one dial against three wanted give -2.
    EXPECT_EQ(k.missing[kTCP], tc.missing) << tc.name;
    if (tc.drained < 0) {
      EXPECT_TRUE(k.drain.empty()) << tc.name;
    } else {
      ASSERT_EQ(k.drain.size(), 1u) << tc.name;
      EXPECT_EQ(k.drain[0], tc.list[tc.drained].Carrier) << tc.name;
    }
  }
}

TEST(Upkeep, ReturnCarrierIsNeverTheSurplus) {
  infoList list = {stream(1), stream(2)};
  // This is the older of the two and would go first by age; the mark must pass the choice to the
  // other.
  list[0].Return = true;
  auto* s = surplus(list, kTCP, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Carrier, list[1].Carrier);
  // Now no candidate is left, and the answer must be null rather than the Return carrier.
  list[1].Draining = true;
  EXPECT_EQ(surplus(list, kTCP, false), nullptr);
}

TEST(Upkeep, PinScore) {
  session::CarrierInfo c;
  // No RTT and no rate yet: 1 s plus the queued bytes at 8,000 bytes/s.
  c.Streams = 1;
  // 16,384 bytes for the stream and 3,616 in flight make 20,000, which take 2.5 s.
  c.InFlight = 3616;
  EXPECT_EQ(pinScore(c), 1s + 2500ms);
  // Measured values replace the assumed ones: 500 ms plus 250,000 bytes at 1,000,000 bytes/s is
  // 750 ms.
  c.SRTT = 500ms;
  c.Rate = 1000000;
  c.Streams = 0;
  c.InFlight = 250000;
  EXPECT_EQ(pinScore(c), 750ms);
}

TEST(Upkeep, JitterStaysWithinAFifth) {
  EXPECT_EQ(jitter(rt::Duration(0)), rt::Duration(0));
  // The result is random, so many draws are needed to test both bounds.
  for (int i = 0; i < 1000; i++) {
    auto d = jitter(100ms);
    EXPECT_GE(d, 80ms);
    EXPECT_LE(d, 120ms);
  }
}

TEST(Upkeep, RefusalTexts) {
  struct testCase {
    uint64_t code;
    std::string msg, want;
  };
  std::vector<testCase> cases = {
      {1, "", "the node does not support this version of the app"},
      {3, "ask the owner", "the node does not accept new devices: ask the owner"},
      {4, "", "the node has reached its device limit"},
  };
  for (const auto& tc : cases) {
    handshake::RefusedError r{handshake::RefusalCode{tc.code}, tc.msg};
    EXPECT_EQ(refusalReason(r), tc.want) << tc.code;
    EXPECT_EQ(refusalOf(errs::Make(r)), tc.code);
  }
  // An error that is no refusal gives 0, which is why 0 cannot serve as a refusal code here.
  EXPECT_EQ(refusalOf(errs::New("plain")), 0u);
}

TEST(Probe, Codes) {
  struct testCase {
    uint64_t refusal;
    const char* code;
  };
  // Refusal 5 counts as ok, and 9 gives the same code as an unrelated error.
  for (auto tc : std::vector<testCase>{{1, "version"}, {2, "revoked"}, {3, "locked"}, {4, "deviceLimit"},
                                        {5, "ok"}, {6, "overloaded"}, {9, "failed"}}) {
    EXPECT_EQ(answerCode(errs::Make(handshake::RefusedError{handshake::RefusalCode{tc.refusal}, ""})), tc.code);
  }
  EXPECT_EQ(answerCode({}), "ok");
  // The cause must be found through the wrapping text.
  EXPECT_EQ(answerCode(errs::Wrap(handshake::ErrMessageLen, "reading")), "protocol");
  EXPECT_EQ(answerCode(rt::ErrDeadlineExceeded), "silent");
  EXPECT_EQ(answerCode(netconn::ErrEOF), "closed");
  EXPECT_EQ(answerCode(errs::New("other")), "failed");
  EXPECT_EQ(dialCode(carrier::ErrPin), "pin");
  // When an error holds both causes the deadline wins over the TLS failure, which alone gives
  // "tls".
  EXPECT_EQ(dialCode(errs::Errorf("%w: %w", carrier::ErrTLS, rt::ErrDeadlineExceeded)), "silent");
  EXPECT_EQ(dialCode(carrier::ErrTLS), "tls");
}

TEST(Probe, PortsOfALink) {
  link::Link l;
  // Gives ports 1001 to 1007, odd ones as TCP and even ones as TLS.
  for (uint16_t p = 1; p <= 7; p++) l.Transports.push_back({p % 2 ? link::TCP : link::TLS, uint16_t(1000 + p), 0});
  l.Transports.push_back({link::UDP, 5000, 5999});
  auto ports = probePorts(l);
  // Seven TCP and TLS entries plus three ports drawn from the UDP range.
  ASSERT_EQ(ports.size(), 10u);
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(ports[i].Port, 1001 + i);
    // Entries past the fifth stay in the list, marked as skipped, instead of vanishing.
    EXPECT_EQ(ports[i].Code, i < 5 ? "failed" : "skipped");
  }
  EXPECT_EQ(ports[6].Message, "only the first 5 tcp and tls entries are probed");
  // Strictly rising, so the three UDP ports are sorted and distinct.
  EXPECT_LT(ports[7].Port, ports[8].Port);
  EXPECT_LT(ports[8].Port, ports[9].Port);
  for (size_t i = 7; i < 10; i++) {
    EXPECT_EQ(ports[i].Kind, uint8_t(link::UDP));
    EXPECT_GE(ports[i].Port, 5000);
    EXPECT_LE(ports[i].Port, 5999);
  }
  // With fewer than three ports to choose from, both are given, in ascending order.
  EXPECT_EQ(pickUDPPorts({9, 3}), (std::vector<uint16_t>{3, 9}));
}

TEST(Probe, MessagesAreValidAndShort) {
  // Invalid bytes go; a long text is cut without splitting a character.
  EXPECT_EQ(probeMessage("a\xff" "b\xc3"), "ab");
  std::string longText(255, 'x');
  // The first two-byte character would end at byte 257, one over the limit of 256, so it is
  // dropped whole and 255 bytes remain.
  longText += "\xc3\xa9\xc3\xa9";
  auto m = probeMessage(longText);
  EXPECT_EQ(m.size(), 255u);
  // 254 bytes and a two-byte character make exactly 256, which fits, so only the "zz" is cut.
  std::string exact(254, 'x');
  exact += "\xc3\xa9";
  EXPECT_EQ(probeMessage(exact + "zz"), exact);
}

}  // namespace upkeeptest
}  // namespace vrx::client
