// The control transport end to end on real sockets: the server against a
// fake method handler, raw clients that speak bytes, the API client, and
// Dial's checks of who serves the socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/client.h"
#include "engine/api/dial.h"
#include "engine/api/frame.h"
#include "engine/api/messages.h"
#include "engine/internal/control/server.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/sanitizers.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/testing.h"

namespace vrx::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The engine behind the narrow interface: a few methods that show how the
// server treats results, errors, crashes and slow work.
class fakeEngine final : public Handler {
 public:
  std::atomic<int> calls{0};
  rt::Latch release;

  asio::awaitable<Result<std::string>> Handle(Context ctx, Caller caller, std::string method,
                                              std::string params) override {
    calls++;
    if (method == "echo") co_return params;
    if (method == "whoami")
      co_return fmt::format(R"({{"pid":{},"privileged":{}}})", caller.PID, caller.Privileged() ? "true" : "false");
    if (method == "fail") co_return api::Error{"NOPE", "no such thing"}.Err();
    if (method == "plain") co_return errs::New("disk on fire");
    if (method == "crash") throw std::runtime_error("boom");
    if (method == "block" || method == "blockbig") {
      auto r = release.Wait();
      co_await (std::move(r) || ctx.Done());
      if (ctx.IsDone()) co_return ctx.Err();
      if (method == "block") co_return std::string();
    }
    if (method == "big" || method == "blockbig") {
      // A JSON text of the asked size: a string of that many x.
      size_t n = std::stoul(params);
      co_return "\"" + std::string(n - 2, 'x') + "\"";
    }
    co_return api::Error{"UNKNOWN_METHOD", "no such method"}.Err();
  }
};

// A folder for sockets and the store, open to other users so that a client
// running as nobody reaches the socket.
struct tempDir {
  std::string path;
  tempDir() {
    char t[] = "/tmp/vrx-control-test-XXXXXX";
    path = ::mkdtemp(t);
    ::chmod(path.c_str(), 0755);
  }
  ~tempDir() { fs::remove_all(path); }
};

struct fixture : ::testing::Test {
  rt::Loops loops{1};
  asio::any_io_executor ex = loops.Next();
  tempDir dir;
  fakeEngine engine;
  std::unique_ptr<Server> server;
  Context ctx;
  rt::CancelFunc stop;
  std::future<Result<void>> run;
  logx::CaptureLogger log;

  void start(Timing t = {}, bool publish = false) {
    Options o;
    o.Handler = &engine;
    o.Dir = dir.path + "/run";
    o.Store = dir.path + "/store";
    o.Publish = publish;
    o.Timing = t;
    o.Log = &log;
    server = std::make_unique<Server>(o);
    std::tie(ctx, stop) = rt::WithCancel(rt::Background());
    run = asio::co_spawn(ex, server->Run(ctx), asio::use_future);
    for (int i = 0; i < 500 && server->Pipe().empty(); i++) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(server->Pipe().empty());
  }
  Result<void> finish() {
    stop();
    if (run.wait_for(10s) != std::future_status::ready) return errs::New("server did not stop");
    return run.get();
  }
  void TearDown() override {
    if (run.valid()) (void)finish();
    engine.release.Close();
  }
};

// A client that speaks bytes, from the test thread.
struct raw {
  int fd = -1;
  explicit raw(int f) : fd(f) {}
  explicit raw(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = localsock::Addr(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) ADD_FAILURE() << "connect: " << errno;
  }
  ~raw() { ::close(fd); }
  void sendBytes(std::string_view b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void send(std::string_view body) { sendBytes(*api::frameOf(body)); }
  void call(uint64_t id, std::string_view method, std::string_view params = "") {
    std::string b = fmt::format(R"({{"id":{},"method":"{}")", id, method);
    if (!params.empty()) b += fmt::format(R"(,"params":{})", params);
    send(b + "}");
  }
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 1;
  }
  // Exactly n bytes, or fewer when the stream ends or nothing comes in 5 s.
  std::string readN(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (!readable(15000ms)) break;
      char buf[65536];
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // The next frame's body; empty at the stream's end.
  std::string frame() {
    std::string h = readN(4);
    if (h.size() < 4) return "";
    auto n = api::FrameLength(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(h.data()), 4));
    return n ? readN(*n) : "";
  }
  api::Incoming next() {
    auto f = frame();
    auto in = api::decodeIncoming(f);
    EXPECT_TRUE(in.has_value()) << f;
    return in ? *in : api::Incoming{};
  }
  bool ended(std::chrono::milliseconds wait = 3000ms) {
    if (!readable(wait)) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

std::string codeOf(const api::Incoming& in) { return in.Error ? in.Error->Code + " " + in.Error->Message : "ok"; }

using ServerTest = fixture;

TEST_F(ServerTest, SocketIsOpenToAllInAClosedFolderAndGoesAtStop) {
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(server->Pipe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat((dir.path + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(api::validPipeName(server->Pipe(), dir.path + "/run"));
  std::string pipe = server->Pipe();
  ASSERT_TRUE(finish());
  EXPECT_FALSE(fs::exists(pipe));
}

TEST_F(ServerTest, StaleSocketIsReplacedAndALiveOneRefused) {
  std::string run = dir.path + "/run";
  ASSERT_TRUE(localsock::PrepareDir(run, 0755, 022, ::geteuid(), ErrPipeDir));
  std::string pipe = run + "/vrx-control-" + std::string(32, 'a');
  auto stale = localsock::Listen(pipe, 0600, 1);
  ASSERT_TRUE(stale);
  ::close(stale->FD);  // the file stays, nothing serves it
  Options o;
  o.Handler = &engine;
  o.Pipe = pipe;
  Server s(o);
  auto [c, cancel] = rt::WithCancel(rt::Background());
  auto f = asio::co_spawn(ex, s.Run(c), asio::use_future);
  for (int i = 0; i < 500 && s.Pipe().empty(); i++) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(s.Pipe(), pipe);
  // A second server on the same path finds it live.
  Server second(o);
  auto r = rt::testing::RunOn(ex, second.Run(rt::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrPipeInUse)) << r.error().Message();
  cancel();
  ASSERT_TRUE(f.get());
  EXPECT_FALSE(fs::exists(pipe));
}

TEST_F(ServerTest, RequestsAnsweredAndRefused) {
  start();
  raw c(server->Pipe());
  struct {
    std::string body, want;
    uint64_t id;
  } cases[] = {
      {R"({"id":1,"method":"echo","params":{"a":[1,2]}})", "ok", 1},
      {R"({"id":2,"method":"fail"})", "NOPE no such thing", 2},
      {R"({"id":3,"method":"plain"})", "INTERNAL internal error", 3},
      {R"({"id":4,"method":"crash"})", "INTERNAL internal error", 4},
      {R"([1,2])", "INVALID_REQUEST not a request object", 0},
      {R"({"id":5,"method":"echo","Method":"echo"})", "INVALID_REQUEST not a request object", 5},
      {R"({"id":6,"method":"echo","extra":1})", "INVALID_REQUEST not a request object", 6},
      {R"({"id":7,"method":"echo"} {})", "INVALID_REQUEST not a request object", 0},
      {R"({"id":8,"method":""})", "INVALID_REQUEST no method", 8},
      {R"({"id":9,"method":"events.logs"})", "UNKNOWN_METHOD no such method", 9},
      {R"({"id":10,"method":"events.subscribe"})", "INVALID_PARAMS no topics", 10},
      {R"({"id":11,"method":"events.subscribe","params":{"topics":["logs"]}})", "INVALID_PARAMS unknown topic", 11},
      {R"({"id":12,"method":"events.subscribe","params":{"topics":7}})", "INVALID_PARAMS", 12},
      {R"({"id":13,"method":"events.subscribe","params":{"topics":["status","status"]}})", "ok", 13},
  };
  for (auto& tc : cases) {
    c.send(tc.body);
    auto in = c.next();
    EXPECT_EQ(in.ID.value_or(99), tc.id) << tc.body;
    EXPECT_TRUE(codeOf(in).starts_with(tc.want)) << tc.body << " -> " << codeOf(in);
  }
  // The crash left the client served, and the echo came back as sent.
  c.call(20, "echo", R"([true])");
  EXPECT_EQ(c.next().Result.Text, "[true]");
  EXPECT_EQ(server->Subscribers("status"), 1);
  EXPECT_EQ(server->Subscribers("stats"), 0);
  // Two requests with one id are both answered.
  c.call(21, "echo", "1");
  c.call(21, "echo", "2");
  EXPECT_EQ(c.next().ID, 21u);
  EXPECT_EQ(c.next().ID, 21u);
}

TEST_F(ServerTest, SeventeenthClientClosedWhileSixteenWork) {
  start();
  std::vector<std::unique_ptr<raw>> cs;
  for (int i = 0; i < 16; i++) cs.push_back(std::make_unique<raw>(server->Pipe()));
  // The first 16 are admitted before the 17th arrives.
  for (auto& c : cs) {
    c->call(1, "echo", "1");
    ASSERT_EQ(c->next().Result.Text, "1");
  }
  raw extra(server->Pipe());
  EXPECT_TRUE(extra.ended());
  for (auto& c : cs) {
    c->call(2, "echo", "2");
    EXPECT_EQ(c->next().Result.Text, "2");
  }
}

TEST_F(ServerTest, ThirtyThirdRequestBusyUntilOneEnds) {
  start();
  raw c(server->Pipe());
  for (int i = 1; i <= 33; i++) c.call(uint64_t(i), "block");
  auto busy = c.next();
  EXPECT_EQ(busy.ID, 33u);
  EXPECT_EQ(codeOf(busy), "BUSY too many requests in flight");
  engine.release.Close();
  for (int i = 0; i < 32; i++) EXPECT_EQ(codeOf(c.next()), "ok");
  c.call(34, "block");
  EXPECT_EQ(c.next().ID, 34u);
}

TEST_F(ServerTest, ReaderThatStopsPausesTheServerAndIsCutPastTheBound) {
  // The write timeout would otherwise cut the client that does not read
  // before the test reads for it on a slow machine.
  Timing t;
  t.WriteTimeout = 120s;
  start(t);
  raw slow(server->Pipe()), other(server->Pipe());
  // Answers of 16 KiB that go unread: reading pauses once 64 of them wait
  // (beside what the socket itself holds), so the requests stay in the
  // socket rather than in the server.
  const int sent = 200;
  for (int i = 1; i <= sent; i++) slow.call(uint64_t(i), "big", "16384");
  for (int i = 0; i < 4000 && engine.calls < 64; i++) std::this_thread::sleep_for(5ms);
  int stalled = engine.calls;
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(300ms);
    if (engine.calls == stalled) break;
    stalled = engine.calls;
  }
  EXPECT_GE(stalled, 64);
  EXPECT_LT(stalled, sent);
  other.call(1, "echo", "1");
  EXPECT_EQ(other.next().Result.Text, "1");
  // Paused, not cut: every request is answered once the client reads (the
  // reader may have run ahead of the handlers into the in-flight bound).
  int ok = 0;
  for (int i = 1; i <= sent; i++) {
    auto in = slow.next();
    ASSERT_TRUE(in.ID);
    ok += codeOf(in) == "ok";
  }
  EXPECT_GE(ok, 64);
  EXPECT_EQ(engine.calls, ok + 1);

  // Requests already in flight whose answers together pass 16 MiB: the
  // client is cut, the other one goes on.
#if !defined(VRX_TSAN)
  // (20 MB of answers take the thread checker many seconds; the bound is
  // plain arithmetic under the client's lock, checked in the other builds.)
  raw greedy(server->Pipe());
  for (int i = 1; i <= 20; i++) greedy.call(uint64_t(i), "blockbig", "1000000");
  std::this_thread::sleep_for(100ms);
  engine.release.Close();
  EXPECT_TRUE(greedy.ended(5000ms) || greedy.readN(64 << 20).size() < 20 * 1000000);
  other.call(2, "echo", "2");
  EXPECT_EQ(other.next().Result.Text, "2");
#endif
}

TEST_F(ServerTest, FrameBegunThenSilenceIsDroppedAndSilenceAloneIsNot) {
  Timing t;
  t.FrameTimeout = 200ms;
  start(t);
  raw idle(server->Pipe()), cut(server->Pipe());
  cut.sendBytes(std::string(1, '\0'));
  EXPECT_TRUE(cut.ended(3000ms));
  std::this_thread::sleep_for(300ms);
  idle.call(1, "echo", "1");
  EXPECT_EQ(idle.next().Result.Text, "1");
}

TEST_F(ServerTest, SlowReaderGetsTheNewestEventOfEachTopic) {
  start();
  raw c(server->Pipe());
  c.call(1, "events.subscribe", R"({"topics":["status","stats"]})");
  ASSERT_EQ(codeOf(c.next()), "ok");
  // An unread answer larger than the socket holds keeps the writer busy
  // once its first bytes have come (an idle client's events would go into
  // its socket at once, ahead of an answer not made yet).
  c.call(2, "big", "900000");
  ASSERT_TRUE(c.readable(10000ms));
  for (int i = 1; i <= 10; i++) server->Publish("status", fmt::format(R"({{"n":{}}})", i));
  for (int i = 1; i <= 5; i++) server->Publish("stats", fmt::format(R"({{"n":{}}})", i));
  server->Publish("logs", "{}");
  EXPECT_EQ(c.next().ID, 2u);
  auto a = c.next(), b = c.next();
  EXPECT_EQ(a.Event + a.Data.Text, R"(status{"n":10})");
  EXPECT_EQ(b.Event + b.Data.Text, R"(stats{"n":5})");
  EXPECT_FALSE(c.readable(100ms));
  c.call(3, "events.unsubscribe", R"({"topics":["stats"]})");
  EXPECT_EQ(codeOf(c.next()), "ok");
  EXPECT_EQ(server->Subscribers("stats"), 0);
}

TEST_F(ServerTest, EventLargerThanTheSocketArrivesWholeAndInOrder) {
  start();
  raw c(server->Pipe());
  c.call(1, "events.subscribe", R"({"topics":["status","stats"]})");
  ASSERT_EQ(codeOf(c.next()), "ok");
  // The first event goes into the idle client's socket at once, only in
  // part: the rest must be written before anything else.
  std::string big = "\"" + std::string(600000, 'b') + "\"";
  server->Publish("status", big);
  server->Publish("stats", "{}");
  c.call(2, "echo", "2");
  auto a = c.next();
  EXPECT_EQ(a.Event + a.Data.Text, "status" + big);
  std::set<std::string> rest;
  for (int i = 0; i < 2; i++) {
    auto m = c.next();
    rest.insert(m.ID ? "answer " + m.Result.Text : m.Event + m.Data.Text);
  }
  EXPECT_EQ(rest, (std::set<std::string>{"answer 2", "stats{}"}));
}

TEST_F(ServerTest, StopAnswersShuttingDownAtOnce) {
  start();
  raw c(server->Pipe());
  c.call(5, "block");
  for (int i = 0; i < 200 && engine.calls < 1; i++) std::this_thread::sleep_for(5ms);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish());
  auto in = c.next();
  EXPECT_EQ(in.ID, 5u);
  EXPECT_EQ(codeOf(in), "SHUTTING_DOWN the engine is stopping");
  EXPECT_TRUE(c.ended());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// Runs fn in a child process under uid and gid 65534; its exit status.
template <class F>
int asNobody(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: other threads may hold locks.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(ServerTest, CallersIdentifiedByTheirUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start();
  raw root(server->Pipe());
  root.call(1, "whoami");
  auto in = root.next();
  EXPECT_NE(in.Result.Text.find(R"("privileged":true)"), std::string::npos) << in.Result.Text;
  EXPECT_NE(in.Result.Text.find(fmt::format(R"("pid":{})", ::getpid())), std::string::npos);

  // The child sends a prepared frame and reports the answer by its status.
  auto a = localsock::Addr(server->Pipe());
  std::string req = *api::frameOf(R"({"id":1,"method":"whoami"})");
  const std::string want = R"("privileged":false)";
  int status = asNobody([&]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return 2;
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return 3;
    static char buf[4096];
    size_t have = 0;
    while (have < sizeof buf) {
      ssize_t n = ::read(fd, buf + have, sizeof buf - have);
      if (n <= 0) break;
      have += size_t(n);
      if (memmem(buf, have, want.data(), want.size())) return 0;
    }
    return 4;
  });
  EXPECT_EQ(status, 0);
}

// The API client over a socketpair whose other end the test scripts.
struct ClientTest : ::testing::Test {
  rt::Loops loops{1};
  asio::any_io_executor ex = loops.Next();
  int peer = -1;
  api::ClientPtr client;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[0];
    asio::local::stream_protocol::socket s(ex, asio::local::stream_protocol(), sv[1]);
    client = api::Client::newClient(netconn::StreamConn::NewLocal(std::move(s)), ex);
  }
  void TearDown() override {
    rt::testing::RunOn(ex, client->Close());
    ::close(peer);
  }
  std::future<Result<std::string>> call(Context ctx, std::string method, std::optional<std::string> params = {}) {
    return asio::co_spawn(ex, client->Call(ctx, method, params), asio::use_future);
  }
};

TEST_F(ClientTest, AnswersFindTheirCallsInAnyOrder) {
  raw p(::dup(peer));
  auto first = call({}, "a", R"({"x":1})");
  auto second = call({}, "b");
  auto r1 = api::decodeRequest(p.frame()), r2 = api::decodeRequest(p.frame());
  EXPECT_EQ(r1.Req.Params.Text + r2.Req.Params.Text, R"({"x":1})");
  std::set<uint64_t> ids{r1.Req.ID, r2.Req.ID};
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2}));
  uint64_t idA = r1.Req.Method == "a" ? r1.Req.ID : r2.Req.ID, idB = 3 - idA;
  p.send(fmt::format(R"({{"id":{},"error":{{"code":"NOPE","message":"m"}}}})", idB));
  p.send(fmt::format(R"({{"id":{},"result":[1]}})", idA));
  auto b = second.get();
  ASSERT_FALSE(b);
  auto* ce = errs::As<api::CallError>(b.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(b.error().Message(), "NOPE: m");
  EXPECT_EQ(first.get().value(), "[1]");

  // A call whose context ends returns; its late answer is dropped.
  auto [c, cancel] = rt::WithCancel(rt::Background());
  auto late = call(c, "c");
  auto r3 = api::decodeRequest(p.frame());
  cancel();
  EXPECT_TRUE(errs::Is(late.get().error(), rt::ErrCanceled));
  p.send(fmt::format(R"({{"id":{},"result":1}})", r3.Req.ID));
  // A request too large fails alone; the client stays usable.
  auto huge = call({}, "d", "\"" + std::string(api::MaxFrame, 'x') + "\"").get();
  EXPECT_TRUE(errs::Is(huge.error(), api::ErrFrame));
  auto ok = call({}, "e");
  auto r5 = api::decodeRequest(p.frame());
  p.send(fmt::format(R"({{"id":{}}})", r5.Req.ID));
  EXPECT_EQ(ok.get().value(), "");
}

TEST_F(ClientTest, EventsMergeByNameAndKeepTheirPlace) {
  raw p(::dup(peer));
  p.send(R"({"event":"status","data":1})");
  for (int i = 0; i < 5; i++) p.send(fmt::format(R"({{"event":"stats","data":{}}})", i));
  for (int i = 0; i < 16; i++) p.send(fmt::format(R"({{"event":"n{}","data":0}})", i));
  p.send(R"({"event":"status","data":2})");
  // An answer after them shows they were all read.
  auto sync = call({}, "sync");
  auto r = api::decodeRequest(p.frame());
  p.send(fmt::format(R"({{"id":{}}})", r.Req.ID));
  ASSERT_TRUE(sync.get());
  std::vector<std::string> got;
  for (int i = 0; i < 16; i++) {
    auto e = rt::testing::RunOn(ex, client->NextEvent());
    ASSERT_TRUE(e);
    got.push_back(e->Topic + "=" + e->Data.Text);
  }
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0], "status=2");
  EXPECT_EQ(got[1], "stats=4");
  EXPECT_EQ(got[2], "n0=0");
  EXPECT_EQ(got[15], "n13=0");
}

TEST_F(ClientTest, BadFramesEndTheClient) {
  struct {
    std::string frame, want;
  } cases[] = {
      {"{}", "neither a response nor an event"},
      {"[1]", "not an object"},
      {R"({"id":-1})", "not an unsigned integer"},
      {"{", "api: invalid message"},
  };
  for (auto& tc : cases) {
    TearDown();
    SetUp();
    raw p(::dup(peer));
    auto waiting = call({}, "x");
    (void)p.frame();
    p.send(tc.frame);
    auto r = waiting.get();
    ASSERT_FALSE(r) << tc.frame;
    EXPECT_TRUE(errs::Is(r.error(), api::ErrClosed));
    EXPECT_TRUE(errs::Is(client->Err(), api::ErrInvalid)) << client->Err().Message();
    EXPECT_NE(client->Err().Message().find(tc.want), std::string::npos) << client->Err().Message();
    EXPECT_FALSE(rt::testing::RunOn(ex, client->NextEvent()));
    EXPECT_TRUE(errs::Is(call({}, "y").get().error(), api::ErrClosed));
  }
}

using DialTest = fixture;

TEST_F(DialTest, PublishedServerVerifiedAndCalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the store and the server must be root's";
  start({}, true);
  ASSERT_FALSE(server->Published()) << server->Published().Message();
  std::string self = fs::read_symlink("/proc/self/exe");
  api::DialOptions o;
  o.Store = dir.path + "/store";
  o.Dir = dir.path + "/run";
  o.ExpectImage = self;
  auto c = rt::testing::RunOn(ex, api::Dial({}, o));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ServerImage(), self);
  auto r = rt::testing::RunOn(ex, (*c)->Call({}, "echo", "[3]"));
  EXPECT_EQ(r.value(), "[3]");
  rt::testing::RunOn(ex, (*c)->Close());

  // The right user running another program; then the folder check passes.
  o.ExpectImage = "/bin/true";
  auto wrong = rt::testing::RunOn(ex, api::Dial({}, o));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errs::Is(wrong.error(), api::ErrVerify));
  EXPECT_NE(wrong.error().Message().find(self + ", not /bin/true"), std::string::npos) << wrong.error().Message();
  o.ExpectDir = fs::path(self).parent_path().string() + "/.";
  auto inDir = rt::testing::RunOn(ex, api::Dial({}, o));
  ASSERT_TRUE(inDir) << inDir.error().Message();
  rt::testing::RunOn(ex, (*inDir)->Close());

  // A socket named by the caller is not verified.
  api::DialOptions named;
  named.Pipe = server->Pipe();
  auto n = rt::testing::RunOn(ex, api::Dial({}, named));
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->ServerImage(), "");
  rt::testing::RunOn(ex, (*n)->Close());
}

TEST_F(DialTest, UntrustedOrStalePublicationsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the store must be root's";
  std::string store = dir.path + "/store", run = dir.path + "/run";
  api::DialOptions o;
  o.Store = store;
  o.Dir = run;
  auto dial = [&] { return rt::testing::RunOn(ex, api::Dial({}, o)); };
  EXPECT_TRUE(errs::Is(dial().error(), api::ErrNotPublished));

  std::string good = run + "/vrx-control-" + std::string(32, 'b');
  struct {
    std::string pipe, want;
  } names[] = {
      {run + "/vrx-control-" + std::string(32, 'B'), "malformed pipe name"},
      {run + "/vrx-control-" + std::string(31, 'b'), "malformed pipe name"},
      {dir.path + "/vrx-control-" + std::string(32, 'b'), "malformed pipe name"},
  };
  for (auto& tc : names) {
    ASSERT_TRUE(api::WritePublished(store, {tc.pipe, 1, "/x"}));
    auto r = dial();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), api::ErrNotPublished));
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
  }
  // A store file others may write is not believed.
  ASSERT_TRUE(api::WritePublished(store, {good, 1, "/x"}));
  ::chmod((store + "/ControlPipe").c_str(), 0666);
  EXPECT_TRUE(errs::Is(dial().error(), api::ErrNotPublished));
  ::chmod((store + "/ControlPipe").c_str(), 0644);

  // A socket that nothing serves fails in the opening, not the check.
  ASSERT_TRUE(localsock::PrepareDir(run, 0755, 022, 0, ErrPipeDir));
  auto stale = localsock::Listen(good, 0666, 1);
  ASSERT_TRUE(stale);
  ::close(stale->FD);
  auto r = dial();
  ASSERT_FALSE(r);
  EXPECT_FALSE(errs::Is(r.error(), api::ErrVerify));
  EXPECT_TRUE(errs::Is(r.error(), std::errc::connection_refused)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("api: dial " + good)) << r.error().Message();

  // A server run by another user under the published name.
  ::unlink(good.c_str());
  ::chmod(run.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto a = localsock::Addr(good);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(api::WritePublished(store, {good, uint32_t(pid), fs::read_symlink("/proc/self/exe").string()}));
  r = dial();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), api::ErrVerify));
  EXPECT_NE(r.error().Message().find(fmt::format("process {} does not run as root", pid)), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace vrx::control
