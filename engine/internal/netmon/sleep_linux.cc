// Sleep and resume as logind announces them: its PrepareForSleep signal on
// the system bus, true before the machine sleeps and false once it woke.
// The bus connection is driven by the monitor's loop; nothing here blocks.
#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/netmon/monitor.h"

namespace vrx::netmon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
constexpr uint32_t powerSuspend = 4;
constexpr uint32_t powerResume = 7;

Error busError(std::string_view op, int r, const sd_bus_error* e = nullptr) {
  if (e && sd_bus_error_is_set(e)) {
    return errs::Errorf("netmon: %s: %w", op, errs::New(e->message ? e->message : e->name));
  }
  return errs::Errorf("netmon: %s: %w", op, errs::Errno(-r));
}

// What the bus callbacks report back to the watching task.
struct sleepWatch {
  Monitor* m = nullptr;
  bool subscribed = false;
  Error failed;
};

int onPrepareForSleep(sd_bus_message* msg, void* data, sd_bus_error*) {
  auto* w = static_cast<sleepWatch*>(data);
  int sleeping = 0;
  // A malformed signal is not a sleep or a resume.
  if (sd_bus_message_read(msg, "b", &sleeping) < 0) return 0;
  w->m->powerChanged(sleeping ? powerSuspend : powerResume);
  return 0;
}

int onSubscribed(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* w = static_cast<sleepWatch*>(data);
  if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
    w->failed = errs::Errorf("%w: %w", errSleepRegistration, busError("AddMatch", -EIO, e));
    return 0;
  }
  w->subscribed = true;
  w->m->sleepWatched();
  return 0;
}

struct busCloser {
  sd_bus* bus = nullptr;
  ~busCloser() {
    // Nothing of ours is left to send; closing must not wait on the bus.
    if (bus) sd_bus_close_unref(bus);
  }
};

}  // namespace

asio::awaitable<Error> watchLogind(Context ctx, Monitor& m, std::string address) {
  busCloser c;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&c.bus);
  } else {
    r = sd_bus_new(&c.bus);
    if (r >= 0) r = sd_bus_set_address(c.bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(c.bus, 1);
    if (r >= 0) r = sd_bus_start(c.bus);
  }
  if (r < 0) co_return busError("connecting to the system bus", r);

  sleepWatch w{&m};
  // The bus checks that the sender owns logind's name, so no other client
  // of the bus can announce a resume.
  r = sd_bus_match_signal_async(c.bus, nullptr, logindService, logindPath, logindManager, "PrepareForSleep",
                                onPrepareForSleep, onSubscribed, &w);
  if (r < 0) co_return errs::Errorf("%w: %w", errSleepRegistration, busError("AddMatch", r));

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sock(ex);
  asio::steady_timer timer(ex);
  struct releaser {
    asio::posix::stream_descriptor& s;
    ~releaser() {
      // The descriptor is the bus's to close.
      if (s.is_open()) s.release();
    }
  } rel{sock};
  int fd = sd_bus_get_fd(c.bus);
  if (fd < 0) co_return busError("reading the bus connection", fd);
  sock.assign(fd);

  while (!ctx.IsDone()) {
    do {
      r = sd_bus_process(c.bus, nullptr);
    } while (r > 0 && !w.failed);
    if (w.failed) co_return w.failed;
    if (r < 0) co_return busError("reading the system bus", r);
    int events = sd_bus_get_events(c.bus);
    if (events < 0) co_return busError("reading the system bus", events);
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(c.bus, &until);
    // sd-bus gives its deadline on CLOCK_MONOTONIC, the steady clock's.
    auto deadline = until == UINT64_MAX
                        ? std::chrono::steady_clock::now() + std::chrono::hours(1)
                        : std::chrono::steady_clock::time_point(std::chrono::microseconds(until));
    timer.expires_at(deadline);
    auto wait = (events & POLLOUT) ? asio::posix::stream_descriptor::wait_write
                                   : asio::posix::stream_descriptor::wait_read;
    auto woke = co_await (sock.async_wait(wait, asio::use_awaitable) || timer.async_wait(asio::use_awaitable) ||
                          ctx.Done());
    if (woke.index() == 2) break;
  }
  co_return Error{};
}

}  // namespace vrx::netmon
