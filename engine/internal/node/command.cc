/*
 * Runs the node's administrative commands. Commander's methods hand do_ a control method name, its
 * parameters and two callbacks, one for the running node's answer and one that works on the files.
 * do_ tries callControl first, which connects, sends one frame and reads one back, and turns to
 * the file callback only when the connection failed and the directory lock could be taken.
 * Whichever callback runs leaves its result in a local optional that finish turns into a
 * commandResult. One deadline, fixed at the start of do_, limits the retries.
 */
#include "engine/internal/node/command.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/json/parser.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/controlproto.h"
#include "engine/internal/node/lock.h"

namespace vrx::node {

namespace json = boost::json;
using clock = std::chrono::steady_clock;

namespace {

// Connects within the limit; the socket's reads and writes then stop at the
// deadline.
Result<int> dialControl(const std::string& path, clock::time_point deadline) {
  // On success the caller owns the returned descriptor and must close it; on each failure after
  // the socket was opened it is closed here.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed array must keep a byte for the terminator, hence >= and not >. With Linux's
  // 108-byte sun_path the longest path accepted is 107 bytes.
  if (path.size() >= sizeof a.sun_path) return errs::PathError(ENAMETOOLONG, "dial unix", path);
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errs::PathError(errno, "dial unix", path);
  // Connecting gets at most connectLimit, even when the command as a whole may take longer: with
  // 10 s left the connect stops after 2 s, with 1 s left after 1 s.
  auto connectBy = std::min(deadline, clock::now() + connectLimit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // The error is built before close, which may overwrite errno.
      Error e = errs::PathError(errno, "dial unix", path);
      ::close(fd);
      return e;
    }
    pollfd p{fd, POLLOUT, 0};
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(connectBy - clock::now()).count());
    // A negative timeout would make poll wait without end, so a moment already past becomes 0, a
    // single check.
    int rc = ::poll(&p, 1, std::max(ms, 0));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // That the socket became writable does not say the connect succeeded; its outcome is read from
    // SO_ERROR.
    if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      Error e = errs::PathError(rc == 0 ? ETIMEDOUT : (soErr ? soErr : errno), "dial unix", path);
      ::close(fd);
      return e;
    }
  }
  // Back to blocking mode, since a non-blocking socket returns EAGAIN at once and would ignore the
  // timeouts set below.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // At least 1 ms, because a zero timeval means no timeout at all. With 9.5 s left, us is 9500000
  // and tv becomes 9 s and 500000 us.
  auto left = std::max<clock::duration>(deadline - clock::now(), std::chrono::milliseconds(1));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL makes a closed peer an EPIPE error here and not a SIGPIPE that could end the
// process.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket EAGAIN means the send timeout ran out, so it is reported as a
      // timeout.
      return errs::Errno(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Fills buf with exactly n bytes or fails; a peer that closes early is an error even before the
// first byte. With n of 0 it succeeds without reading.
Result<void> readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errs::Errno(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    if (got == 0) return errs::New("unexpected EOF");
    buf += got;
    n -= size_t(got);
  }
  return {};
}

// The header is read first and controlFrameLength may refuse it, so the payload is allocated only
// for an accepted length.
Result<std::string> readControlFrame(int fd) {
  std::array<uint8_t, controlHeaderLen> h{};
  if (auto r = readFull(fd, reinterpret_cast<char*>(h.data()), h.size()); !r) return r.error();
  auto n = controlFrameLength(h);
  if (!n) return n.error();
  std::string payload(*n, '\0');
  if (auto r = readFull(fd, payload.data(), payload.size()); !r) return r.error();
  return payload;
}

}  // namespace

// Only a failed connect sets dialFailed. Later errors leave it false, because the node may already
// have acted on the request and do_ must not go on to the files.
controlExchangeResult callControl(const std::string& path, const std::string& method,
                                  const std::optional<json::value>& params, clock::time_point deadline,
                                  bool wantResult) {
  controlExchangeResult out;
  auto fd = dialControl(path, deadline);
  if (!fd) {
    out.err = fd.error();
    out.dialFailed = true;
    return out;
  }
  json::object req;
  // Each connection carries a single request, so a fixed id is enough.
  req["id"] = 1;
  req["method"] = method;
  if (params) req["params"] = *params;
  auto frame = encodeControlFrame(req);
  if (!frame) {
    ::close(*fd);
    out.err = frame.error();
    return out;
  }
  if (auto w = writeAll(*fd, *frame); !w) {
    ::close(*fd);
    out.err = errs::Errorf("node: sending the command to %s: %w", path, w.error());
    return out;
  }
  auto payload = readControlFrame(*fd);
  ::close(*fd);
  if (!payload) {
    out.err = errs::Errorf("node: reading the answer from %s: %w", path, payload.error());
    return out;
  }
  auto r = decodeAnswer(*payload, wantResult);
  if (!r) out.err = r.error();
  else out.result = std::move(*r);
  return out;
}

// The returned bool tells whether offline ran, and finish passes it on as stopped. Both callbacks
// run inside this call, so they may capture the caller's locals by reference.
std::pair<bool, Error> Commander::do_(std::string method, std::optional<json::value> params, bool wantResult,
                                      const decodeFn& decode, const std::function<Error()>& offline) {
  // A wait of zero or less selects commandLimit.
  auto limit = wait.count() > 0 ? clock::duration(wait) : clock::duration(commandLimit);
  auto deadline = clock::now() + limit;
  std::string path = ControlPath(ControlPathText);
  std::string dir = dirOf(ConfigPath);
  for (;;) {
    auto x = callControl(path, method, params, deadline, wantResult);
    // Once connected, the answer is final, error or not. Trying again could carry out a command
    // such as secret.rotate twice.
    if (!x.dialFailed) {
      if (x.err) return {false, x.err};
      return {false, decode(wantResult ? &x.result : nullptr)};
    }
    // Waiting would not change the socket's permissions, so this ends the loop at once.
    if (errs::Is(x.err, std::errc::permission_denied))
      return {false, errs::Errorf("%w; run the command as root or as the node's user", x.err)};
    if (auto present = configPresent(ConfigPath); !present) return {false, present.error()};
    // Holding the lock shows that no node is using the directory, so the files may be changed. The
    // lock is not waited for here, as the loop does the waiting and tries the socket again each
    // time.
    auto lock = LockConfigDir(dir, std::chrono::milliseconds(0));
    if (lock) {
      Error e = offline();
      lock->Release();
      return {true, e};
    }
    // ErrNodeRunning may pass, for instance while a node is starting and its socket does not
    // answer yet, so only this error leads to another round.
    if (!errs::Is(lock.error(), ErrNodeRunning)) return {false, lock.error()};
    auto now = clock::now();
    if (now >= deadline) {
      return {false, errs::Errorf("%w at %s: it holds %s, so the files were not edited. Under Docker, run the "
                                  "command in the node's container (docker exec vrx-node /vrx-node ...), started "
                                  "with --tmpfs /run/vrx-node",
                                  ErrControlUnreachable, path, dir)};
    }
    // The last sleep is cut to the time left. With a wait of 600 ms and connects that fail at
    // once, the attempts come at about 0, 250, 500 and 600 ms.
    std::this_thread::sleep_for(std::min<clock::duration>(socketRetry, deadline - now));
  }
}

namespace {

template <class T, class F>
Error decodeInto(const json::value* v, std::optional<T>& out, F from) {
  // A null v leaves out empty, which finish then reports as an answer without a result.
  if (!v) return {};
  auto r = from(*v);
  if (!r) return errs::Errorf("%w: %w", ErrControlAnswer, r.error());
  out = std::move(*r);
  return {};
}

// An error wins over a value, and having neither is an error too, so result never holds a
// default-made value by accident.
template <class T>
commandResult<T> finish(std::pair<bool, Error> r, std::optional<T>& value) {
  commandResult<T> out;
  out.stopped = r.first;
  if (r.second) out.result = Result<T>(boost::system::in_place_error, r.second);
  else if (value) out.result = Result<T>(boost::system::in_place_value, std::move(*value));
  else out.result = Result<T>(boost::system::in_place_error, errs::Errorf("%w: %w", ErrControlAnswer, errs::New("no result")));
  return out;
}

}  // namespace

commandResult<DeviceList> Commander::Devices() {
  std::optional<DeviceList> value;
  auto r = do_("devices.list", std::nullopt, true,
               [&](const json::value* v) { return decodeInto(v, value, deviceListFrom); },
               [&]() -> Error {
                 auto l = OfflineDevices(ConfigPath);
                 if (!l) return l.error();
                 value = std::move(*l);
                 return {};
               });
  return finish(r, value);
}

commandResult<Outcome> Commander::Revoke(std::string id) {
  std::optional<Outcome> value;
  json::object params;
  params["id"] = id;
  // The id goes to the node in params and to offlineRevoke directly; only one of the two is used.
  auto r = do_("devices.revoke", json::value(params), true,
               [&](const json::value* v) { return decodeInto(v, value, outcomeFrom); },
               [&]() -> Error {
                 auto o = offlineRevoke(ConfigPath, id, writeKeepingOwner);
                 if (!o) return o.error();
                 value = std::move(*o);
                 return {};
               });
  return finish(r, value);
}

commandResult<Outcome> Commander::RotateSecret() {
  std::optional<Outcome> value;
  auto r = do_("secret.rotate", std::nullopt, true,
               [&](const json::value* v) { return decodeInto(v, value, outcomeFrom); },
               [&]() -> Error {
                 auto o = offlineRotate(ConfigPath, writeKeepingOwner);
                 if (!o) return o.error();
                 value = std::move(*o);
                 return {};
               });
  return finish(r, value);
}

commandResult<bool> Commander::SetLocked(bool locked) {
  // Set beforehand because the node sends no result for this command. True therefore means the
  // change was made, also when unlocking, and not that the devices are locked.
  std::optional<bool> value = true;
  auto r = do_(locked ? "devices.lock" : "devices.unlock", std::nullopt, false,
               [&](const json::value*) { return Error{}; },
               [&]() -> Error {
                 auto o = offlineSetLocked(ConfigPath, locked, writeKeepingOwner);
                 return o ? Error{} : o.error();
               });
  return finish(r, value);
}

commandResult<node::Settings> Commander::Settings() {
  std::optional<node::Settings> value;
  auto r = do_("settings.get", std::nullopt, true,
               [&](const json::value* v) { return decodeInto(v, value, settingsFrom); },
               [&]() -> Error {
                 auto s = OfflineSettings(ConfigPath);
                 if (!s) return s.error();
                 value = std::move(*s);
                 return {};
               });
  return finish(r, value);
}

// Only the settings present in u are sent, so a change to one cannot overwrite the other. The
// answer holds the settings after the change.
commandResult<node::Settings> Commander::updateSettings(settingsUpdate u) {
  std::optional<node::Settings> value;
  json::object params;
  if (u.AllowPrivate) params["allowPrivate"] = *u.AllowPrivate;
  if (u.Ports) params["ports"] = *u.Ports;
  auto r = do_("settings.update", json::value(params), true,
               [&](const json::value* v) { return decodeInto(v, value, settingsFrom); },
               [&]() -> Error {
                 auto s = offlineUpdateSettings(ConfigPath, u, writeKeepingOwner);
                 if (!s) return s.error();
                 value = std::move(*s);
                 return {};
               });
  return finish(r, value);
}

commandResult<node::Settings> Commander::SetAllowPrivate(bool allow) {
  return updateSettings(settingsUpdate{allow, std::nullopt});
}

commandResult<node::Settings> Commander::SetPorts(std::string ports) {
  return updateSettings(settingsUpdate{std::nullopt, std::move(ports)});
}

}  // namespace vrx::node
