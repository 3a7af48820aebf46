#include <sys/socket.h>

#include <cerrno>

#include "engine/internal/outbound/recv.h"

namespace vrx::outbound {

received recvOnce(int fd, std::span<uint8_t> buf, std::span<uint8_t> control, bool (*skip)(int)) {
  received r;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = r.from.data();
    msg.msg_namelen = static_cast<socklen_t>(r.from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!control.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
    }
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      r.from.resize(msg.msg_namelen);
      r.n = static_cast<size_t>(n);
      r.flags = msg.msg_flags;
      if (!control.empty()) r.control = control.first(msg.msg_controllen);
      return r;
    }
    int e = errno;
    if (e == EINTR || (skip && skip(e))) continue;
    r.err = e == EWOULDBLOCK ? EAGAIN : e;
    return r;
  }
}

}  // namespace vrx::outbound
