/*
 * Pins down the text that loggers promise their readers: how typed attribute values turn into
 * strings, when the line format quotes a value, and which levels a logger lets through.
 */
#include "engine/internal/logx/logger.h"

#include <gtest/gtest.h>

namespace vrx::logx {
namespace {

using namespace std::chrono_literals;

TEST(Logger, CapturesAttributesAsText) {
  CaptureLogger log;
  const Error err = errs::New("pkg: broken");
  // The value 1500ms has no text of its own, so ValueText prints it as a duration, 1.5s.
  log.Warn("actor failed its watchdog probe", "actor", "engine", "err", err, "after", 1500ms, "n", 3);
  auto recs = log.Find("actor failed its watchdog probe");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].Get("actor"), "engine");
  EXPECT_EQ(recs[0].Get("err"), "pkg: broken");
  EXPECT_EQ(recs[0].Get("after"), "1.5s");
  EXPECT_EQ(recs[0].Get("n"), "3");
  // An absent key reads as empty, just like a key whose value is empty.
  EXPECT_EQ(recs[0].Get("missing"), "");
}

TEST(Logger, FormatQuotesWhereNeeded) {
  std::vector<Attr> attrs = {{"actor", "engine"}, {"err", "a b"}, {"empty", ""}};
  EXPECT_EQ(FormatRecord(Level::Error, "it broke", attrs),
            "level=ERROR msg=\"it broke\" actor=engine err=\"a b\" empty=\"\"");
}

TEST(Logger, StderrRespectsLevel) {
  StderrLogger log(Level::Warn);
  EXPECT_FALSE(log.Enabled(Level::Info));
  EXPECT_TRUE(log.Enabled(Level::Error));
  // The discarding logger refuses even Error, so Emit returns before it builds any attribute.
  EXPECT_FALSE(Discard().Enabled(Level::Error));
}

}  // namespace
}  // namespace vrx::logx
