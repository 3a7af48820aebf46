/*
 * Checks attribution in three layers. The first tests feed hand-made bytes and text to the table,
 * sock_diag and /proc parsers and exercise the cache. ResolverTest then runs a Resolver over
 * fakeSource, whose rows, processes, clock and hangs a test sets, to pin down matching, batching,
 * deadlines and shutdown. SystemTables repeats the main cases on real sockets and processes inside
 * a network namespace of its own, and is skipped where none can be made. In both fixtures lookups
 * are waited for on a thread pool, and the Resolver is closed before that pool is joined.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/internal/logx/logger.h"
#include "engine/internal/procinfo/procinfo.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/testing.h"

namespace vrx::procinfo {
namespace {

// The parse result is dereferenced unchecked, so ip must be a valid literal.
flow::AddrPort AP(const char* ip, uint16_t port) { return {*wire::IP::Parse(ip), port}; }

// Table layouts

TEST(Table, RowsReadBackInEveryLayout) {
  struct tc {
    kind k;
    row in;
    row out;  // as read back
  } cases[] = {
      {kind::tcp4, {AP("10.0.0.1", 40000), AP("192.0.2.9", 443), 77}, {AP("10.0.0.1", 40000), AP("192.0.2.9", 443), 77}},
      {kind::tcp6, {AP("2001:db8::1", 1), AP("2001:db8::2", 65535), 1u << 31},
       {AP("2001:db8::1", 1), AP("2001:db8::2", 65535), 1u << 31}},
      // A dual-stack socket's mapped ends compare as IPv4.
      {kind::tcp6, {AP("::ffff:127.0.0.1", 8080), AP("::ffff:127.0.0.1", 5000), 9},
       {AP("127.0.0.1", 8080), AP("127.0.0.1", 5000), 9}},
      {kind::udp4, {AP("0.0.0.0", 5353), {}, 3}, {AP("0.0.0.0", 5353), {}, 3}},
      {kind::udp6, {AP("fe80::1", 53), {}, 4}, {AP("fe80::1", 53), {}, 4}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(String(c.k));
    auto b = emptyTable();
    appendRow(b, c.k, c.in);
    // The same row goes in twice so that reading index 1 also proves the row size used as the step
    // between rows.
    appendRow(b, c.k, c.in);
    // Four bytes of row count come before the rows.
    ASSERT_EQ(b.size(), 4 + 2 * rowSize(c.k));
    auto t = parseTable(c.k, b);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->Size(), 2u);
    row r = t->At(1);
    EXPECT_EQ(r.local, c.out.local);
    EXPECT_EQ(r.remote, c.out.remote);
    EXPECT_EQ(r.pid, c.out.pid);
  }
}

TEST(Table, RefusesMalformedTables) {
  // The count says 3 but there is room for two rows of 24 bytes, 52 bytes in all.
  std::vector<uint8_t> tooMany = {3, 0, 0, 0};
  tooMany.resize(4 + 2 * 24);
  // The largest 32-bit count over a single byte of rows: a size check that multiplied in 32 bits
  // could wrap round and accept it.
  std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0};
  struct tc {
    kind k;
    std::vector<uint8_t> b;
    std::string text;
  } cases[] = {
      {kind(4), emptyTable(), "procinfo: malformed connection table: table kind 4"},
      {kind::udp4, {1, 0, 0}, "procinfo: malformed connection table: 3 bytes"},
      {kind::tcp4, tooMany, "procinfo: malformed connection table: 3 tcp4 rows in 52 bytes"},
      {kind::udp6, huge, "procinfo: malformed connection table: 4294967295 udp6 rows in 5 bytes"},
  };
  for (auto& c : cases) {
    auto t = parseTable(c.k, c.b);
    ASSERT_FALSE(t) << c.text;
    EXPECT_TRUE(errs::Is(t.error(), ErrMalformedTable));
    EXPECT_EQ(t.error().Message(), c.text);
  }
}

// A sock_diag answer as the kernel lays it out.
std::vector<uint8_t> diagMessage(uint16_t type, std::vector<uint8_t> body) {
  std::vector<uint8_t> m(16);
  // The length covers header and body but not the padding added below: a body of 5 bytes gives 21,
  // in a message of 24.
  uint32_t len = uint32_t(16 + body.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  m.insert(m.end(), body.begin(), body.end());
  m.resize((m.size() + 3) & ~size_t(3));
  return m;
}

TEST(Diag, DecodesSocketsAndTheEndOfTheDump) {
  std::vector<uint8_t> rec(72);
  // The offsets are those of the kernel's record: family at 0, the two ports in network order from
  // 4, the addresses at 8 and 24, the inode in the last four of the 72 bytes.
  rec[0] = AF_INET6;
  rec[4] = 0x1f, rec[5] = 0x90;  // 8080
  rec[6] = 0x13, rec[7] = 0x88;  // 5000
  auto mapped = wire::IP::Parse("::ffff:10.0.0.7")->As16();
  std::memcpy(rec.data() + 8, mapped.data(), 16);
  auto v6 = wire::IP::Parse("2001:db8::9")->As16();
  std::memcpy(rec.data() + 24, v6.data(), 16);
  uint32_t inode = 123456;
  std::memcpy(rec.data() + 68, &inode, 4);
  auto b = diagMessage(20, rec);
  auto done = diagMessage(3, {0, 0, 0, 0});
  b.insert(b.end(), done.begin(), done.end());

  std::vector<diagSocket> got;
  auto r = decodeDiag(b, [&](const diagSocket& s) { got.push_back(s); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->done);
  ASSERT_EQ(got.size(), 1u);
  // The mapped local address comes back as IPv4, the form in which lookups ask for it, while the
  // real IPv6 end is left as it is.
  EXPECT_EQ(got[0].local, AP("10.0.0.7", 8080));
  EXPECT_EQ(got[0].remote, AP("2001:db8::9", 5000));
  EXPECT_EQ(got[0].inode, inode);

  // An error the kernel reports is a well-formed answer: decoding succeeds and hands the number
  // on, unlike the malformed messages below.
  int32_t eperm = -1;
  std::vector<uint8_t> err(4);
  std::memcpy(err.data(), &eperm, 4);
  auto e = decodeDiag(diagMessage(2, err), [](const diagSocket&) {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kernelError, -1);

  // The first message holds 40 bytes where a socket record needs 72; the second claims a length of
  // 200 in a buffer of 16.
  for (auto bad : {diagMessage(20, std::vector<uint8_t>(40)), std::vector<uint8_t>{200, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto m = decodeDiag(bad, [](const diagSocket&) {});
    ASSERT_FALSE(m);
    EXPECT_TRUE(errs::Is(m.error(), ErrMalformedTable));
  }
}

TEST(Proc, ReadsStartTimesAndSocketLinks) {
  std::string fields;
  // Fields 3 to 21 of a stat line, each holding its own number, so that the next one appended is
  // field 22, the start time.
  for (int i = 3; i <= 21; i++) fields += " " + std::to_string(i);
  // The process name may itself hold parentheses and spaces, so the fields have to be counted from
  // the last closing parenthesis.
  EXPECT_EQ(parseStartTime("42 (a) b) c)" + fields + " 987654 23 24"), 987654u);
  // The line ends at field 21, before the start time; the next one has no parentheses around the
  // name at all.
  EXPECT_EQ(parseStartTime("42 (sh)" + fields), std::nullopt);
  EXPECT_EQ(parseStartTime("42 sh 1 2"), std::nullopt);
  EXPECT_EQ(parseSocketLink("socket:[4026532]"), 4026532u);
  // No digits, no closing bracket, another kind of link, a stray letter, and a plain path.
  for (const char* bad : {"socket:[]", "socket:[12", "pipe:[12]", "socket:[1x]", "/dev/null"}) {
    EXPECT_EQ(parseSocketLink(bad), std::nullopt) << bad;
  }
}

TEST(Cache, AReusedPIDMissesAndTheLeastRecentGoes) {
  processCache c(2);
  flow::Process a{1, "/bin/a", "a"}, b{2, "/bin/b", "b"}, d{3, "/bin/d", "d"};
  c.put(1, 10, a);
  c.put(2, 10, b);
  EXPECT_EQ(c.get(1, 11), std::nullopt);  // another process under PID 1
  // This hit also makes PID 1 the most recently used, so the put of PID 3 into the full cache
  // pushes out PID 2.
  EXPECT_EQ(c.get(1, 10), a);
  c.put(3, 10, d);
  EXPECT_EQ(c.get(2, 10), std::nullopt);
  EXPECT_EQ(c.get(1, 10), a);
  EXPECT_EQ(c.get(3, 10), d);
  // The new creation time replaces the entry for PID 1, so the old one no longer answers.
  c.put(1, 12, d);
  EXPECT_EQ(c.get(1, 10), std::nullopt);
  EXPECT_EQ(c.get(1, 12), d);
}

// The resolver over a source that the test scripts.

struct fakeProc {
  // Below the source's clock of 1000, so by default a process is older than the snapshot and needs
  // no second one.
  uint64_t created = 100;
  std::string path;
  bool denied = false;
};

// A source held in memory, where a handle is simply the PID. The batcher calls it from a pool
// thread, so once lookups have started a test changes rows through edit, which takes mu. procs is
// read without the lock and must be filled in before the lookup that needs it.
class fakeSource final : public source {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::map<kind, std::vector<row>> rows;
  std::map<uint32_t, fakeProc> procs;
  uint64_t clock = 1000;
  std::atomic<size_t> need{0};  // a table this large, whatever the rows
  bool hang = false;
  std::function<void(kind)> onFill;  // after each successful fill
  std::map<kind, int> fills;
  // Handles opened and not yet released; a test expects it back at 0.
  std::atomic<int> open_{0};

  Result<uint64_t> created(handle h) override { return procs.at(uint32_t(h)).created; }
  filled fill(kind k, std::span<uint8_t> buf, const wantedFunc&) override {
    std::unique_lock lock(mu);
    // Counted before the possible hang, so a test can see that a read has begun. The wait lets go
    // of mu, which keeps fillsOf and setHang usable meanwhile.
    fills[k]++;
    cv.wait(lock, [&] { return !hang; });
    // Reports the scripted need as a real source would, without building a table of that size.
    if (need > buf.size()) return {need, errShort};
    auto t = emptyTable();
    for (auto& r : rows[k]) appendRow(t, k, r);
    if (t.size() > buf.size()) return {t.size(), errShort};
    std::memcpy(buf.data(), t.data(), t.size());
    // Runs with mu still held, so a hook changes rows directly; calling edit or fillsOf from it
    // would deadlock.
    if (onFill) onFill(k);
    return {t.size(), {}};
  }
  Result<std::string> image(handle h) override { return procs.at(uint32_t(h)).path; }
  Result<std::pair<std::string, std::string>> imageByID(uint32_t pid) override {
    // The prefix tells a path obtained by PID from one read through a handle.
    return std::pair{"by-id" + procs.at(pid).path, std::string(baseName(procs.at(pid).path))};
  }
  uint64_t now() override { return clock; }
  Result<handle> open(uint32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return errs::New("procinfo: no such process");
    if (it->second.denied) return errs::Errorf("%w: pid %d", errDenied, pid);
    open_++;
    return handle(pid);
  }
  void release(handle) override { open_--; }
  int fillsOf(kind k) {
    std::lock_guard lock(mu);
    return fills[k];
  }
  // Changes made while batchers may run.
  template <class F>
  void edit(F f) {
    std::lock_guard lock(mu);
    f();
  }
  void setHang(bool h) {
    std::lock_guard lock(mu);
    hang = h;
    cv.notify_all();
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<fakeSource>();
    // Kept as a plain pointer because the Resolver takes ownership below; it is valid as long as r
    // is.
    src = s.get();
    src->procs[101] = {100, "/usr/bin/curl"};
    src->procs[102] = {100, "/usr/sbin/avahi-daemon"};
    src->procs[103] = {100, "/opt/app/server"};
    src->procs[104] = {100, "/usr/lib/secret", true};
    r = std::make_unique<Resolver>(rt::Background(), Options{pool.get_executor(), &log}, std::move(s));
  }
  void TearDown() override {
    // Close waits for the batch in progress, so a read still hanging would block the teardown for
    // good.
    src->setHang(false);
    if (r) rt::testing::RunOn(pool.get_executor(), r->Close());
    r.reset();
    pool.join();
  }
  flow::Process wait(const LookupPtr& l) {
    return rt::testing::RunOn(pool.get_executor(), l->Wait(rt::Background()));
  }
  // The process handles still open once the batch is through: it lets go of
  // them just after completing its lookups, so a waiter may be first.
  int openAfterBatch() {
    for (int i = 0; i < 5000 && src->open_.load() != 0; i++) std::this_thread::sleep_for(1ms);
    return src->open_.load();
  }
  // Waits until the lookup has finished, however late.
  void finished(const LookupPtr& l) {
    rt::testing::RunOn(pool.get_executor(), [](LookupPtr l) -> asio::awaitable<void> { co_await l->Done().Wait(); }(l));
  }

  // Two threads: while a hanging read blocks one, the other still runs the waits. Declared first
  // so that it outlives the Resolver.
  asio::thread_pool pool{2};
  logx::CaptureLogger log;
  fakeSource* src = nullptr;
  std::unique_ptr<Resolver> r;
};

TEST_F(ResolverTest, AttributesFromTheTables) {
  src->rows[kind::tcp4] = {{AP("10.0.0.2", 40000), AP("192.0.2.1", 443), 101}};
  // A dual-stack listener's accepted connection lives in the IPv6 table.
  src->rows[kind::tcp6] = {{AP("::ffff:127.0.0.1", 8080), AP("::ffff:127.0.0.1", 50000), 103},
                           {AP("2001:db8::2", 1234), AP("2001:db8::1", 443), 0}};
  // Port 5353 has a wildcard and an exact owner, port 6000 two owners of the same wildcard, and
  // port 7000 a process that refuses to be opened.
  src->rows[kind::udp4] = {{AP("0.0.0.0", 5353), {}, 102},
                           {AP("10.0.0.2", 5353), {}, 101},
                           {AP("0.0.0.0", 6000), {}, 101},
                           {AP("0.0.0.0", 6000), {}, 102},
                           {AP("10.0.0.2", 7000), {}, 104}};
  struct tc {
    const char* name;
    LookupPtr l;
    flow::Process want;
  } cases[] = {
      {"tcp4 row", Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 40000), AP("192.0.2.1", 443)),
       {101, "/usr/bin/curl", "curl"}},
      {"dual-stack through the IPv6 table", Resolver::StartTCP(r.get(), AP("127.0.0.1", 8080), AP("127.0.0.1", 50000)),
       {103, "/opt/app/server", "server"}},
      {"PID 0 rows never match", Resolver::StartLocalTCP(r.get(), AP("2001:db8::2", 1234), AP("2001:db8::1", 443)), {}},
      {"wildcard UDP", Resolver::StartLocalUDP(r.get(), AP("10.0.0.9", 5353)),
       {102, "/usr/sbin/avahi-daemon", "avahi-daemon"}},
      {"exact UDP row first", Resolver::StartLocalUDP(r.get(), AP("::ffff:10.0.0.2", 5353)), {101, "/usr/bin/curl", "curl"}},
      {"two owners of one port", Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 6000)), {}},
      {"access denied: by PID", Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 7000)),
       {104, "by-id/usr/lib/secret", "secret"}},
      {"no row", Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 40001), AP("192.0.2.1", 443)), {}},
  };
  for (auto& c : cases) {
    auto got = wait(c.l);
    EXPECT_EQ(got, c.want) << c.name << " got pid " << got.PID << " " << got.Path;
  }
  // The IPv4 miss was asked again of the IPv6 table; no IPv6 lookup was
  // asked of the IPv4 one, and one snapshot served each batch.
  EXPECT_GE(src->fillsOf(kind::tcp6), 1);
  // The first lookup may get a snapshot of its own; those started right after it share the next
  // one, after the 50 ms gap.
  EXPECT_LE(src->fillsOf(kind::tcp4), 2);
  EXPECT_EQ(openAfterBatch(), 0);
  EXPECT_EQ(r->Pending(), 0);
}

TEST_F(ResolverTest, UnattributableFlowsAreUnknownAtOnce) {
  LookupPtr unknown = unknownLookup();
  // In order: an unspecified address, port 0, ends of two families, multicast, and the IPv6
  // unspecified address. After the remote clients comes a missing Resolver.
  for (auto l : {Resolver::StartLocalTCP(r.get(), AP("0.0.0.0", 1), AP("192.0.2.1", 443)),
                 Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 0), AP("192.0.2.1", 443)),
                 Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 1), AP("2001:db8::1", 443)),
                 Resolver::StartLocalUDP(r.get(), AP("224.0.0.251", 5353)),
                 Resolver::StartLocalUDP(r.get(), AP("::", 5353)),
                 // Proxy clients from elsewhere belong to other machines.
                 Resolver::StartTCP(r.get(), AP("192.0.2.7", 5000), AP("10.0.0.2", 1080)),
                 Resolver::StartUDP(r.get(), AP("10.0.0.2", 5000)),
                 Resolver::StartTCP(nullptr, AP("127.0.0.1", 5000), AP("127.0.0.1", 1080))}) {
    // Compares pointers: a refused flow gets the shared lookup itself, not merely an empty answer.
    EXPECT_EQ(l, unknown);
  }
  EXPECT_TRUE(unknown->Done().IsClosed());
  // None of them was queued, so no table was read.
  EXPECT_EQ(src->fillsOf(kind::tcp4) + src->fillsOf(kind::udp4), 0);
  // A proxy client on the listener's own address is this machine's.
  src->edit([this] { src->rows[kind::tcp4] = {{AP("10.0.0.2", 5000), AP("10.0.0.2", 1080), 101}}; });
  EXPECT_EQ(wait(Resolver::StartTCP(r.get(), AP("10.0.0.2", 5000), AP("10.0.0.2", 1080))).PID, 101u);
}

TEST_F(ResolverTest, ANewerProcessNeedsASecondSnapshot) {
  src->procs[105] = {5000, "/usr/bin/late"};  // created after the snapshot began
  src->rows[kind::tcp4] = {{AP("10.0.0.2", 1), AP("192.0.2.1", 443), 105}};
  // The clock stands at 1000 and the process dates from 5000, so it is held as a suspect; the
  // second snapshot shows the same PID and the path is given.
  EXPECT_EQ(wait(Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 1), AP("192.0.2.1", 443))).Path, "/usr/bin/late");

  // Between the two snapshots the row went to another PID: no answer.
  src->edit([this] {
    // Fires after the first read has copied PID 105 out, so the second read finds 101 under the
    // same key.
    src->onFill = [this](kind) { src->rows[kind::tcp4][0].pid = 101; };
    src->rows[kind::tcp4][0].pid = 105;
    // A new port makes a new key, apart from the lookup above.
    src->rows[kind::tcp4][0].local.Port = 2;
  });
  EXPECT_EQ(wait(Resolver::StartLocalTCP(r.get(), AP("10.0.0.2", 2), AP("192.0.2.1", 443))), flow::Process{});
  // The handle kept open for the second snapshot is let go even though the answer was refused.
  EXPECT_EQ(openAfterBatch(), 0);
}

// A snapshot of 150 ms stretches the gap after it to a second. A lookup
// that came while it ran is still answered before its deadline, and the
// table is not read again at once.
TEST_F(ResolverTest, ASlowSnapshotStillAnswersInTime) {
  rt::FakeClock clock;
  auto s = std::make_unique<fakeSource>();
  fakeSource* slow = s.get();
  slow->procs[101] = {100, "/usr/bin/curl"};
  slow->rows[kind::udp4] = {{AP("10.0.0.2", 1), {}, 101}, {AP("10.0.0.2", 2), {}, 101}};
  Resolver sr(rt::Background(), Options{pool.get_executor(), &log, &clock}, std::move(s));
  LookupPtr during;
  std::vector<rt::TimePoint> began;
  // The fake clock moves here alone while the table is read, which makes the snapshot last exactly
  // 150 ms. Starting a lookup from the hook is possible because the Resolver holds no lock of its
  // own during a read.
  slow->onFill = [&](kind) {
    began.push_back(clock.Now());
    clock.Advance(75ms);
    // Due at 1075 ms after the first read began. The next read therefore starts at 1075 - 2 * 150
    // = 775 ms and ends at 925, where the full gap of 1 s would have ended it at 1150.
    if (!during) during = Resolver::StartLocalUDP(&sr, AP("10.0.0.2", 2));
    clock.Advance(75ms);
  };
  auto first = Resolver::StartLocalUDP(&sr, AP("10.0.0.2", 1));
  finished(first);
  EXPECT_EQ(first->Process().PID, 101u);
  ASSERT_TRUE(during);
  for (int i = 0; i < 500 && !during->Done().IsClosed(); i++) {
    // Time moves on when the batcher sleeps on the clock, straight to the start it chose. The loop
    // is bounded so that a lost wake-up fails the test instead of hanging it.
    if (clock.AwaitPending(1, 10ms)) clock.AdvanceToNext();
  }
  EXPECT_EQ(during->Process().PID, 101u);
  // One read for each lookup, as the second came too late for the first table's batch.
  EXPECT_EQ(slow->fillsOf(kind::udp4), 2);
  ASSERT_EQ(began.size(), 2u);
  EXPECT_GE(began[1] - began[0], 150ms);
  // Closed explicitly because the hook refers to during and began, which are destroyed before sr.
  rt::testing::RunOn(pool.get_executor(), sr.Close());
}

TEST_F(ResolverTest, TablesGrowToTheirNeedAndNoFurther) {
  src->need = 20 << 20;
  auto l = Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 1));
  finished(l);
  EXPECT_EQ(l->Process(), flow::Process{});
  // The first read with 16384 bytes is short; the buffer then grows to 26218496, more than the 20
  // MiB needed, and the second read succeeds.
  EXPECT_EQ(src->fillsOf(kind::udp4), 2);

  // 33 MiB is 34603008 bytes, above the limit of 32 MiB, so the read is given up without growing
  // the buffer.
  src->need = 33 << 20;
  EXPECT_EQ(wait(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 1))), flow::Process{});
  EXPECT_EQ(wait(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 2))), flow::Process{});
  auto warned = log.Find("process attribution: connection table unavailable");
  // Two batches failed, one after the other, and the second stayed silent. A failed lookup is not
  // sent on to the IPv6 table, so that one logs nothing either.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("err"), "procinfo: connection table too large: the udp4 table needs 34603008 bytes");
  src->need = 0;
  EXPECT_EQ(wait(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 3))), flow::Process{});
  // The udp6 table, asked next because no row matched, had not failed before and reports no
  // recovery.
  EXPECT_EQ(log.Count("process attribution: connection table available again"), 1u);
}

TEST_F(ResolverTest, BoundedWhenTheTableHangs) {
  src->setHang(true);
  std::vector<LookupPtr> open;
  for (int i = 0; i < maxPending; i++) {
    open.push_back(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", uint16_t(1 + i % 60000))));
  }
  // One more than maxPending: none of the others can finish while the table hangs, so there is no
  // place left.
  EXPECT_EQ(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 9)), unknownLookup());
  auto began = std::chrono::steady_clock::now();
  // Wait gives up at the lookup's deadline of one second although the batch is stuck. The lookup
  // itself stays open, as the check on Done shows.
  EXPECT_EQ(wait(open.back()), flow::Process{});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_FALSE(open.back()->Done().IsClosed());

  // Once the table answers, past their deadline, the lookups end empty and
  // make room.
  src->setHang(false);
  finished(open.back());
  EXPECT_EQ(open.back()->Process(), flow::Process{});
  // Finished lookups gave their places back, so a new one is admitted rather than handed the
  // shared unknown lookup.
  EXPECT_NE(Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 9)), unknownLookup());
}

TEST_F(ResolverTest, CloseFinishesWhatIsLeft) {
  src->setHang(true);
  // Its batch is inside the hanging read once the fill count moves, which leaves the second lookup
  // on the pending list.
  auto first = Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 1));
  while (src->fillsOf(kind::udp4) == 0) std::this_thread::sleep_for(1ms);
  auto second = Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 2));  // waits for the next batch
  // On a thread of its own, because Close cannot return before the read is released below.
  auto closed = std::async(std::launch::async, [this] { rt::testing::RunOn(pool.get_executor(), r->Close()); });
  // Gives Close time to mark the Resolver closed while the read still hangs.
  std::this_thread::sleep_for(20ms);
  src->setHang(false);
  closed.get();
  // No row matches, and the closed Resolver refuses to queue it for the IPv6 table, so the batch
  // ends it empty. The second one is ended by the final sweep.
  EXPECT_TRUE(first->Done().IsClosed());
  EXPECT_TRUE(second->Done().IsClosed());
  auto late = Resolver::StartLocalUDP(r.get(), AP("10.0.0.2", 3));
  EXPECT_TRUE(late->Done().IsClosed());
  EXPECT_EQ(late->Process(), flow::Process{});
  EXPECT_EQ(r->Pending(), 0);
}

// The system's tables, in a namespace of the test's own.

namespace nt = netnstest;

// Closes the descriptor at the end of the scope, also when an assertion returns early; a failed
// socket call leaves -1, which is skipped.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Turns an address from the socket calls into the form lookups take. Ports arrive in network
// order, and an IPv4 peer accepted on an IPv6 socket arrives mapped, hence the Unmap.
flow::AddrPort endOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s.sin_addr, 4);
    return {wire::IP::V4(b), ntohs(s.sin_port)};
  }
  auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &s.sin6_addr, 16);
  return {wire::IP::V6(b).Unmap(), ntohs(s.sin6_port)};
}

class SystemTables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
    ns = *nt::Namespace::New("pi");
    // The source has to be made while this thread is inside the namespace; afterwards the Resolver
    // reads that namespace from the pool's threads.
    nt::Enter in(*ns);
    ASSERT_TRUE(in.ok());
    auto made = Resolver::New(rt::Background(), options());
    ASSERT_TRUE(made) << made.error().Message();
    r = std::move(*made);
  }
  void TearDown() override {
    // After a skipped SetUp there is no Resolver to close.
    if (r) rt::testing::RunOn(pool.get_executor(), r->Close());
    r.reset();
    pool.join();
  }
  // The walk of /proc reaches a new process last, and a loaded machine
  // takes seconds over it: these tests are about whom a lookup finds, so
  // they wait longer than the engine does (ResolverTest keeps the bound).
  Options options() { return {.Executor = pool.get_executor(), .Bound = 20s}; }
  flow::Process wait(const LookupPtr& l) {
    return rt::testing::RunOn(pool.get_executor(), l->Wait(rt::Background()));
  }
  int socketIn(int family, int type) {
    nt::Enter in(*ns);
    // A socket belongs to the namespace it was created in, even after the thread has left.
    // Close-on-exec keeps programs started later from inheriting it and becoming a second owner.
    return ::socket(family, type | SOCK_CLOEXEC, 0);
  }

  asio::thread_pool pool{2};
  std::unique_ptr<nt::Namespace> ns;
  std::unique_ptr<Resolver> r;
};

TEST_F(SystemTables, CurlAndADualStackListener) {
  // A dual-stack listener of this process; curl connects to its IPv4 side.
  fdGuard ls{socketIn(AF_INET6, SOCK_STREAM)};
  int off = 0;
  ASSERT_EQ(::setsockopt(ls.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  // All zero means the address :: and port 0, so the kernel picks a free port, which is read back
  // below.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(ls.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(ls.fd, 4), 0);
  socklen_t len = sizeof any;
  ::getsockname(ls.fd, reinterpret_cast<sockaddr*>(&any), &len);
  uint16_t port = ntohs(any.sin6_port);

  // Nobody answers the request, so curl stays alive and connected while the lookups run, for at
  // most 20 seconds.
  auto curl = nt::Process::Start(*ns, {"curl", "-s", "-m", "20", "-o", "/dev/null",
                                       "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_TRUE(curl) << curl.error().Message();
  pollfd p{ls.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "curl did not connect";
  sockaddr_storage peer{};
  len = sizeof peer;
  fdGuard conn{::accept(ls.fd, reinterpret_cast<sockaddr*>(&peer), &len)};
  ASSERT_GE(conn.fd, 0);
  flow::AddrPort client = endOf(peer), listener = AP("127.0.0.1", port);

  // The same connection asked from both ends. curl's socket is an IPv4 one, while ours was
  // accepted by the IPv6 listener and is found on the second table.
  auto curlLookup = Resolver::StartTCP(r.get(), client, listener);
  auto ourLookup = Resolver::StartLocalTCP(r.get(), listener, client);
  auto ofCurl = wait(curlLookup);
  EXPECT_EQ(ofCurl.PID, uint32_t((*curl)->Pid()));
  EXPECT_EQ(ofCurl.Name, "curl");
  // The system reports the executable itself, so a symbolic link in the expected path has to be
  // resolved first.
  EXPECT_EQ(ofCurl.Path, std::filesystem::canonical("/usr/bin/curl").string());

  auto self = std::filesystem::canonical("/proc/self/exe").string();
  auto ofUs = wait(ourLookup);
  EXPECT_EQ(ofUs.PID, uint32_t(::getpid()));
  EXPECT_EQ(ofUs.Path, self);
}

TEST_F(SystemTables, UDPWildcardAndSharedPorts) {
  auto bind4 = [&](int fd, const char* ip, uint16_t port, bool reuse) {
    int one = 1;
    // Both sockets must set this before they bind, or the second bind to the port is refused.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  fdGuard mdns{socketIn(AF_INET, SOCK_DGRAM)};
  ASSERT_EQ(bind4(mdns.fd, "0.0.0.0", 5353, false), 0);
  EXPECT_EQ(wait(Resolver::StartLocalUDP(r.get(), AP("127.0.0.1", 5353))).PID, uint32_t(::getpid()));

  // A second process shares port 5454 with this one: neither owns it.
  fdGuard shared{socketIn(AF_INET, SOCK_DGRAM)};
  ASSERT_EQ(bind4(shared.fd, "0.0.0.0", 5454, true), 0);
  auto other = nt::Process::Start(
      *ns, {"/usr/bin/python3", "-c",
            "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\ns.bind(('0.0.0.0',5454))\n"
            "time.sleep(30)"});
  ASSERT_TRUE(other) << other.error().Message();
  // Waits up to 5 seconds for the other process to bind: the count of sockets on the port must
  // reach 2, or the lookup would find this process alone.
  for (int i = 0; i < 100; i++) {
    auto out = ns->Run("ss -Hunlp sport = :5454 | wc -l");
    if (out && out->find('2') != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(wait(Resolver::StartLocalUDP(r.get(), AP("127.0.0.1", 5454))), flow::Process{});
}

// The system's source, with a hook that runs before each table is read.
class hookedSource final : public source {
 public:
  hookedSource(std::unique_ptr<source> s, std::function<void(int)> hook) : s_(std::move(s)), hook_(std::move(hook)) {}
  Result<uint64_t> created(handle h) override { return s_->created(h); }
  filled fill(kind k, std::span<uint8_t> buf, const wantedFunc& wanted) override {
    // Counts from 1 and runs the hook before the read. Within a batch that is after the snapshot's
    // time was taken, so a process the hook starts is newer than it.
    hook_(++fills_);
    return s_->fill(k, buf, wanted);
  }
  Result<std::string> image(handle h) override { return s_->image(h); }
  Result<std::pair<std::string, std::string>> imageByID(uint32_t pid) override { return s_->imageByID(pid); }
  uint64_t now() override { return s_->now(); }
  Result<handle> open(uint32_t pid) override { return s_->open(pid); }
  void release(handle h) override { s_->release(h); }

 private:
  std::unique_ptr<source> s_;
  std::function<void(int)> hook_;
  int fills_ = 0;
};

// A process started after the snapshot began is the socket's owner only when
// a second snapshot still shows it there: its PID may have been reused.
TEST_F(SystemTables, AProcessNewerThanTheSnapshotNeedsConfirming) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "gone before the second snapshot");
    // Held without a guard because the hook closes it.
    int fd = socketIn(AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    pid_t child = -1;
    // First read: the socket passes to a new process (started a clock tick
    // after the snapshot's time) and this one lets go of it. Second read:
    // unless confirmed, the new process is gone.
    auto hook = [&](int n) {
      if (n == 1) {
        // Start times are counted in clock ticks, so without a pause the child could seem as old
        // as the snapshot and not be suspected.
        std::this_thread::sleep_for(30ms);
        posix_spawn_file_actions_t acts;
        posix_spawn_file_actions_init(&acts);
        // The copy at 3 is not closed on exec, so the child keeps the socket while the original
        // closes. This process then closes its own descriptor; otherwise two owners would make the
        // answer ambiguous.
        posix_spawn_file_actions_adddup2(&acts, fd, 3);
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(::posix_spawn(&child, "/bin/sleep", &acts, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&acts);
        ::close(fd);
      } else if (n == 2 && !confirmed && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Already killed and reaped, so the cleanup at the end of the loop must not signal this
        // PID again.
        child = -1;
      }
    };
    std::unique_ptr<Resolver> hr;
    {
      nt::Enter in(*ns);
      auto sys = newSystemSource();
      ASSERT_TRUE(sys);
      // Built while the namespace is entered, like the fixture's own Resolver, but with the hook
      // around the system's source.
      hr = std::make_unique<Resolver>(rt::Background(), options(),
                                      std::make_unique<hookedSource>(std::move(*sys), hook));
    }
    auto got = wait(Resolver::StartLocalUDP(hr.get(), AP("127.0.0.1", ntohs(a.sin_port))));
    // Ends the batcher, and with it calls of the hook, before child is read here.
    rt::testing::RunOn(pool.get_executor(), hr->Close());
    if (confirmed) {
      EXPECT_EQ(got.PID, uint32_t(child));
      EXPECT_EQ(got.Path, std::filesystem::canonical("/bin/sleep").string());
    } else {
      // The socket vanished with the child before the second read, so the suspect was not
      // confirmed.
      EXPECT_EQ(got, flow::Process{});
    }
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace vrx::procinfo
