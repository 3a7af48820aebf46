// The control transport beside the raw socket work it stands on, in the
// same run: a request's round trip against a length-prefixed ping-pong over
// a socketpair, pipelined requests on one loop, and one event published to
// 16 subscribers against writing the same bytes to 16 sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/api/frame.h"
#include "engine/internal/control/server.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/rt/loops.h"

namespace {

using namespace vrx;

// send may take only part of the buffer, so the loop advances by what was accepted until nothing
// is left. MSG_NOSIGNAL turns a closed peer into an error and a false return, where SIGPIPE would
// end the process.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// False covers both an error and end of stream, and the reading threads rely on that to finish
// once their socket is shut down.
bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One frame's body from fd.
bool readFrame(int fd, std::string& body) {
  uint8_t h[4];
  if (!readAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  // The length is big-endian and counts only the body: header bytes 0, 0, 1, 2 give 258.
  size_t n = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
  body.resize(n);
  return readAll(fd, body.data(), n);
}

// Hands the request's params back as its result, so the measured time is the transport's and
// hardly the handler's.
class echoEngine final : public control::Handler {
 public:
  boost::asio::awaitable<Result<std::string>> Handle(Context, control::Caller, std::string, std::string params) override {
    co_return params;
  }
};

// Members are destroyed in reverse order, so the server goes before the loops that ran it.
struct controlServer {
  rt::Loops loops{1};
  std::string dir;
  echoEngine engine;
  std::unique_ptr<control::Server> server;
  rt::CancelFunc stop;
  std::future<Result<void>> run;

  controlServer() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char t[] = "/tmp/vrx-control-bench-XXXXXX";
    dir = ::mkdtemp(t);
    control::Options o;
    o.Handler = &engine;
    o.Dir = dir + "/run";
    server = std::make_unique<control::Server>(o);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    // Run goes on the loop's thread. The constructor then polls until the server reports its pipe,
    // so dial() has an address as soon as construction ends.
    run = boost::asio::co_spawn(loops.Next(), server->Run(ctx), boost::asio::use_future);
    while (server->Pipe().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cancelling comes first, since the wait lasts until Run has returned. Only then is the
  // directory removed, and the server itself is still alive throughout because members outlive
  // this body.
  ~controlServer() {
    stop();
    run.wait();
    std::filesystem::remove_all(dir);
  }
  // The caller owns the returned descriptor and closes it. A failed connect aborts the whole
  // benchmark.
  int dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = localsock::Addr(server->Pipe());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) std::abort();
    return fd;
  }
};

const std::string request = *api::frameOf(R"({"id":1,"method":"ping","params":{"n":1}})");

void BM_RawPingPong(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // The echo side parses and frames each body anew instead of copying bytes through, and leaves
  // its loop when a read or write fails.
  std::thread echo([fd = sv[1]] {
    std::string body;
    while (readFrame(fd, body)) {
      auto f = *api::frameOf(body);
      if (!writeAll(fd, f.data(), f.size())) break;
    }
  });
  std::string body;
  for (auto _ : state) {
    writeAll(sv[0], request.data(), request.size());
    readFrame(sv[0], body);
  }
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown above makes the echo thread's read fail, which lets this join return. The
  // descriptors are closed afterwards, when no thread uses them.
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
// Real time is used because much of the work happens on another thread, which this thread's CPU
// time would miss.
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_ControlRoundTrip(benchmark::State& state) {
  controlServer s;
  int fd = s.dial();
  std::string body;
  for (auto _ : state) {
    writeAll(fd, request.data(), request.size());
    readFrame(fd, body);
  }
  ::close(fd);
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime();

// Requests written in batches of 32 (the most one client has in flight),
// answers read as they come.
void BM_ControlPipelined(benchmark::State& state) {
  controlServer s;
  int fd = s.dial();
  std::string batch;
  for (int i = 0; i < 32; i++) batch += request;
  std::string body;
  for (auto _ : state) {
    writeAll(fd, batch.data(), batch.size());
    // All 32 answers must be consumed here, or the leftovers would be read as the next batch's.
    for (int i = 0; i < 32; i++) readFrame(fd, body);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 32);
  ::close(fd);
}
BENCHMARK(BM_ControlPipelined)->UseRealTime();

constexpr int subscribers = 16;
// 20478 letters and two quotes make a JSON string of exactly 20480 bytes.
const std::string stats = "\"" + std::string(20 * 1024 - 2, 's') + "\"";

// 16 readers that count whole frames.
struct readers {
  std::atomic<int64_t> got{0};
  std::vector<std::thread> threads;
  // Each thread keeps a pointer to this object, so it must stay in place until join() returns.
  void start(const std::vector<int>& fds) {
    for (int fd : fds) {
      threads.emplace_back([this, fd] {
        std::string body;
        while (readFrame(fd, body)) got++;
      });
    }
  }
  // n is a running total since start(), not a count per event, because got is never reset.
  void waitFor(int64_t n) {
    while (got.load() < n) std::this_thread::yield();
  }
  void join() {
    for (auto& t : threads) t.join();
  }
};

// The 99th percentile of per-event times, in microseconds.
double p99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  // The samples are now in ascending order: 200 of them give index 198, and 50 give index 49, the
  // largest.
  return us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
}

// With Arg(1) one subscriber never reads: its socket fills and its event
// slot keeps being replaced, while the others' times should not move.
void BM_PublishTo16(benchmark::State& state) {
  const bool stalled = state.range(0) != 0;
  controlServer s;
  std::vector<int> fds;
  std::string sub = *api::frameOf(R"({"id":1,"method":"events.subscribe","params":{"topics":["stats"]}})");
  std::string body;
  for (int i = 0; i < subscribers; i++) {
    fds.push_back(s.dial());
    writeAll(fds.back(), sub.data(), sub.size());
    // Taking the subscription's answer here keeps it out of the readers' frame count.
    readFrame(fds.back(), body);
  }
  readers r;
  // When stalled, the first descriptor is subscribed but gets no reading thread.
  r.start(std::vector<int>(fds.begin() + (stalled ? 1 : 0), fds.end()));
  int64_t want = 0;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.server->Publish("stats", stats);
    // Only subscribers with a reader are expected: after three events the total is 48, or 45 with
    // one stalled.
    want += subscribers - (stalled ? 1 : 0);
    r.waitFor(want);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p99_us"] = p99(us);
  // Shutdown unblocks the threads waiting in recv, without which join would hang. Closing waits
  // until after the join, so that no descriptor number is reused under a running reader.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  r.join();
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_PublishTo16)->Arg(0)->Arg(1)->UseRealTime();

void BM_RawWriteTo16(benchmark::State& state) {
  std::vector<int> mine, theirs;
  for (int i = 0; i < subscribers; i++) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    mine.push_back(sv[0]);
    theirs.push_back(sv[1]);
  }
  readers r;
  r.start(theirs);
  int64_t want = 0;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The same work the server does once per event: the frame, then one
    // write per subscriber.
    auto f = *api::frameOf(R"({"event":"stats","data":)" + stats + "}");
    // The writes go out one after another while the reader threads drain the other ends in
    // parallel.
    for (int fd : mine) writeAll(fd, f.data(), f.size());
    want += subscribers;
    r.waitFor(want);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p99_us"] = p99(us);
  // Shutting down this end gives the readers on the peer sockets an end of stream, so they finish
  // before either side is closed.
  for (int fd : mine) ::shutdown(fd, SHUT_RDWR);
  r.join();
  for (int fd : mine) ::close(fd);
  for (int fd : theirs) ::close(fd);
}
BENCHMARK(BM_RawWriteTo16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
