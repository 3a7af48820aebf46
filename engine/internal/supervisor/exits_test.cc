#include "engine/internal/supervisor/exits.h"

#include <gtest/gtest.h>

#include "engine/internal/supervisor/status.h"

namespace vrx::supervisor {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

TEST(Exits, Classify) {
  struct row {
    uint32_t code;
    bool known, stopped, hung;
    exitClass want;
  };
  const row rows[] = {
      {3, true, false, false, exitClass::hang},  // the engine's own hang status, beats or not
      {2, true, false, false, exitClass::crash},
      {0xC0000005, true, false, false, exitClass::crash},
      {0xC0000000 | 11, true, false, false, exitClass::crash},  // SIGSEGV
      {0xBFFFFFFF, true, false, false, exitClass::killed},
      {0, true, false, false, exitClass::killed},
      {1, true, false, false, exitClass::killed},
      {128 + 15, true, false, false, exitClass::killed},
      {0, false, false, false, exitClass::killed},
      {0, false, false, true, exitClass::hang},
      {2, true, true, false, exitClass::requested},  // a stop that ended in a kill or a crash
      {1, true, true, true, exitClass::requested},
      {0, false, true, false, exitClass::requested},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify(r.code, r.known, r.stopped, r.hung), r.want)
        << r.code << " known=" << r.known << " stopped=" << r.stopped << " hung=" << r.hung;
  }
}

TEST(Exits, Describe) {
  struct row {
    exitClass c;
    uint32_t code;
    bool known, hung;
    Duration uptime;
    const char* want;
  };
  const row rows[] = {
      {exitClass::crash, 0xC0000005, true, false, 2400ms, "crash (exit 0xC0000005) after 2.4s"},
      {exitClass::crash, 0xC000000B, true, false, 2449ms, "crash (exit 0xC000000B) after 2.4s"},
      {exitClass::killed, 143, true, false, 90250ms, "killed (exit 143) after 1m30.3s"},
      {exitClass::killed, 0, false, false, 300ms, "killed (exit code unknown) after 300ms"},
      {exitClass::hang, 1, true, true, 30s, "hang (no heartbeat) after 30s"},
      {exitClass::hang, 3, true, false, 49ms, "hang (exit 3) after 0s"},
      {exitClass::killed, 0, true, false, 3h + 50ms, "killed (exit 0) after 3h0m0.1s"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(r.c, r.code, r.known, r.hung, r.uptime), r.want);
}

TEST(Exits, ClipKeepsWholeCharacters) {
  EXPECT_EQ(clip(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(clip(std::string(256, 'a')), std::string(256, 'a'));
  // "é" is two bytes: one at 255 would be cut after its first byte.
  std::string s = std::string(255, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(clip(s), std::string(255, 'a'));
  // "€" is three bytes starting at 254: its last byte would fall at 256.
  s = std::string(254, 'a') + "\xE2\x82\xAC" + "z";
  EXPECT_EQ(clip(s), std::string(254, 'a'));
}

TEST(Exits, EngineArgsPerLevel) {
  EXPECT_EQ(engineArgs("/d", 0, "ignored"), (std::vector<std::string>{"run", "--supervised", "--data", "/d"}));
  EXPECT_EQ(engineArgs("/d", 1, "why"),
            (std::vector<std::string>{"run", "--supervised", "--data", "/d", "--safe", "--safe-reason", "why"}));
  EXPECT_EQ(engineArgs("/d", 2, "why"), (std::vector<std::string>{"run", "--supervised", "--data", "/d",
                                                                   "--safe=defaults", "--safe-reason", "why"}));
}

TEST(Exits, RestartDelays) {
  restartDelay d(standardTiming);
  const Duration want[] = {200ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (Duration w : want) {
    d.ran(59s);  // short of stable: the sequence goes on
    EXPECT_EQ(d.next(), w);
  }
  d.ran(60s);
  EXPECT_EQ(d.next(), 200ms);
  EXPECT_EQ(d.next(), 1s);

  timing odd = standardTiming;  // a step above the cap never overflows
  odd.stepDelay = Duration(int64_t{1} << 62);
  restartDelay big(odd);
  big.next();
  EXPECT_EQ(big.next(), 30s);
}

// Every transition of the ladder, in one history.
TEST(Ladder, Transitions) {
  ladder l(standardTiming.cooldowns);
  Duration now = 1000s;
  auto fail = [&](const std::string& d) { return l.exit(now, d); };

  // Level 0: two exits change nothing, the third raises the level.
  EXPECT_FALSE(fail("crash (exit 2) after 1s"));
  EXPECT_FALSE(fail("killed (exit 0) after 2s"));
  EXPECT_TRUE(fail("hang (no heartbeat) after 30s"));
  EXPECT_EQ(l.level(), 1);
  EXPECT_EQ(l.tryAt(), now + minutes(5));
  EXPECT_EQ(l.reason(),
            "3 exits in a row without a stable run: crash (exit 2) after 1s; killed (exit 0) after 2s; "
            "hang (no heartbeat) after 30s");
  EXPECT_FALSE(l.due(now + minutes(5) - 1ns));
  EXPECT_TRUE(l.retry());

  // Level 1: a stable run empties the row, and its exit is the first entry.
  fail("a");
  EXPECT_FALSE(l.stable());
  EXPECT_TRUE(l.exits().empty());
  EXPECT_FALSE(fail("b"));
  EXPECT_FALSE(fail("c"));
  now += 10s;
  EXPECT_TRUE(fail("d"));  // the third in a row after the stable run: level 2, tryAt unchanged
  EXPECT_EQ(l.level(), 2);
  EXPECT_EQ(l.tryAt(), 1000s + minutes(5));
  EXPECT_EQ(l.reason(), "3 exits in a row without a stable run: b; c; d");

  // Level 2: further exits change nothing; the row keeps the latest three.
  for (auto d : {"e", "f", "g", "h"}) EXPECT_FALSE(fail(d));
  EXPECT_EQ(l.exits(), (std::vector<std::string>{"f", "g", "h"}));

  // The try fails: back to level 2, waits of 15 and then 60 minutes.
  const Duration waits[] = {minutes(15), minutes(60), minutes(60)};
  for (Duration w : waits) {
    now = l.tryAt();
    ASSERT_TRUE(l.due(now));
    l.attempt();
    EXPECT_EQ(l.level(), 0);
    EXPECT_EQ(l.from(), 2);
    EXPECT_FALSE(l.retry());
    EXPECT_TRUE(l.exits().empty());
    now += 20s;
    EXPECT_TRUE(fail("crash (exit 2) after 20s"));
    EXPECT_EQ(l.level(), 2);
    EXPECT_EQ(l.from(), 0);
    EXPECT_EQ(l.tryAt(), now + w);
    EXPECT_EQ(l.reason(), "the normal configuration failed again: crash (exit 2) after 20s");
  }

  // A try that runs stable resets the ladder; its exit starts a new row.
  l.attempt();
  EXPECT_TRUE(l.stable());
  EXPECT_EQ(l.reason(), "");
  EXPECT_FALSE(fail("x"));
  EXPECT_EQ(l.level(), 0);
  EXPECT_FALSE(fail("y"));
  now = 50000s;
  EXPECT_TRUE(fail("z"));  // the next raise waits 5 minutes again
  EXPECT_EQ(l.level(), 1);
  EXPECT_EQ(l.step(), 0);
  EXPECT_EQ(l.tryAt(), now + minutes(5));
  EXPECT_EQ(l.reason(), "3 exits in a row without a stable run: x; y; z");
}

TEST(Ladder, ReasonFromLongDescriptionsIsClipped) {
  ladder l(standardTiming.cooldowns);
  std::string d = std::string(100, 'a') + "\xE2\x82\xAC";  // ends in a 3-byte character
  l.exit(0s, d);
  l.exit(0s, d);
  l.exit(0s, d);
  EXPECT_LE(l.reason().size(), maxReasonBytes);
  EXPECT_EQ(l.reason(), clip(l.reason()));
  EXPECT_NE(static_cast<unsigned char>(l.reason().back()) & 0xC0, 0xC0);  // no lead byte left dangling
}

TEST(Status, ParseLines) {
  struct row {
    const char* line;
    status want;
  };
  const row rows[] = {
      {"hb 12\n", status::beat},    {"hb 0\n", status::beat},      {"hb 7", status::beat},
      {"retry\n", status::retry},   {"retry", status::retry},      {"retry\r\n", status::unknown},
      {"hb\n", status::unknown},    {"hb \n", status::unknown},    {"hb x1\n", status::unknown},
      {"hb 1 \n", status::unknown}, {"HB 1\n", status::unknown},   {"\n", status::unknown},
      {"hb 1\n\n", status::unknown}, {"stop\n", status::unknown},  {"hb -1\n", status::unknown},
  };
  for (const auto& r : rows) EXPECT_EQ(parseStatus(r.line), r.want) << r.line;
}

struct recordingSink : statusLines::sink {
  std::string got;
  void beat() override { got += "B"; }
  void retry() override { got += "R"; }
  void ignored(size_t n) override { got += "I" + std::to_string(n); }
};

TEST(Status, SplitsLinesAndSkipsLongOnes) {
  const std::string fits = "hb " + std::string(61, '9');  // 64 bytes
  const std::string stream = "hb 1\nretry\n" + fits + "\n" + fits + "9\nhb 2\nhb 1 \n\nhb 3";
  const char* want = "BRBI66BI6I1";  // the last line has no newline and is never seen
  // Whole, byte by byte, and in uneven pieces: the same lines.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    recordingSink s;
    statusLines lines(s);
    for (size_t i = 0; i < stream.size(); i += piece) lines.feed(std::string_view(stream).substr(i, piece));
    EXPECT_EQ(s.got, want) << "pieces of " << piece;
  }
  recordingSink s;  // a line far longer than the buffer counts all its bytes
  statusLines lines(s);
  lines.feed(std::string(10000, 'x') + "\nretry\n");
  EXPECT_EQ(s.got, "I10001R");
}

}  // namespace
}  // namespace vrx::supervisor
