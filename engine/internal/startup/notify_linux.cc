#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/internal/startup/notify.h"

namespace vrx::startup {

notifier::notifier(logx::Logger& log) : log_(log) {
  const char* s = std::getenv("NOTIFY_SOCKET");
  if (!s || !*s) return;
  if (s[0] != '/' && s[0] != '@') {
    log_.Warn("NOTIFY_SOCKET is neither a path nor an abstract socket; systemd is not notified", "socket", s);
    return;
  }
  addr_ = s;
  const char* pid = std::getenv("WATCHDOG_PID");
  beats_ = !pid || !*pid || std::string(pid) == std::to_string(::getpid());
}

void notifier::send(std::string_view state) {
  if (!addr_) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = std::min(addr_->size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path, addr_->data(), n);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + n);
  int err = 0;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
  } else {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len) < 0) err = errno;
    ::close(fd);
  }
  if (err && !failed_.exchange(true))
    log_.Warn("cannot notify systemd; later failures are not logged", "state", state, "err",
              errs::Errno(err));
}

}  // namespace vrx::startup
