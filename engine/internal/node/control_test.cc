/*
 * Tests the control protocol from single frames up to a command run against a live node. The first
 * tests call the encoding, decoding and error mapping directly, and one drives a single exchange
 * over a connected socket pair. The fixture then serves a real registry on a socket in a temporary
 * directory, where tests send raw frames, connect as another user, replace the socket file and run
 * the Commander with and without a node. A test that needs the node calls startServing itself; the
 * others use just the paths.
 */
#include "engine/internal/node/control.h"

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/command.h"
#include "engine/internal/node/lock.h"
#include "engine/internal/node/registry.h"
#include "engine/internal/node/testutil.h"
#include "engine/internal/rt/testing.h"

namespace vrx::node {
namespace {

namespace json = boost::json;
using testutil::readFile;
using testutil::TempDir;
using testutil::validConfig;
using namespace std::chrono_literals;

// The object serialises to 35 bytes, 0x23 in the last header byte, so the whole frame is 39 bytes.
TEST(ControlFrames, LengthAndLimits) {
  json::object o;
  o["method"] = "devices.list";
  o["id"] = 7777;
  auto f = encodeControlFrame(o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->substr(0, 4), std::string("\0\0\0\x23", 4));
  EXPECT_EQ(f->size(), 4u + 35u);

  // Read big-endian, 0 1 0 0 is 65536, the largest length accepted, and 0 1 0 1 is one byte over.
  // Zero is refused as well.
  std::array<uint8_t, 4> max{0, 1, 0, 0}, over{0, 1, 0, 1}, zero{};
  EXPECT_EQ(*controlFrameLength(max), 65536u);
  auto e = controlFrameLength(over);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "node: a control message is empty or larger than 64 KiB: 65537 bytes");
  EXPECT_FALSE(controlFrameLength(zero));
  EXPECT_EQ(controlCode(e.error()), "BAD_REQUEST");
}

TEST(ControlRequests, StrictDecoding) {
  struct Case {
    std::string payload;
    uint64_t id;
    std::string err;  // empty: accepted
  };
  // The id column shows what the failure answer can carry. A payload that fails to decode gives 0
  // even where an id was readable; one that decodes but has no method keeps its 9. A single
  // newline after the object or a space before it is enough for a refusal.
  std::vector<Case> cases = {
      {R"({"id":7,"method":"devices.list"})", 7, ""},
      {"{\"id\":7,\"method\":\"devices.list\"}\n", 0, "bytes after the JSON object"},
      {R"( {"id":7,"method":"devices.list"})", 0, "not a JSON object"},
      {R"({"id":7,"method":"devices.list","extra":1})", 0, "unknown field"},
      {R"({"id":"7","method":"devices.list"})", 0, "malformed control request"},
      {R"({"id":9})", 9, "node: malformed control request: no method"},
      {R"({"id":9,"method":""})", 9, "no method"},
      {R"({"id":1,"method":"x")", 0, "malformed control request"},
      {R"({"id":1,"method":"x","Method":"devices.list"})", 0, "given twice"},
      {R"({"id":-0,"method":"x"})", 0, "of type uint64"},
  };
  for (const auto& tc : cases) {
    auto [req, err] = decodeControlRequest(tc.payload);
    if (tc.err.empty()) {
      EXPECT_FALSE(err) << tc.payload;
      EXPECT_EQ(req.ID, tc.id);
      continue;
    }
    ASSERT_TRUE(err) << tc.payload;
    // Whatever the detail in the message, the error must unwrap to this one, since controlCode
    // picks BAD_REQUEST by it.
    EXPECT_TRUE(errs::Is(err, ErrControlRequest));
    EXPECT_NE(err.Message().find(tc.err), std::string::npos) << err.Message();
    EXPECT_EQ(req.ID, tc.id) << tc.payload;
  }
}

// The exchange's deadline comes due in the same turn of the loop in which
// the peer's end of the connection arrives: the exchange finishes on the end
// first and is gone when the deadline's handler runs, which must still find
// its socket (under AddressSanitizer a freed one fails the test).
TEST(ControlExchange, DeadlineDueAsTheExchangeEndsFindsItsSocket) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket node(io), peer(io);
  asio::local::connect_pair(node, peer);
  bool done = false;
  // A null registry will do, because the exchange ends before it has a request to dispatch.
  asio::co_spawn(io, handleControl(std::move(node), nullptr, &logx::Discard(), 50ms),
                 [&](std::exception_ptr) { done = true; });
  io.poll();  // the exchange now waits for a request
  ASSERT_FALSE(done);
  peer.close();
  // Sleeps past the 50 ms limit without running the loop, so that the timer and the peer's end are
  // both due when run starts.
  std::this_thread::sleep_for(100ms);
  // Returns once no work is left, so a deadline handler still queued has run by then too.
  io.run();
  EXPECT_TRUE(done);
}

TEST(ControlRequests, CodesAndAnswers) {
  struct Case {
    Error err;
    std::string code;
  };
  // Wrapped errors are included because the code must be found through the chain. The two
  // ErrConfig rows differ only in the invalidSetting wrapper: with it the client's value is at
  // fault, without it the saving is.
  std::vector<Case> cases = {
      {ErrUnknownMethod, "UNKNOWN_METHOD"},
      {errs::Errorf("%w: x", ErrDeviceID), "BAD_REQUEST"},
      {ErrUnknownDevice, "NOT_FOUND"},
      {ErrAmbiguousDevice, "AMBIGUOUS"},
      {ErrStopped, "BUSY"},
      {rt::ErrCanceled, "BUSY"},
      {invalidSetting(errs::Errorf("%w: ports", ErrConfig)), "INVALID_SETTING"},
      {errs::Errorf("%w: x", ErrConfig), "PERSIST_FAILED"},
      {ErrControlDenied, "DENIED"},
      {rt::ErrDeadlineExceeded, "TIMEOUT"},
      {errs::New("other"), "INTERNAL"},
  };
  for (const auto& tc : cases) EXPECT_EQ(controlCode(tc.err), tc.code) << tc.err.Message();
  // The text is fixed for a timeout, so the wording of the underlying error doesn't reach the
  // client.
  auto timeout = failure(3, rt::ErrDeadlineExceeded);
  EXPECT_EQ(json::serialize(timeout),
            R"({"id":3,"error":{"code":"TIMEOUT","message":"node: the command did not finish in time"}})");

  // The client side of the same answers.
  struct Answer {
    std::string payload;
    std::string want;
  };
  // The client expects its answer under id 1, so an answer to request 2 is malformed however good
  // its result.
  std::vector<Answer> answers = {
      {R"({"id":2,"result":{}})", "node: the node's answer is malformed: it answers request 2"},
      {R"({"id":1,"error":{"code":"","message":"x"}})", "node: the node's answer is malformed: an error without a code"},
      {R"({"id":1,"result":5})", "node: the node's answer is malformed: json:"},
      {R"({"id":1})", "node: the node's answer is malformed: json:"},
  };
  for (const auto& a : answers) {
    auto r = decodeAnswer(a.payload, true);
    // A result of 5 passes decodeAnswer, which doesn't look inside results, and fails only when
    // read as a device list. That error is wrapped on the next line so that all rows can be
    // checked alike.
    Error err = r ? deviceListFrom(*r).error() : r.error();
    if (r && err) err = errs::Errorf("%w: %w", ErrControlAnswer, err);
    ASSERT_TRUE(err) << a.payload;
    EXPECT_TRUE(errs::Is(err, ErrControlAnswer));
    EXPECT_TRUE(err.Message().starts_with(a.want)) << err.Message();
  }
  // The client gets back both halves: an error that still matches ErrUnknownDevice, and the node's
  // message word for word.
  auto notFound = decodeAnswer(R"({"id":1,"error":{"code":"NOT_FOUND","message":"node: no device matches: \"abcd\""}})", true);
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(errs::Is(notFound.error(), ErrUnknownDevice));
  EXPECT_EQ(notFound.error().Message(), "node: no device matches: \"abcd\"");
}

// A registry served on a real control socket.
class ControlSocketTest : public ::testing::Test, public registryHost {
 protected:
  // Only the config file and the paths are prepared here, so a test can act before any node runs
  // or without one.
  void SetUp() override {
    cfgPath_ = dir_.file("etc/node.json");
    ASSERT_TRUE(Save(validConfig(), cfgPath_));
    sock_ = dir_.file("run/control.sock");
    ex_ = loops_.Next();
  }
  // A node as it starts: it reads its files now.
  void startServing() {
    auto cfg = loadConfigFile(cfgPath_);
    auto r = registry::newRegistry(*this, cfgPath_, cfg->first, cfg->second, &loops_.Blocking());
    ASSERT_TRUE(r);
    reg_ = std::move(*r);
    reg_->start(ex_);
    // Holds the directory as a running node does, which is how a Commander can tell that a node is
    // there even without its socket.
    lock_ = std::move(*LockConfigDir(dirOf(cfgPath_), 0ms));
    // The context has no deadline; TearDown ends it through the stored cancel function.
    auto [ctx, cancel] = rt::WithCancel({});
    cancel_ = cancel;
    ctl_ = std::make_unique<controlServer>(sock_, log_);
    ctl_->start(ctx, *reg_, group_, ex_);
  }
  void TearDown() override {
    // The checks allow for tests that never started a node. The tasks are told to stop and waited
    // for before the registry is closed, because connection tasks use it through a bare pointer.
    if (cancel_) cancel_();
    if (ctl_) ctl_->close();
    group_.WaitBlocking();
    if (reg_) rt::testing::RunOn(ex_, reg_->close());
  }

  logx::Logger& Log() override { return log_; }
  safe::Group& Tasks() override { return group_; }
  asio::any_io_executor Executor() override { return ex_; }
  bool AllowPrivate() override { return false; }
  void SetAllowPrivate(bool) override {}
  std::string ServingPorts() override { return std::string(defaultPorts); }
  // The control commands need no live session, so asking for one is simply an error.
  Result<std::shared_ptr<liveSession>> NewSession(const std::shared_ptr<nodeSession>&, const handshake::Hello&) override {
    return errs::New("no sessions here");
  }

  // Sends raw bytes and reads the answer's payload ("" when none came).
  std::string exchange(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    (void)::write(fd, bytes.data(), bytes.size());
    // Reads until the node closes the connection, which it does after one answer. Without that
    // close this loop would not end.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    ::close(fd);
    // Drops the four header bytes; an answer with nothing after them counts as none.
    return got.size() > 4 ? got.substr(4) : "";
  }
  std::string request(const std::string& json) {
    // The two high length bytes stay zero, so this framing is right for payloads of up to 65535
    // bytes. A 300-byte request gets 1 and 44 in the low two.
    std::string frame(4, '\0');
    frame[2] = char(json.size() >> 8);
    frame[3] = char(json.size());
    return exchange(frame + json);
  }

  // Members are destroyed in reverse order, so the server and the registry go before the group,
  // the logger and the loops they refer to.
  TempDir dir_;
  std::string cfgPath_, sock_;
  rt::Loops loops_{2};
  asio::any_io_executor ex_;
  logx::CaptureLogger log_;
  safe::Group group_{"control test"};
  std::unique_ptr<registry> reg_;
  std::unique_ptr<controlServer> ctl_;
  DirLock lock_;
  rt::CancelFunc cancel_;
};

TEST_F(ControlSocketTest, AnswersRequests) {
  startServing();
  // A fresh node has no devices, is unlocked and counts one secret. The comparison is on the whole
  // text, so the order of the members is checked too.
  auto list = json::parse(request(R"({"id":7,"method":"devices.list"})"));
  EXPECT_EQ(json::serialize(list), R"({"id":7,"result":{"devices":[],"locked":false,"secrets":1}})");
  EXPECT_NE(request(R"({"id":7,"method":"devices.list","params":{}})").find("\"result\""), std::string::npos);
  EXPECT_NE(request(R"({"id":7,"method":"devices.list","params":{"a":1}})").find("BAD_REQUEST"), std::string::npos);
  // The trailing newline spoils the decoding, so the answer carries id 0 although the request said
  // 7.
  EXPECT_NE(request("{\"id\":7,\"method\":\"devices.list\"}\n").find(R"({"id":0,"error":{"code":"BAD_REQUEST")"),
            std::string::npos);
  // Three characters are refused as an id, while four are looked up and not found. Both pass the
  // dispatcher's own check, which stops only an empty id.
  EXPECT_NE(request(R"({"id":2,"method":"devices.revoke","params":{"id":"abc"}})").find("BAD_REQUEST"),
            std::string::npos);
  EXPECT_NE(request(R"({"id":2,"method":"devices.revoke","params":{"id":"abcd"}})").find("NOT_FOUND"),
            std::string::npos);
  EXPECT_NE(request(R"({"id":2,"method":"devices.revoke"})").find("params.id names no device"), std::string::npos);
  EXPECT_NE(request(R"({"id":2,"method":"nope"})").find("UNKNOWN_METHOD"), std::string::npos);
  // Naming no setting changes nothing and returns the current ones.
  EXPECT_EQ(request(R"({"id":3,"method":"settings.update","params":{}})"),
            R"({"id":3,"result":{"allowPrivate":false,"ports":"tls:443,tls:8443,udp:20000-20999"}})");
  // Which of two spellings of one key counts is never guessed.
  EXPECT_NE(request(R"({"id":5,"method":"settings.update","params":{"ports":"tls:443","Ports":"udp:0"}})")
                .find("given twice"),
            std::string::npos);
  auto bad = request(R"({"id":4,"method":"settings.update","params":{"ports":"udp:0"}})");
  EXPECT_NE(bad.find("INVALID_SETTING"), std::string::npos) << bad;
  // A frame announcing too much is refused by its length alone.
  EXPECT_NE(exchange(std::string("\0\1\0\1", 4)).find("65537 bytes"), std::string::npos);

  // The socket is for its owner alone, and so is the directory, which the node had to create here.
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The child connects under a foreign user id and reports through its exit status: 3 if it couldn't
// change user, 4 if it couldn't connect, 5 if the refusal didn't arrive.
TEST_F(ControlSocketTest, RefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  startServing();
  // The socket and its address are made before the fork, leaving the child little more than system
  // calls.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock_.c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another user by its effective id (what the peer check reads), still
    // root for the path lookup into the node's private directory.
    if (::setresuid(65534, 65534, 0) != 0) ::_exit(3);
    ::setfsuid(0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    // Nothing that allocates after the fork: another thread may have held
    // the allocator's lock at that moment.
    char buf[512];
    // Nothing is sent first: the node refuses by user id before it reads a request, and still says
    // why.
    ssize_t n = ::read(fd, buf, sizeof buf);
    static const char denied[] = R"({"id":0,"error":{"code":"DENIED")";
    // memmem rather than a string search, because the frame's header contains zero bytes.
    bool found = n > 0 && ::memmem(buf, size_t(n), denied, sizeof denied - 1) != nullptr;
    ::_exit(found ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  // Looked at apart from the status, since a child killed by a signal has no exit code to compare.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlSocketTest, SocketPlace) {
  // A directory open to others is refused and left as it is.
  ::mkdir(dir_.file("open").c_str(), 0755);
  auto r = listenControl(dir_.file("open/control.sock"), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrControlDirectory));
  EXPECT_NE(r.error().Message().find("has mode -rwxr-xr-x"), std::string::npos) << r.error().Message();

  // A socket left by a node that died is removed; a live one is not.
  auto first = listenControl(sock_, true);
  ASSERT_TRUE(first);
  // The first listener's descriptor is still open, so the path counts as in use even though nobody
  // accepts on it.
  auto taken = listenControl(sock_, true);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(errs::Is(taken.error(), ErrControlInUse));
  ::close(first->FD);  // the file stays, as after a crash
  auto again = listenControl(sock_, true);
  ASSERT_TRUE(again) << again.error().Message();
  ::close(again->FD);
}

TEST_F(ControlSocketTest, StoppingLeavesANewerSocketAlone) {
  startServing();
  struct stat st{};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  // Another node took the path over (its file replaced ours).
  ::unlink(sock_.c_str());
  // The old file is already gone, so this binds a new one under the same path while the first
  // server still listens on its own.
  auto newer = listenControl(sock_, true);
  ASSERT_TRUE(newer) << newer.error().Message();
  ctl_->close();
  EXPECT_EQ(::stat(sock_.c_str(), &st), 0) << "the newer socket was removed";
  // The path must still lead to the newer node's file; that something exists there would not be
  // enough.
  EXPECT_EQ(st.st_ino, newer->ID.Ino);
  ::close(newer->FD);
}

TEST_F(ControlSocketTest, CommanderUsesTheNodeOrItsFiles) {
  Commander c{cfgPath_, sock_};
  // Nothing runs: the files are used under the lock.
  auto offline = c.SetLocked(true);
  ASSERT_TRUE(offline.result) << offline.result.error().Message();
  EXPECT_TRUE(offline.stopped);
  EXPECT_TRUE(LoadConfig(cfgPath_)->Locked);

  // A node holds the directory but has no socket: retry, then the advice.
  auto held = LockConfigDir(dirOf(cfgPath_), 0ms);
  ASSERT_TRUE(held);
  // A short limit, so the retries give up after 600 ms.
  Commander quick{cfgPath_, sock_, 600ms};
  auto unreachable = quick.Devices();
  ASSERT_FALSE(unreachable.result);
  EXPECT_TRUE(errs::Is(unreachable.result.error(), ErrControlUnreachable));
  EXPECT_NE(unreachable.result.error().Message().find("at " + sock_ + ": it holds " + dirOf(cfgPath_)),
            std::string::npos);
  held->Release();

  // A running node answers, even with an error, and its files stay as the
  // node keeps them.
  startServing();
  auto list = c.Devices();
  ASSERT_TRUE(list.result) << list.result.error().Message();
  EXPECT_FALSE(list.stopped);
  // The lock set while nothing ran was saved, and the node read it on starting.
  EXPECT_TRUE(list.result->Locked);
  std::string before = readFile(cfgPath_);
  auto bad = c.Revoke("abcd");
  ASSERT_FALSE(bad.result);
  // The error crossed the socket as the code NOT_FOUND and must match the node's own error again
  // on this side.
  EXPECT_TRUE(errs::Is(bad.result.error(), ErrUnknownDevice));
  EXPECT_FALSE(bad.stopped);
  auto unlocked = c.SetLocked(false);
  ASSERT_TRUE(unlocked.result) << unlocked.result.error().Message();
  EXPECT_FALSE(unlocked.stopped);
  // The node did the writing here: the command went over the socket, yet the config file has
  // changed.
  EXPECT_NE(readFile(cfgPath_), before);
  auto rotated = c.RotateSecret();
  ASSERT_TRUE(rotated.result);
  EXPECT_TRUE(rotated.result->Rotated);
  // The link handed out must be the one the saved config now yields, or devices would be given a
  // secret the node doesn't keep.
  EXPECT_EQ(rotated.result->Link.Reveal(), Link(*LoadConfig(cfgPath_))->Reveal());
}

}  // namespace
}  // namespace vrx::node
