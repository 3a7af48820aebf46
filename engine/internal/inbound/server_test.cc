#include "engine/internal/inbound/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/inbound/assoc.h"
#include "engine/internal/inbound/httpreq.h"
#include "engine/internal/inbound/testorigin.h"
#include "engine/internal/rt/testing.h"

namespace vrx::inbound {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A blocking client socket for hand-written bytes.
class rawClient {
 public:
  // host is an address of either family, an IPv6 one with its scope.
  rawClient(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0) return;
    fd_ = ::socket(ai->ai_family, SOCK_STREAM, 0);
    timeval tv{15, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0;
    ::freeaddrinfo(ai);
  }
  ~rawClient() { ::close(fd_); }
  bool Ok() const { return ok_; }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or fewer when the connection ends first.
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Everything up to the end; clean is false when the end was a reset or a
  // timeout.
  Bytes ReadToEnd(bool* clean) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        out.insert(out.end(), buf, buf + r);
        continue;
      }
      *clean = r == 0;
      return out;
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string run(const std::string& cmd) { return rt::testing::CommandOutput(cmd); }

bool haveProgram(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The listener runs on loop 0 and every connection on loop 1, as the engine
// keeps its flows off the loop that runs the proxy: each dispatch and
// association is checked to run on the connection's loop. Loop 2 stands for
// a node connection's carrier.
class ProxyTest : public ::testing::Test {
 protected:
  rt::Loops loops{3, 1};
  testing::DirectDispatch direct{loops};
  logx::CaptureLogger log;
  std::unique_ptr<Server> srv;
  rt::CancelFunc cancel;
  std::future<void> running;
  std::atomic<int> offLoop{0};

  Options options(std::string addr = "127.0.0.1:0") {
    Options o;
    o.Addr = std::move(addr);
    o.Log = &log;
    o.ConnLoop = [this] { return loops.At(1).get_executor(); };
    auto onConnLoop = [this] {
      if (!loops.At(1).get_executor().running_in_this_thread()) offLoop++;
    };
    o.Dispatch = [onConnLoop, d = direct.Func()](Context ctx, flow::Meta m, LookupPtr l) {
      onConnLoop();
      return d(std::move(ctx), std::move(m), std::move(l));
    };
    o.Associate = [onConnLoop, a = direct.Associate()](Context ctx, flow::Meta m, LookupPtr l, ReplierPtr r) {
      onConnLoop();
      return a(std::move(ctx), std::move(m), std::move(l), std::move(r));
    };
    return o;
  }
  void start(Options o, int64_t maxConns = MaxConns) {
    srv = std::make_unique<Server>(std::move(o));
    srv->maxConns_ = maxConns;
    auto [ctx, c] = rt::WithCancel(Context());
    cancel = c;
    running = asio::co_spawn(loops.At(0), srv->Run(ctx), asio::use_future);
    for (int i = 0; i < 500 && !srv->Listening().Bound; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(srv->Listening().Bound) << "the proxy did not start listening";
  }
  uint16_t port() { return srv->Listening().Bound->port(); }
  void TearDown() override {
    if (srv) {
      cancel();
      ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    }
    direct.group.WaitBlocking();
    EXPECT_EQ(offLoop.load(), 0) << "a flow ran off its connection's loop";
  }
};

TEST_F(ProxyTest, RefusalsAndAnswers) {
  auto o = options();
  o.Associate = nullptr;
  start(std::move(o));
  srv->SetAuth("alice", secret::NewText("pw"));
  auto noAddr = [](uint8_t code) { return Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}; };
  std::string bigHead = "GET http://example.com/ HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  std::string status400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct {
    const char* name;
    std::vector<Bytes> sends;
    Bytes want;
  } cases[] = {
      {"request version 4", {{5, 1, 0}, {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}}, {5, 0}},
      {"BIND", {{5, 1, 0}, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}}, [&] {
         Bytes b{5, 0};
         auto r = noAddr(7);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"UDP ASSOCIATE without associations", {{5, 1, 0}, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}, [&] {
         Bytes b{5, 0};
         auto r = noAddr(7);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"address type 2", {{5, 1, 0}, {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}}, [&] {
         Bytes b{5, 0};
         auto r = noAddr(8);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"CONNECT to port 0", {{5, 1, 0}, {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}}, [&] {
         Bytes b{5, 0};
         auto r = noAddr(8);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"no acceptable method", {{5, 1, 9}}, {5, 255}},
      {"wrong password", {{5, 1, 2}, {1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'n', 'o'}}, {5, 2, 1, 1}},
      {"empty user name", {{5, 1, 2}, {1, 0, 2, 'p', 'w'}}, {5, 2, 1, 1}},
      // A SOCKS4 request whose port bytes happen to be line feeds is read
      // as an HTTP request line and refused.
      {"SOCKS4", {{4, 1, '\n', '\n', 127, 0, 0, 1, 0}}, bytesOf(status400)},
      {"malformed HTTP", {bytesOf("GARBAGE\r\n\r\n")}, bytesOf(status400)},
      {"origin-form GET", {bytesOf("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")}, bytesOf(status400)},
      {"https in absolute form", {bytesOf("GET https://x/ HTTP/1.1\r\n\r\n")}, bytesOf(status400)},
      {"oversized header", {bytesOf(bigHead)}, bytesOf(status400)},
  };
  for (const auto& c : cases) {
    rawClient cl("127.0.0.1", port());
    ASSERT_TRUE(cl.Ok());
    for (const auto& s : c.sends) cl.Send(s);
    bool clean = false;
    auto got = cl.ReadToEnd(&clean);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(clean) << c.name << ": the connection did not end cleanly";
  }
}

TEST_F(ProxyTest, RemoteClientsMustLogIn) {
  std::string ip = testing::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "needs an IPv4 address other than loopback";
  start(options("0.0.0.0:0"));
  struct {
    const char* name;
    std::vector<Bytes> sends;
    Bytes want;
  } withoutLogin[] = {
      {"SOCKS5 offering only no login", {{5, 1, 0}}, {5, 255}},
      // No login is configured: every pair is refused.
      {"SOCKS5 login", {{5, 1, 2}, {1, 1, 'a', 1, 'b'}}, {5, 2, 1, 1}},
      {"HTTP", {bytesOf("CONNECT x.example:443 HTTP/1.1\r\n\r\n")}, bytesOf(answerAuthRequired)},
  };
  for (const auto& c : withoutLogin) {
    rawClient cl(ip, port());
    ASSERT_TRUE(cl.Ok());
    for (const auto& s : c.sends) cl.Send(s);
    bool clean = false;
    EXPECT_EQ(cl.ReadToEnd(&clean), c.want) << c.name;
    EXPECT_TRUE(clean) << c.name;
  }
}

// A listener on an IPv6 link-local address relays UDP from a socket bound
// with the listener's scope.
TEST_F(ProxyTest, AssociationOnALinkLocalListener) {
  std::string ip = testing::LinkLocalIPv6();
  if (ip.empty()) GTEST_SKIP() << "needs an interface with an IPv6 link-local address";
  start(options("[" + ip + "]:0"));
  srv->SetAuth("alice", secret::NewText("pw"));
  rawClient cl(ip, port());
  ASSERT_TRUE(cl.Ok()) << ip;
  cl.Send(Bytes{5, 1, 2});
  cl.Send(Bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'});
  cl.Send(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(cl.Read(4), (Bytes{5, 2, 1, 0}));
  auto reply = cl.Read(22);
  ASSERT_EQ(reply.size(), 22u) << "the association was refused";
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{5, 0, 0, 4}));
}

// The dispatcher's refusals as each protocol answers them.
TEST_F(ProxyTest, DispatchRefusals) {
  auto counters = std::make_shared<std::atomic<int>>(0);
  struct counter final : Counter {
    explicit counter(std::shared_ptr<std::atomic<int>> c) : closed(std::move(c)) {}
    void Add(int64_t, int64_t) override {}
    void Close() override { (*closed)++; }
    std::shared_ptr<std::atomic<int>> closed;
  };
  auto o = options();
  o.Dispatch = [counters](Context, flow::Meta m, LookupPtr) -> asio::awaitable<std::pair<Upstream, Error>> {
    Upstream up;
    up.Counter = std::make_shared<counter>(counters);
    Error errors[] = {ErrBlocked,
                      ErrUnavailable,
                      NewDialError(Cause::Refused, errs::New("x")),
                      NewDialError(Cause::HostUnreachable, errs::New("x")),
                      NewDialError(Cause::NetUnreachable, errs::New("x")),
                      NewDialError(Cause::TimedOut, errs::New("x")),
                      NewDialError(Cause::Failed, errs::New("x")),
                      Error{},
                      errs::Errorf("rules: %w", ErrBlocked)};
    co_return std::pair{up, errors[m.Dest.Port - 1]};
  };
  start(std::move(o));
  struct {
    uint16_t port;
    uint8_t socks;
    int http;
  } cases[] = {{1, 2, 403}, {2, 1, 503}, {3, 5, 502}, {4, 4, 502}, {5, 3, 502},
               {6, 6, 504}, {7, 1, 502}, {8, 1, 502}, {9, 2, 403}};
  for (const auto& c : cases) {
    rawClient s("127.0.0.1", port());
    s.Send(Bytes{5, 1, 0});
    s.Send(Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, static_cast<uint8_t>(c.port)});
    bool clean = false;
    Bytes want{5, 0, 5, c.socks, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.ReadToEnd(&clean), want) << "port " << c.port;

    rawClient h("127.0.0.1", port());
    h.Send("CONNECT 10.0.0.1:" + std::to_string(c.port) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(h.ReadToEnd(&clean), bytesOf(StatusAnswer(c.http))) << "port " << c.port;
    // A forwarded request is refused with the same status; the body it sent
    // behind its head, unread by the proxy, is drained, so the client reads
    // its answer and a clean end rather than a reset.
    rawClient f("127.0.0.1", port());
    f.Send("POST http://10.0.0.1:" + std::to_string(c.port) + "/ HTTP/1.1\r\nContent-Length: 32768\r\n\r\n" +
           std::string(32768, 'b'));
    EXPECT_EQ(f.ReadToEnd(&clean), bytesOf(StatusAnswer(c.http))) << "port " << c.port;
    EXPECT_TRUE(clean) << "port " << c.port << ": the answer ended in a reset";
  }
  for (int i = 0; i < 100 && *counters < 27; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*counters, 27);
}

// --- real clients ---

class CurlTest : public ProxyTest {
 protected:
  void SetUp() override {
    if (!haveProgram("curl")) GTEST_SKIP() << "needs curl (scripts/setup installs it)";
    dir = fs::temp_directory_path() / ("vrx-proxy-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    ProxyTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs curl with the proxy arguments over the given URLs, all at once;
  // every file must hold its pattern body. curl's limit only ends a run
  // that hangs: on a loaded machine under the sanitizers a hundred
  // transfers through the node take most of a minute (the test origin's
  // own limit outlasts this one).
  void transfers(const std::string& proxyArgs, const std::vector<std::pair<std::string, size_t>>& urls,
                 const std::string& tag) {
    std::string cmd = "curl --no-progress-meter --noproxy '' --max-time 180 -k --parallel --parallel-max 100 " + proxyArgs;
    for (size_t i = 0; i < urls.size(); i++) {
      cmd += " -o " + (dir / (tag + std::to_string(i))).string() + " '" + urls[i].first + "'";
    }
    std::string out = run(cmd + " 2>&1");
    EXPECT_EQ(out, "") << cmd;
    for (size_t i = 0; i < urls.size(); i++) {
      auto got = readFile(dir / (tag + std::to_string(i)));
      EXPECT_TRUE(got == testing::PatternBody(urls[i].second))
          << tag << " " << urls[i].first << ": " << got.size() << " bytes";
    }
  }

  fs::path dir;
};

// The same transfers relayed direct and through a session stream to the
// test node.
class CurlRoutes : public CurlTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CurlTest::SetUp();
    if (IsSkipped() || !GetParam()) return;
    node = std::make_unique<testing::TestNode>(loops);
    direct.Node = node.get();
    direct.ViaNode = [](const wire::Addr&) { return true; };
  }
  void TearDown() override {
    CurlTest::TearDown();
    if (node) EXPECT_EQ(node->streams.load(), direct.viaNode.load());
    node.reset();
  }
  std::unique_ptr<testing::TestNode> node;
};

INSTANTIATE_TEST_SUITE_P(Routes, CurlRoutes, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "ThroughNode" : "Direct"; });

TEST_P(CurlRoutes, EveryModeWithoutLogin) {
  testing::Origin http(loops, false), https(loops, true);
  start(options());
  std::string proxy = "127.0.0.1:" + std::to_string(port());
  std::string plain = "http://localhost:" + std::to_string(http.Port());
  std::string plainIP = "http://127.0.0.1:" + std::to_string(http.Port());
  std::string tls = "https://localhost:" + std::to_string(https.Port());
  transfers("--socks5-hostname " + proxy, {{plain + "/bytes/1000", 1000}, {tls + "/bytes/70000", 70000}}, "s5h");
  transfers("--socks5 " + proxy, {{plainIP + "/bytes/1", 1}, {plainIP + "/bytes/0", 0}}, "s5");
  transfers("-x http://" + proxy, {{tls + "/bytes/300000", 300000}, {plain + "/bytes/5000", 5000}}, "http");
  transfers("-p -x http://" + proxy, {{plain + "/bytes/12345", 12345}}, "tunnel");
  EXPECT_GT(direct.up.load(), 0);
  EXPECT_GT(direct.down.load(), 300000);
}

TEST_P(CurlRoutes, HundredParallelTransfers) {
  testing::Origin http(loops, false), https(loops, true);
  start(options());
  std::string proxy = "127.0.0.1:" + std::to_string(port());
  std::string plain = "http://localhost:" + std::to_string(http.Port());
  std::string tls = "https://localhost:" + std::to_string(https.Port());
  // Four curl processes with 25 transfers each, all running at once.
  std::vector<std::pair<std::string, std::string>> modes = {
      {"--socks5-hostname " + proxy, plain}, {"--socks5-hostname " + proxy, tls},
      {"-x http://" + proxy, tls}, {"-x http://" + proxy, plain}};
  std::vector<std::future<void>> runs;
  for (size_t m = 0; m < modes.size(); m++) {
    std::vector<std::pair<std::string, size_t>> urls;
    for (size_t i = 0; i < 25; i++) {
      size_t n = 1 + (i * 7919 + m * 104729) % 400000;
      urls.push_back({modes[m].second + "/bytes/" + std::to_string(n), n});
    }
    runs.push_back(std::async(std::launch::async, [this, m, urls, args = modes[m].first] {
      transfers(args, urls, "p" + std::to_string(m) + "-");
    }));
  }
  for (auto& r : runs) r.get();
  EXPECT_EQ(direct.closed.load(), 100);
  if (node) EXPECT_EQ(direct.viaNode.load(), 100);
}

TEST_F(CurlTest, LoginFromAnotherAddress) {
  std::string ip = testing::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "needs an IPv4 address other than loopback";
  testing::Origin http(loops, false), https(loops, true);
  start(options("0.0.0.0:0"));
  srv->SetAuth("alice", secret::NewText("s3cret pw"));
  std::string at = ip + ":" + std::to_string(port());
  std::string plain = "http://localhost:" + std::to_string(http.Port());
  std::string tls = "https://localhost:" + std::to_string(https.Port());
  transfers("-x 'socks5h://alice:s3cret%20pw@" + at + "'", {{plain + "/bytes/777", 777}}, "s5h");
  transfers("-x 'socks5://alice:s3cret%20pw@" + at + "'", {{tls + "/bytes/7777", 7777}}, "s5");
  transfers("-x 'http://alice:s3cret%20pw@" + at + "'", {{tls + "/bytes/77", 77}, {plain + "/bytes/7", 7}}, "http");

  // The proxy's login never reaches the destination.
  std::string head = run("curl -sS --noproxy '' --max-time 20 -x 'http://alice:s3cret%20pw@" + at + "' " + plain +
                         "/head 2>&1");
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;

  // Wrong logins are refused in both protocols.
  std::string code = run("curl -s --noproxy '' --max-time 20 -o /dev/null -w '%{http_code}' -x 'http://alice:nope@" +
                         at + "' " + plain + "/bytes/1");
  EXPECT_EQ(code, "407");
  int rc = std::system(("curl -s --noproxy '' --max-time 20 -o /dev/null -x 'socks5h://alice:nope@" + at + "' " +
                        plain + "/bytes/1")
                           .c_str());
  EXPECT_NE(rc, 0);
}

TEST_P(CurlRoutes, ForwardedBodies) {
  testing::Origin http(loops, false);
  start(options());
  std::string proxy = "-x http://127.0.0.1:" + std::to_string(port());
  std::string url = "http://localhost:" + std::to_string(http.Port()) + "/echo";
  auto body = testing::PatternBody(100000);
  {
    std::ofstream f(dir / "body", std::ios::binary);
    f << body;
  }
  std::string out = run("curl -sS --noproxy '' --max-time 20 " + proxy + " --data-binary @" + (dir / "body").string() +
                        " -o " + (dir / "echoed").string() + " " + url + " 2>&1");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(readFile(dir / "echoed") == body);
  // A chunked body reaches the destination whole and in its framing.
  out = run("curl -sS --noproxy '' --max-time 20 " + proxy + " -H 'Transfer-Encoding: chunked' --data-binary @" +
            (dir / "body").string() + " -o " + (dir / "chunked").string() + " " + url + " 2>&1");
  EXPECT_EQ(out, "");
  auto chunked = readFile(dir / "chunked");
  ChunkScanner s;
  auto used = s.Feed(chunked);
  EXPECT_TRUE(used && s.Done() && *used == chunked.size());
}

// --- UDP associations ---

// The same associations with their datagrams sent direct and through the
// test node's datagram flows.
class UDPRoutes : public ProxyTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!haveProgram("python3")) GTEST_SKIP() << "needs python3 (scripts/setup installs it)";
    if (!GetParam()) return;
    node = std::make_unique<testing::TestNode>(loops);
    direct.Node = node.get();
    direct.ViaNode = [](const wire::Addr&) { return true; };
  }
  void TearDown() override {
    ProxyTest::TearDown();
    node.reset();
  }
  std::unique_ptr<testing::TestNode> node;
};

INSTANTIATE_TEST_SUITE_P(Routes, UDPRoutes, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "ThroughNode" : "Direct"; });

TEST_P(UDPRoutes, AssociationWithAScript) {
  const char* src = std::getenv("VRX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  testing::UDPEcho echo(loops);
  start(options());
  std::string script = std::string(src) + "/engine/internal/inbound/testdata/socks5_udp.py";
  std::string out =
      run("python3 " + script + " 127.0.0.1 " + std::to_string(port()) + " " + std::to_string(echo.Port()) + " 2>&1");
  // The script prints the relay port and then "ok".
  std::istringstream lines(out);
  std::string relayPort, verdict;
  lines >> relayPort >> verdict;
  EXPECT_EQ(verdict, "ok") << out;
  ASSERT_FALSE(relayPort.empty()) << out;
  asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(relayPort)));
  // The association ended with its TCP connection.
  for (int i = 0; i < 200 && srv->IsRelay(relay); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(srv->IsRelay(relay));
  EXPECT_GE(log.Count("inbound association ended"), 1u);
  if (!node) return;
  // The datagrams went through one flow of the session, and the end of the
  // association closed it on the node.
  EXPECT_EQ(node->flows.load(), 1);
  for (int i = 0; i < 200 && node->flowsClosed.load() < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(node->flowsClosed.load(), 1);
}

// An upstream that sends every datagram back itself, names the loop its
// datagrams leave from as the test set it before the last one, and notes
// the loop each Send ran on (-1: none of the test's).
class loopedEcho final : public Datagrams {
 public:
  loopedEcho(ReplierPtr r, rt::Loops& loops) : reply_(std::move(r)), loops_(loops) {}
  void Send(const wire::Addr& dst, std::span<const uint8_t> payload) override {
    int on = -1;
    for (size_t i = 0; i < loops_.Size(); i++)
      if (loops_.At(i).get_executor().running_in_this_thread()) on = static_cast<int>(i);
    ReplierPtr r;
    {
      std::lock_guard l(mu_);
      ran_.push_back(on);
      // What Loop answers after this datagram is fixed before its answer
      // lets the test go on.
      named_ = loop_;
      r = reply_;
    }
    wire::RawAddr src;
    src.Type = wire::AddrIPv4;
    src.IP = dst.IP;
    src.Port = dst.Port;
    if (r) r->Reply(src, payload);
  }
  asio::any_io_executor Loop() override {
    std::lock_guard l(mu_);
    return named_;
  }
  void Close() override {
    std::lock_guard l(mu_);
    closes_++;
    reply_.reset();
  }
  void SetLoop(asio::any_io_executor ex) {
    std::lock_guard l(mu_);
    loop_ = std::move(ex);
  }
  std::vector<int> Ran() {
    std::lock_guard l(mu_);
    return ran_;
  }
  int Closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  ReplierPtr reply_;
  rt::Loops& loops_;
  asio::any_io_executor loop_, named_;
  std::vector<int> ran_;
  int closes_ = 0;
};

asio::awaitable<std::pair<DatagramsPtr, Error>> readyUpstream(DatagramsPtr d) { co_return std::pair{d, Error()}; }

// The relay's reader follows the loop its upstream names, one datagram
// late, and back; no datagram is lost or answered twice on the way, and the
// association ends wherever its reader is: by its control connection or by
// the server's shutdown (in TearDown).
TEST_F(ProxyTest, RelayReadsOnTheLoopItsUpstreamNames) {
  std::mutex mu;
  std::vector<std::shared_ptr<loopedEcho>> ups;
  auto o = options();
  o.Associate = [&](Context, flow::Meta, LookupPtr, ReplierPtr r) {
    auto up = std::make_shared<loopedEcho>(std::move(r), loops);
    std::lock_guard l(mu);
    ups.push_back(up);
    return readyUpstream(up);
  };
  start(std::move(o));
  auto loop = [this](int i) { return i < 0 ? asio::any_io_executor() : asio::any_io_executor(loops.At(size_t(i)).get_executor()); };
  // The shutdown's case comes last: it stops the server.
  for (bool byControl : {true, false}) {
    SCOPED_TRACE(byControl ? "ended by its connection" : "ended by the shutdown");
    auto ctl = std::make_unique<rawClient>("127.0.0.1", port());
    ASSERT_TRUE(ctl->Ok());
    ctl->Send(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    auto rep = ctl->Read(12);
    ASSERT_EQ(rep.size(), 12u);
    ASSERT_EQ(rep[3], 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, rep.data() + 6, 4);
    std::memcpy(&relay.sin_port, rep.data() + 10, 2);
    int app = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(app, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval tv{5, 0};
    setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The loop the upstream names before each datagram, and the loop the
    // reader hands that datagram over on: the connection's (1) first.
    struct step {
      int names, ranOn;
    } steps[] = {{-1, 1}, {0, 1}, {0, 0}, {-1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    std::shared_ptr<loopedEcho> up;
    for (size_t i = 0; i < std::size(steps); i++) {
      if (up) up->SetLoop(loop(steps[i].names));
      uint8_t out[11] = {0, 0, 0, 1, 127, 0, 0, 1, 0, 9, uint8_t(i)};
      ASSERT_EQ(::sendto(app, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay), ssize_t(sizeof out));
      uint8_t in[64];
      ASSERT_EQ(::recv(app, in, sizeof in, 0), ssize_t(sizeof out)) << "datagram " << i;
      EXPECT_EQ(in[10], uint8_t(i));
      if (!up) {
        std::lock_guard l(mu);
        ASSERT_FALSE(ups.empty());
        up = ups.back();
      }
    }
    std::vector<int> want;
    for (auto& s : steps) want.push_back(s.ranOn);
    EXPECT_EQ(up->Ran(), want);
    uint8_t none[64];
    EXPECT_LT(::recv(app, none, sizeof none, MSG_DONTWAIT), 0) << "an answer came twice";
    ::close(app);
    asio::ip::udp::endpoint ep(asio::ip::address_v4::loopback(), ntohs(relay.sin_port));
    if (byControl) {
      ctl.reset();
      for (int i = 0; i < 500 && srv->IsRelay(ep); i++) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(srv->IsRelay(ep));
    } else {
      cancel();
      ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the association kept the server running";
    }
    for (int i = 0; i < 500 && up->Closes() == 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(up->Closes(), 1);
  }
}

// A session stream that names a loop and echoes its connection's bytes
// until their end, noting the loop its relay ran on.
class loopedStream final : public relay::SessionStream {
 public:
  loopedStream(asio::any_io_executor named, rt::Loops& loops) : named_(std::move(named)), loops_(loops) {}
  asio::awaitable<Result<void>> WaitEstablished(Context) override { co_return Result<void>(); }
  void Reset(wire::ErrorCode) override { resets++; }
  asio::awaitable<void> Relay(Context, safe::Group&, netconn::ConnPtr conn, wire::ErrorCode) override {
    for (size_t i = 0; i < loops_.Size(); i++)
      if (loops_.At(i).get_executor().running_in_this_thread()) ranOn = static_cast<int>(i);
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      auto w = co_await conn->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    conn->Close();
  }
  asio::awaitable<void> RelayRequest(Context, safe::Group&, netconn::ConnPtr conn, wire::ErrorCode,
                                     relay::SendFunc) override {
    conn->Close();
    co_return;
  }
  asio::any_io_executor Loop() override { return named_; }

  std::atomic<int> ranOn{-1}, resets{0};

 private:
  asio::any_io_executor named_;
  rt::Loops& loops_;
};

asio::awaitable<std::pair<Upstream, Error>> streamUpstream(relay::StreamPtr st) {
  Upstream up;
  up.Stream = std::move(st);
  co_return std::pair{up, Error()};
}

// A flow through a stream is relayed on the loop the stream names, unless
// that is the listener's, with its connection and the bytes the client sent
// right behind its request.
TEST_F(ProxyTest, StreamRelayMovesToTheLoopItsStreamNames) {
  std::shared_ptr<loopedStream> st;
  auto o = options();
  o.Dispatch = [&](Context, flow::Meta, LookupPtr) { return streamUpstream(st); };
  start(std::move(o));
  struct step {
    int names, ranOn;
  } steps[] = {{2, 2}, {0, 1}, {-1, 1}, {1, 1}};
  for (auto [names, ranOn] : steps) {
    SCOPED_TRACE("the stream names loop " + std::to_string(names));
    st = std::make_shared<loopedStream>(
        names < 0 ? asio::any_io_executor() : asio::any_io_executor(loops.At(size_t(names)).get_executor()), loops);
    rawClient c("127.0.0.1", port());
    ASSERT_TRUE(c.Ok());
    Bytes hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80, 'p', 'i', 'n', 'g'};
    c.Send(hello);
    auto rep = c.Read(12);
    ASSERT_EQ(rep.size(), 12u);
    EXPECT_EQ(rep[3], 0);
    EXPECT_EQ(c.Read(4), bytesOf("ping"));
    c.Send("pong");
    EXPECT_EQ(c.Read(4), bytesOf("pong"));
    ::shutdown(c.Fd(), SHUT_WR);
    bool clean = false;
    EXPECT_TRUE(c.ReadToEnd(&clean).empty());
    EXPECT_TRUE(clean);
    EXPECT_EQ(st->ranOn.load(), ranOn);
    EXPECT_EQ(st->resets.load(), 0);
  }
}

// --- the listener ---

TEST_F(ProxyTest, ListenerKeepsMovesAndRestores) {
  start(options());
  uint16_t p = port();
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(); i++) std::this_thread::sleep_for(10ms);
    return pred();
  };
  // The port it got, and the same address IPv4-mapped, keep the listener.
  srv->Rebind("127.0.0.1:" + std::to_string(p));
  srv->Rebind("[::ffff:127.0.0.1]:" + std::to_string(p));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Count("inbound listening"), 1u);
  EXPECT_FALSE(srv->Listening().Err);

  // Moving in place: the old listener holds the port, so it is closed, the
  // new address bound, and clients on loopback still come in.
  srv->Rebind("0.0.0.0:" + std::to_string(p));
  ASSERT_TRUE(waitFor([&] { return srv->Listening().Bound && srv->Listening().Bound->address().is_unspecified(); }));
  EXPECT_EQ(srv->Listening().Bound->port(), p);
  {
    rawClient c("127.0.0.1", p);
    c.Send(Bytes{5, 1, 0});
    EXPECT_EQ(c.Read(2), (Bytes{5, 0}));
  }

  // An address that cannot be bound: the error shows, the listener stays.
  srv->Rebind("192.0.2.254:" + std::to_string(p));
  // The error is published before the warning is logged.
  ASSERT_TRUE(waitFor([&] {
    return srv->Listening().Err && log.Count("inbound port unavailable, retrying") >= 1;
  }));
  EXPECT_TRUE(srv->Listening().Bound.has_value());

  // A move to a fresh port closes the old one.
  srv->Rebind("127.0.0.1:0");
  ASSERT_TRUE(waitFor([&] { return srv->Listening().Bound && srv->Listening().Bound->port() != p; }));
  EXPECT_FALSE(srv->Listening().Err);
  rawClient old("127.0.0.1", p);
  EXPECT_FALSE(old.Ok());
  EXPECT_EQ(srv->Addr()->port(), srv->Listening().Bound->port());
}

TEST_F(ProxyTest, ConnectionLimit) {
  start(options(), 3);
  std::vector<std::unique_ptr<rawClient>> held;
  for (int i = 0; i < 3; i++) held.push_back(std::make_unique<rawClient>("127.0.0.1", port()));
  // Each of the three is being served: its greeting is answered.
  for (auto& c : held) {
    c->Send(Bytes{5, 1, 0});
    EXPECT_EQ(c->Read(2), (Bytes{5, 0}));
  }
  {
    rawClient fourth("127.0.0.1", port());
    fourth.Send(Bytes{5, 1, 0});
    bool clean = false;
    EXPECT_EQ(fourth.ReadToEnd(&clean), Bytes{});
  }
  held.pop_back();
  Bytes got;
  for (int i = 0; i < 100 && got.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    rawClient next("127.0.0.1", port());
    next.Send(Bytes{5, 1, 0});
    got = next.Read(2);
  }
  EXPECT_EQ(got, (Bytes{5, 0}));
}

}  // namespace
}  // namespace vrx::inbound
