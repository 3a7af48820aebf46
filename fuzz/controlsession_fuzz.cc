// A whole control server session fed a hostile byte stream over a real
// socket. Whatever a client sends, the server never crashes, answers only
// well-formed frames and never more answers than complete requests plus
// events, keeps no more requests running than its limit, ends the session
// soon after the client is done, and goes on serving the next client.
//
// The first input byte sets how the client behaves: bit 0 makes it read only
// once its writes stall (a slow reader, 5 ms behind), bit 1 publishes a status event
// while the session runs. The rest is what the client writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "engine/api/frame.h"
#include "engine/internal/control/server.h"
#include "engine/internal/rt/loops.h"

using namespace vrx;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "controlsession: %s\n", why);
  std::abort();
}

// A few methods that show how the server treats results, errors, crashes,
// slow work and large answers; it counts what runs at once.
class sessionHandler final : public control::Handler {
 public:
  std::atomic<int> running{0};

  boost::asio::awaitable<Result<std::string>> Handle(Context ctx, control::Caller, std::string method,
                                                     std::string params) override {
    struct count {
      std::atomic<int>& n;
      explicit count(std::atomic<int>& n) : n(n) {
        // One client at a time: its requests are all that can run.
        if (++n > static_cast<int>(control::maxInflight)) fail("more requests running than the limit");
      }
      ~count() { --n; }
    } counted(running);
    if (method == "echo") co_return params;
    if (method == "fail") co_return api::Error{"NOPE", "no such thing"}.Err();
    if (method == "crash") throw std::runtime_error("boom");
    if (method == "wait") {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await (t.async_wait(boost::asio::use_awaitable) || ctx.Done());
      co_return std::string();
    }
    if (method == "big") {
      // A JSON string of up to 64 KiB: the 64 answers a client may leave
      // unread fill 4 MiB.
      size_t n = 2 + (params.size() * 1024) % (64 << 10);
      co_return "\"" + std::string(n - 2, 'x') + "\"";
    }
    co_return api::Error{"UNKNOWN_METHOD", "no such method"}.Err();
  }
};

struct serverUnderTest {
  rt::Loops loops{1};
  std::string dir;
  sessionHandler handler;
  std::unique_ptr<control::Server> server;
  Context ctx;
  rt::CancelFunc stop;
  std::future<Result<void>> run;

  serverUnderTest() {
    char t[] = "/tmp/vrx-controlsession-XXXXXX";
    if (!::mkdtemp(t)) fail("mkdtemp");
    dir = t;
    control::Options o;
    o.Handler = &handler;
    o.Dir = dir + "/run";
    o.Store = dir + "/store";
    o.Timing.FrameTimeout = 50ms;
    o.Timing.WriteTimeout = 200ms;
    o.Log = &logx::Discard();
    server = std::make_unique<control::Server>(o);
    std::tie(ctx, stop) = rt::WithCancel(rt::Background());
    run = boost::asio::co_spawn(loops.Next(), server->Run(ctx), boost::asio::use_future);
    for (int i = 0; i < 1000 && server->Pipe().empty(); i++) std::this_thread::sleep_for(2ms);
    if (server->Pipe().empty()) fail("the server never listened");
    std::atexit([] { std::filesystem::remove_all(instance().dir); });
  }

  static serverUnderTest& instance() {
    // Never destroyed: libFuzzer may exit from any thread.
    static auto* s = new serverUnderTest();
    return *s;
  }
};

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof(a.sun_path) - 1));
  // The previous session may still be leaving: the server takes 16 at once.
  for (int i = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0; i++) {
    if (i == 200) fail("the server stopped accepting");
    std::this_thread::sleep_for(5ms);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Complete frames in bytes; each one is a request the server may answer.
size_t framesIn(std::string_view bytes) {
  size_t n = 0;
  for (;;) {
    auto r = api::SplitFrame(bytes);
    if (!r || r->Size == 0) return n;
    n++;
    bytes.remove_prefix(r->Size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& s = serverUnderTest::instance();
  const bool slowReader = data[0] & 1;
  const bool publish = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  int fd = dial(s.server->Pipe());
  std::string got;
  size_t sent = 0;
  bool halfClosed = false, published = false;
  auto stalledSince = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) fail("the session never ended");
    if (sent == in.size() && !halfClosed) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    if (publish && !published && sent * 2 >= in.size()) {
      s.server->Publish("status", R"({"state":"connected"})");
      published = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    ::poll(&p, 1, 10);
    if (!halfClosed && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        stalledSince = std::chrono::steady_clock::now();
      } else if (n < 0 && errno != EAGAIN) {
        // Cut by the server: it owes nothing more than what it sent.
        halfClosed = true;
      }
    }
    bool mayRead = !slowReader || halfClosed || std::chrono::steady_clock::now() - stalledSince > 5ms;
    if (!mayRead || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    bool ended = false;
    for (;;) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > (64u << 20)) fail("answers beyond any bound");
        continue;
      }
      ended = n == 0 || errno != EAGAIN;
      break;
    }
    if (ended) break;
  }
  ::close(fd);

  // Every answer is a whole frame of a JSON object; a cut connection may end
  // inside the last one.
  size_t answers = 0;
  std::string_view rest = got;
  for (;;) {
    auto r = api::SplitFrame(rest);
    if (!r) fail("a malformed frame from the server");
    if (r->Size == 0) break;
    boost::system::error_code ec;
    auto v = boost::json::parse(r->Body, ec);
    if (ec || !v.is_object()) fail("an answer that is not a JSON object");
    answers++;
    rest.remove_prefix(r->Size);
  }
  if (answers > framesIn(in) + (published ? 1 : 0)) fail("more answers than requests and events");
  return 0;
}
