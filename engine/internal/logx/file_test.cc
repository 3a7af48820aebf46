/*
 * Exercises the logging code from its text format up to whole loggers working in real temporary
 * folders. The record and limiter tests call it with times chosen by hand, and the writer tests
 * drive rotation directly, then read the files back. Logger tests either start a writerLoop thread
 * or leave the queue unserved on purpose; they poll for output with eventually and step a fake
 * clock to bring on reports and retries. One scenario spans two processes: a child kills itself in
 * mid-rotation and its parent restarts on the files left behind.
 */
#include "engine/internal/logx/file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"

namespace vrx::logx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder for one test, removed with its contents at the end of the scope. Declare it
// before the logger or writer that uses it, so that it outlives them.
struct logDir {
  logDir() {
    char tmpl[] = "/tmp/vrx-logx-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~logDir() { fs::remove_all(path); }
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
  std::string read(std::string_view name) const {
    // A file that cannot be opened reads as empty text, just like an empty file, so eventually can
    // poll for a name that does not exist yet.
    std::ifstream in(file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // write returns.
  void write(std::string_view name, std::string_view text) const { std::ofstream(file(name)) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting allows comparison with a fixed list, in which
    // engine.log.1 comes before engine.log.rotating.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The values pass through FormatRecord, so the expected texts hold no time and no newline. A
// backslash alone does not call for quotes, but inside quotes it would be doubled.
TEST(Record, ValuesAreBareUnlessAmbiguous) {
  struct {
    std::string value, want;
  } cases[] = {
      {"engine", "engine"},
      {"1m30.5s", "1m30.5s"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not UTF-8
      {"привет", "привет"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    const Attr a[] = {{"k", c.value}};
    EXPECT_EQ(FormatRecord(Level::Info, "m", a), "level=INFO msg=m k=" + c.want) << c.value;
  }
  EXPECT_EQ(FormatRecord(Level::Warn, "engine exited", {}), "level=WARN msg=\"engine exited\"");
}

TEST(Record, LineCarriesLocalTimeWithMillisecondsAndZone) {
  const char* old = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // The three times lie in different seconds on purpose: AppendTime keeps the formatted second and
  // zone per thread, so a repeated second would show the previous case's zone. POSIX writes
  // offsets with the sign reversed, hence -1:30 for +01:30, which also carries the second case
  // into February.
  struct {
    const char* tz;
    int64_t ms;
    std::string want;
  } cases[] = {
      {"UTC0", 1738367999042, "2025-01-31T23:59:59.042Z"},
      {"<+0130>-1:30", 1738367998007, "2025-02-01T01:29:58.007+01:30"},
      {"<-05>5", 1738367997999, "2025-01-31T18:59:57.999-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
    tzset();
    std::string line;
    const Attr a[] = {{"took", "1.5s"}};
    AppendRecord(line, std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms)), Level::Error,
                 "dial failed", a);
    EXPECT_EQ(line, "time=" + c.want + " level=ERROR msg=\"dial failed\" took=1.5s\n") << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Limiter, BurstThenRateThenRefill) {
  limiter l;
  rt::TimePoint t0(1h);
  int allowed = 0;
  // Each true adds 1. The fresh bucket pays for the first 50 calls and the last 10 are refused,
  // which is the count the report below must give.
  for (int i = 0; i < 60; i++) allowed += l.allow("flood", t0);
  EXPECT_EQ(allowed, 50);
  EXPECT_TRUE(l.allow("other", t0)) << "one text's flood leaves the others alone";
  auto s = l.report(t0);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].message, "flood");
  EXPECT_EQ(s.messages[0].suppressed, 10u);
  EXPECT_TRUE(l.report(t0).messages.empty()) << "counts are reset by a report";

  // 10 per second refill: 0.5 s gives five.
  allowed = 0;
  for (int i = 0; i < 10; i++) allowed += l.allow("flood", t0 + 500ms);
  EXPECT_EQ(allowed, 5);
  // A clock that goes back refills nothing; 5 s of silence refills all 50.
  EXPECT_FALSE(l.allow("flood", t0));
  // The backward call set the bucket's last time to t0, so 5.5 s have passed here: 55 tokens,
  // capped at 50.
  allowed = 0;
  for (int i = 0; i < 60; i++) allowed += l.allow("flood", t0 + 5s + 500ms);
  EXPECT_EQ(allowed, 50);
}

TEST(Limiter, TextsBeyondTheTableShareOneBucket) {
  limiter l;
  rt::TimePoint t0(1h);
  // Fills the table to its 1024 entries and leaves each bucket at 49 tokens. Ten seconds later all
  // are full again, which is what lets the report below forget them.
  for (size_t i = 0; i < limitKeys; i++) ASSERT_TRUE(l.allow("msg " + std::to_string(i), t0));
  int allowed = 0;
  // Sixty different texts draw on the one shared bucket: 50 use up its burst and 10 are refused,
  // counted together without their names.
  for (int i = 0; i < 60; i++) allowed += l.allow("late " + std::to_string(i), t0);
  EXPECT_EQ(allowed, 50) << "the 1025th text on takes from the shared bucket";
  EXPECT_TRUE(l.allow("msg 7", t0)) << "texts in the table keep their own bucket";
  auto s = l.report(t0 + 10s);
  EXPECT_EQ(s.others, 10u);
  EXPECT_TRUE(s.messages.empty());
  EXPECT_EQ(l.keys(), 0u) << "texts whose bucket refilled are forgotten";
  EXPECT_TRUE(l.allow("late 59", t0 + 10s)) << "a forgotten slot goes to the next text";
  EXPECT_EQ(l.keys(), 1u);
}

// Runs a logger's writer loop on a thread of its own.
struct writerLoop {
  explicit writerLoop(FileLogger& l) : guard(io.get_executor()) {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    done = asio::co_spawn(io, l.Run(c), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  // The order matters: cancel, wait until Run has returned, then release the guard so that io.run
  // can end, and join last. Declare a writerLoop after its logger, since the logger must not be
  // destroyed while Run is active.
  ~writerLoop() {
    stop();
    done.wait();
    guard.reset();
    thread.join();
  }
  // Declared before guard, whose initializer already takes the executor of io.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  rt::CancelFunc stop;
  std::future<void> done;
  std::thread thread;
};

// Waits (briefly, in real time) until the file holds want.
bool eventually(const logDir& d, std::string_view name, std::string_view want) {
  // Gives up after about 5 s. It looks for a substring, so callers that need the whole record end
  // want with its newline.
  for (int i = 0; i < 500; i++) {
    if (d.read(name).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(FileLogger, OptionsAreChecked) {
  logDir d;
  for (auto [dir, name] : {std::pair{std::string(), std::string("engine")}, {d.path, ""}, {d.path, "a/b"},
                           {d.path, "a\\b"}}) {
    auto l = FileLogger::New({.Dir = dir, .Name = name});
    ASSERT_FALSE(l);
    EXPECT_TRUE(errs::Is(l.error(), ErrOptions)) << l.error().Message();
  }
  // A plain file in the path makes creating the folder fail for any user, root included, which
  // permission bits would not.
  d.write("plain", "x");
  auto l = FileLogger::New({.Dir = d.file("plain") + "/logs", .Name = "engine"});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("logx: create ")) << l.error().Message();

  // A directory standing where the log file belongs lets the folder step succeed and the open
  // fail.
  fs::create_directories(d.file("dir/engine.log"));
  l = FileLogger::New({.Dir = d.file("dir"), .Name = "engine"});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("logx: open ")) << l.error().Message();

  auto ok = FileLogger::New({.Dir = d.file("a/b/logs"), .Name = "engine"});
  ASSERT_TRUE(ok) << ok.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(d.file("a/b/logs/engine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The intermediate folder is checked, not just the last one: created parents must be private
  // too.
  ASSERT_EQ(::stat(d.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE((*ok)->Shutdown(std::chrono::steady_clock::now() + 1s));
}

TEST(FileLogger, WritesRecordsAndReportsRateLimitedMessages) {
  logDir d;
  rt::FakeClock clock;
  auto level = std::make_shared<LevelVar>(Level::Info);
  std::string console;
  // The console callback runs on the writer's thread while the loop is active, so the string needs
  // a lock.
  std::mutex consoleMu;
  auto l = FileLogger::New({.Dir = d.path, .Name = "engine", .Level = level, .Console = [&](std::string_view r) {
                              std::lock_guard lock(consoleMu);
                              console += r;
                            }, .Clock = &clock});
  ASSERT_TRUE(l) << l.error().Message();
  FileLogger& log = **l;
  {
    writerLoop run(log);
    ASSERT_TRUE(clock.AwaitPending(1));
    log.Debug("not at this level");
    // The fake clock stands still, so nothing refills: 50 of the 60 pass and 10 are refused. The
    // derived logger's attempt below makes it the 11 that the report shows.
    for (int i = 0; i < 60; i++) log.Warn("flow refused", "n", i);
    log.Info("engine exited", "err", errs::New("boom"));
    ASSERT_TRUE(eventually(d, "engine.log", "msg=\"engine exited\" err=boom\n"));
    // A derived logger shares the rate limit: "flow refused" has no token left.
    WithAttrs nodeLog(log, {{"node", "n1"}});
    nodeLog.Warn("flow refused", "n", 60);
    nodeLog.Info("node up", "carriers", 2);
    ASSERT_TRUE(eventually(d, "engine.log", "msg=\"node up\" node=n1 carriers=2\n"));
    level->Set(Level::Debug);
    log.Debug("now at this level");
    ASSERT_TRUE(eventually(d, "engine.log", "now at this level"));
    clock.Advance(reportEvery);
    ASSERT_TRUE(eventually(d, "engine.log", "level=WARN msg=\"log message rate-limited\" message=\"flow refused\" suppressed=11\n"));
  }
  std::string text = d.read("engine.log");
  EXPECT_EQ(countOf(text, "msg=\"flow refused\""), 50u);
  EXPECT_EQ(countOf(text, "not at this level"), 0u);
  EXPECT_EQ(countOf(text, "log records dropped"), 0u) << "nothing was dropped";
  // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("time=", 0), 0u);
  EXPECT_FALSE(log.Shutdown(std::chrono::steady_clock::now() + 1s));
  // Taken after Shutdown, which may itself write records and so call the console; holding the
  // mutex across that call would deadlock.
  std::lock_guard lock(consoleMu);
  EXPECT_EQ(console, text) << "the console gets a copy of every record written";
}

TEST(FileLogger, QueueBoundsDropAndTheTotalIsReported) {
  // A wantQueued of -1 means the exact number depends on the length of the formatted line, so
  // bounds are checked instead.
  struct {
    size_t valueBytes;
    int records;
    int wantQueued;
  } cases[] = {
      {1, int(queueRecords) + 100, int(queueRecords)},
      // Records of about 10 KiB fill the 4 MiB before the 4096 slots.
      {10000, 500, -1},
  };
  for (const auto& c : cases) {
    logDir d;
    rt::FakeClock clock;
    auto l = FileLogger::New({.Dir = d.path, .Name = "engine", .Clock = &clock});
    ASSERT_TRUE(l);
    FileLogger& log = **l;
    std::string value(c.valueBytes, 'v');
    // Distinct texts, each within its burst; the writer does not run yet.
    for (int i = 0; i < c.records; i++) log.Info("record " + std::to_string(i % 1000), "v", value);
    uint64_t dropped = log.Dropped();
    if (c.wantQueued >= 0) {
      // 4196 records meet 4096 slots, so 100 are dropped; at a few dozen bytes each they stay far
      // below the byte bound.
      EXPECT_EQ(dropped, uint64_t(c.records - c.wantQueued));
    } else {
      size_t lineBytes = d.read("engine.log").size();  // nothing written yet
      EXPECT_EQ(lineBytes, 0u);
      EXPECT_GT(dropped, 0u);
      EXPECT_LT(dropped, uint64_t(c.records));
      // Counts the values alone, a lower bound for the queued bytes: 4194304 / 10000 allows at
      // most 419 records, so at least 81 of the 500 are dropped.
      EXPECT_LE((c.records - dropped) * c.valueBytes, queueBytes);
    }
    {
      writerLoop run(log);
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.Advance(reportEvery);
      ASSERT_TRUE(eventually(d, "engine.log", "msg=\"log records dropped\" dropped=" + std::to_string(dropped) + "\n"));
      // Nothing new dropped: the next report says nothing of drops.
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.Advance(reportEvery);
      ASSERT_TRUE(clock.AwaitPending(1));
    }
    std::string text = d.read("engine.log");
    EXPECT_EQ(countOf(text, "log records dropped"), 1u);
    // About 4 MiB of records stay under the default file limit of 10 MiB, so nothing has rotated
    // and this one file holds them all.
    EXPECT_EQ(countOf(text, "msg=\"record "), c.records - dropped);
    EXPECT_FALSE(log.Shutdown(std::chrono::steady_clock::now() + 1s));
  }
}

TEST(FileLogger, ShutdownFlushesWithinItsDeadlineAndDropsLaterRecords) {
  logDir d;
  auto l = FileLogger::New({.Dir = d.path, .Name = "engine"});
  ASSERT_TRUE(l);
  FileLogger& log = **l;
  // No writer loop runs in this test, so whatever reaches the file was written by Shutdown itself.
  for (int i = 0; i < 3; i++) log.Info("queued", "i", i);
  EXPECT_FALSE(log.Shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(countOf(d.read("engine.log"), "msg=queued"), 3u) << "shutdown writes what waits";
  log.Info("too late");
  EXPECT_EQ(log.Dropped(), 1u);
  EXPECT_FALSE(log.Shutdown(std::chrono::steady_clock::now() + 1s)) << "a second shutdown does nothing";
  EXPECT_EQ(d.read("engine.log").find("too late"), std::string::npos);

  logDir d2;
  auto l2 = FileLogger::New({.Dir = d2.path, .Name = "engine"});
  ASSERT_TRUE(l2);
  for (int i = 0; i < 3; i++) (*l2)->Info("queued", "i", i);
  // Past its deadline, Shutdown reports ErrStuck and the three waiting records count as dropped,
  // so Dropped still accounts for them.
  Error err = (*l2)->Shutdown(std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(errs::Is(err, ErrStuck)) << err.Message();
  EXPECT_EQ((*l2)->Dropped(), 3u);
  EXPECT_EQ(d2.read("engine.log"), "") << "a deadline already past writes nothing";
}

// A bare writer on the folder, without queue, limiter or thread, so a write has reached its result
// when the call returns.
struct fileCase {
  writer w;
  explicit fileCase(const logDir& d, int64_t maxBytes, int keep, rt::Clock& clock = rt::RealClock())
      : w(d.path, "engine", maxBytes, keep, nullptr, clock) {}
};

TEST(Writer, KeepsAtMostKeepFiles) {
  logDir d;
  fileCase f(d, 110, 5);
  // start returns an error, which is false when there is none, while write returns true on
  // success; hence the opposite assertions.
  ASSERT_FALSE(f.w.start());
  // A record takes 50 or 51 bytes, so two fit into 110 and a third starts a new file. Forty
  // records make 20 files, of which the last five remain, beginning with records 38, 36, 34, 32
  // and 30.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(f.w.write("record " + std::to_string(i) + " " + std::string(40, 'x') + "\n"));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"engine.log", "engine.log.1", "engine.log.2", "engine.log.3",
                                                 "engine.log.4"}));
  // Two records a file: the newest in the current file, the oldest kept in .4.
  EXPECT_EQ(d.read("engine.log").rfind("record 38 ", 0), 0u);
  EXPECT_EQ(d.read("engine.log.1").rfind("record 36 ", 0), 0u);
  EXPECT_EQ(d.read("engine.log.4").rfind("record 30 ", 0), 0u);
}

TEST(Writer, RotationFillsTheFirstGapAndFinishesAnInterruptedOne) {
  logDir d;
  d.write("engine.log", "current\n");
  d.write("engine.log.1", "one\n");
  d.write("engine.log.3", "three\n");
  d.write("engine.log.4", "four\n");
  // A file under the transit name stands for a rotation that stopped after its first rename.
  d.write("engine.log.rotating", "transit\n");
  fileCase f(d, 5, 5);
  // The current file is over the limit at start: rotated before any record.
  ASSERT_FALSE(f.w.start());
  // The leftover transit file went in first (to .1, pushing one to .2, the
  // gap), then the current file (to .1, pushing transit to .2 and one to
  // .3; the full series drops four).
  EXPECT_EQ(d.read("engine.log"), "");
  EXPECT_EQ(d.read("engine.log.1"), "current\n");
  EXPECT_EQ(d.read("engine.log.2"), "transit\n");
  EXPECT_EQ(d.read("engine.log.3"), "one\n");
  EXPECT_EQ(d.read("engine.log.4"), "three\n");
  EXPECT_FALSE(fs::exists(d.file("engine.log.rotating")));

  // A record longer than the limit goes whole into an empty file.
  std::string big(50, 'b');
  // These 4 bytes fit the limit of 5. The 50 that follow do not, so the file is rotated first and
  // the long record is then written unsplit.
  ASSERT_TRUE(f.w.write("abc\n"));
  ASSERT_TRUE(f.w.write(big));
  EXPECT_EQ(d.read("engine.log"), big);
  EXPECT_EQ(d.read("engine.log.1"), "abc\n");
}

TEST(Writer, KeepOneDropsTheOldContent) {
  logDir d;
  fileCase f(d, 10, 1);
  ASSERT_FALSE(f.w.start());
  // Each record has 9 bytes, so the second would pass the limit of 10. With one file to keep,
  // rotation leaves no numbered copy.
  ASSERT_TRUE(f.w.write("first...\n"));
  ASSERT_TRUE(f.w.write("second..\n"));
  EXPECT_EQ(d.names(), std::vector<std::string>{"engine.log"});
  EXPECT_EQ(d.read("engine.log"), "second..\n");
}

// Sets the file size limit of this process for a while; writes past it
// fail with EFBIG instead of ending the process.
struct fileSizeLimit {
  explicit fileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    // Lowers the soft limit alone: an unprivileged process may raise it again up to the hard
    // limit, which lift depends on.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // May run twice, by hand and from the destructor; the second call sets the same saved limit
  // again. The limit covers the whole process, so keep its scope short.
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved); }
  ~fileSizeLimit() {
    lift();
    ::signal(SIGXFSZ, oldHandler);
  }
  rlimit saved{};
  sighandler_t oldHandler;
};

TEST(FileLogger, WriteFailuresBackOffAreCountedAndRecover) {
  logDir d;
  rt::FakeClock clock;
  auto l = FileLogger::New({.Dir = d.path, .Name = "engine", .Clock = &clock});
  ASSERT_TRUE(l);
  FileLogger& log = **l;
  // Declared after the logger, so the loop has stopped before the logger is destroyed, also when
  // an assertion leaves the test early.
  writerLoop run(log);
  ASSERT_TRUE(clock.AwaitPending(1));
  std::string filler(60, 'f');
  {
    // A filler record takes 119 bytes with the zone Z and 124 with a numeric one. Two make at most
    // 248, just inside 250, so the third is cut short whatever the local zone.
    fileSizeLimit limit(250);
    for (int i = 0; i < 10; i++) log.Info("filler", "i", i, "f", filler);
    // Two records fit; the third fails part-way and the rest meet the back-off.
    for (int i = 0; i < 500 && log.Dropped() < 8; i++) std::this_thread::sleep_for(10ms);
    // The third record and the seven after it: the failed write and the records met by the
    // back-off count alike.
    EXPECT_EQ(log.Dropped(), 8u);
    std::string text = d.read("engine.log");
    EXPECT_EQ(countOf(text, "\n"), 2u);
    EXPECT_EQ(text.back(), '\n') << "a record cut short is taken back whole";
    limit.lift();
    // Within the second after the failure nothing is tried.
    log.Info("held back");
    for (int i = 0; i < 500 && log.Dropped() < 9; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.Dropped(), 9u);
  }
  clock.Advance(reopenEvery);
  log.Info("recovered");
  ASSERT_TRUE(eventually(d, "engine.log", "msg=recovered\n"));
  ASSERT_TRUE(clock.AwaitPending(1));
  // Together with the earlier step this makes one full report interval, so the report comes due
  // with all nine losses.
  clock.Advance(reportEvery - reopenEvery);
  ASSERT_TRUE(eventually(d, "engine.log", "msg=\"log records dropped\" dropped=9\n"));
  EXPECT_EQ(d.read("engine.log").find("held back"), std::string::npos);
}

// A logging child stopped dead between the two renames of a rotation.
TEST(LogChild, DiesBetweenRenames) {
  const char* dir = getenv("VRX_LOGX_CHILD_DIR");
  // An ordinary run of the test program has no such variable and skips this test, so the kill
  // below cannot hit it.
  if (!dir) GTEST_SKIP() << "runs only as the child of RotationKilledBetweenRenames";
  // SIGKILL cannot be caught: no destructor or clean-up runs, and the folder stays exactly as the
  // first rename left it.
  afterTransitRename = [] { ::kill(::getpid(), SIGKILL); };
  writer w(dir, "engine", 100, 5, nullptr, rt::RealClock());
  ASSERT_FALSE(w.start());
  // Has no end of its own. Records of 49 bytes reach 98 after two, so the third starts the
  // rotation in which the process dies.
  for (int i = 0;; i++) w.write("before the kill " + std::to_string(i) + " " + std::string(30, 'k') + "\n");
}

TEST(Writer, RotationKilledBetweenRenamesIsFinishedOnRestart) {
  logDir d;
  d.write("engine.log.1", "older\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Runs this same program again, limited to the child test and told its folder through the
  // environment.
  pid_t pid = rt::testing::Spawn("/proc/self/exe", {"--gtest_filter=LogChild.DiesBetweenRenames"}, out[1], out[1], {},
                                 {"VRX_LOGX_CHILD_DIR=" + d.path}, {out[0]});
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  int status = 0;
  // The read end stays open until the child has ended; closed earlier, the child's output could
  // raise SIGPIPE and hide the expected SIGKILL.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The old current file is held under its transit name, nothing else moved.
  EXPECT_EQ(d.names(), (std::vector<std::string>{"engine.log.1", "engine.log.rotating"}));
  std::string transit = d.read("engine.log.rotating");
  EXPECT_EQ(transit.rfind("before the kill 0 ", 0), 0u);

  fileCase f(d, 100, 5);
  ASSERT_FALSE(f.w.start());
  // The start has moved the transit file to .1 and older to .2. This record takes 75 bytes and the
  // next 76, more than 100 together, so one more rotation shifts both up by one.
  ASSERT_TRUE(f.w.write("after restart " + std::string(60, 'r') + "\n"));
  ASSERT_TRUE(f.w.write("after rotation " + std::string(60, 'r') + "\n"));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"engine.log", "engine.log.1", "engine.log.2", "engine.log.3"}));
  EXPECT_EQ(d.read("engine.log").rfind("after rotation ", 0), 0u);
  EXPECT_EQ(d.read("engine.log.1").rfind("after restart ", 0), 0u);
  EXPECT_EQ(d.read("engine.log.2"), transit) << "nothing written before the kill is lost";
  EXPECT_EQ(d.read("engine.log.3"), "older\n");
}

}  // namespace
}  // namespace vrx::logx
