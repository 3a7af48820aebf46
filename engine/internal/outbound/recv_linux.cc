/*
 * Reads and sends UDP datagrams through Linux's batched socket calls without ever waiting, handing
 * EAGAIN back to the caller as the sign to wait for readiness. Reads fill caller-owned slots, and
 * a control message found with them tells whether a slot holds several coalesced datagrams. Sends
 * try one segmented call for a run of equal sizes and fall back to a batch of separate messages.
 * The state kept between calls is a growing per-thread read area and the caller's gso flag.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/internal/outbound/recv.h"

namespace vrx::outbound {

namespace {

// Most bytes one segmented send carries: an IP packet's limit less headers.
constexpr size_t maxSegmented = 65000;
constexpr size_t maxControl = 64;

}  // namespace

std::span<const uint8_t> findControl(std::span<const uint8_t> control, int level, int type, size_t min) {
  size_t off = 0;
  // cmsghdr: length (size_t), level (int), type (int), then the data, all
  // aligned to size_t.
  constexpr size_t hdr = sizeof(cmsghdr);
  constexpr size_t align = sizeof(size_t);
  while (control.size() - off >= 16 && control.size() - off >= hdr) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, hdr);
    // A length below the header's would make the subtraction below wrap, and a zero one would keep
    // the walk in place.
    if (h.cmsg_len < hdr || h.cmsg_len > control.size() - off) return {};
    const size_t n = h.cmsg_len - hdr;
    if (h.cmsg_level == level && h.cmsg_type == type && n >= min) return control.subspan(off + hdr, n);
    // The stored length leaves out padding: with an 8-byte size_t, a 4-byte value has length 20
    // and the next header starts at 24.
    off += (h.cmsg_len + align - 1) / align * align;
  }
  return {};
}

size_t coalescedSize(std::span<const uint8_t> control) {
  auto d = findControl(control, SOL_UDP, UDP_GRO, sizeof(int));
  if (d.empty()) return 0;
  int v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v > 0 ? static_cast<size_t>(v) : 0;
}

// Once this is on, a read needs room for control messages, since the segment size arrives there
// and marks where each datagram ends.
bool enableCoalesced(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

// The area grows but never shrinks; growing frees the old block, so a span from an earlier call on
// this thread must no longer be used.
std::span<uint8_t> coalescedArea(size_t slots) {
  // Left unset: the kernel writes what is read, and a page of it is
  // touched only once a run that long arrives.
  thread_local std::unique_ptr<uint8_t[]> area;
  thread_local size_t size = 0;
  if (size < slots * coalescedSlot) {
    size = slots * coalescedSlot;
    area.reset(new uint8_t[size]);
  }
  return std::span<uint8_t>(area.get(), slots * coalescedSlot);
}

// Needs at least one slot, because a failure is reported in the first.
size_t recvBatch(int fd, std::span<recvSlot> slots, bool (*skip)(int)) {
  const size_t m = std::min(slots.size(), recvBatchMax);
  std::array<mmsghdr, recvBatchMax> msgs{};
  std::array<std::array<iovec, 2>, recvBatchMax> iov{};
  for (size_t i = 0; i < m; i++) {
    recvSlot& s = slots[i];
    // Clears the last result before the kernel is given a pointer into it for the sender's
    // address.
    s.got = received{};
    iov[i][0] = {s.buf.data(), s.buf.size()};
    iov[i][1] = {s.rest.data(), s.rest.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = s.got.from.data();
    h.msg_namelen = static_cast<socklen_t>(s.got.from.capacity());
    h.msg_iov = iov[i].data();
    h.msg_iovlen = s.rest.empty() ? 1 : 2;
    if (!s.control.empty()) {
      h.msg_control = s.control.data();
      h.msg_controllen = s.control.size();
    }
  }
  for (;;) {
    // MSG_TRUNC makes msg_len the full length even when the buffers are shorter: 3000 bytes read
    // into 2048 report 3000.
    const int k = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (k > 0) {
      for (size_t i = 0; i < static_cast<size_t>(k); i++) {
        recvSlot& s = slots[i];
        const msghdr& h = msgs[i].msg_hdr;
        s.got.from.resize(h.msg_namelen);
        s.got.n = msgs[i].msg_len;
        s.got.flags = h.msg_flags;
        if (!s.control.empty()) s.got.control = s.control.first(h.msg_controllen);
      }
      return static_cast<size_t>(k);
    }
    const int e = k == 0 ? EAGAIN : errno;
    // skip must not hold for EAGAIN, or an empty queue would keep this loop spinning.
    if (e == EINTR || (skip && skip(e))) continue;
    slots[0].got.err = e == EWOULDBLOCK ? EAGAIN : e;
    return 0;
  }
}

received recvOnce(int fd, std::span<uint8_t> buf, std::span<uint8_t> control, bool (*skip)(int)) {
  // With no rest part, bytes beyond buf are dropped. The result's control view points into the
  // caller's memory, so it outlives this local slot.
  recvSlot s{buf, control, {}};
  recvBatch(fd, std::span(&s, 1), skip);
  return s.got;
}

sentMany sendMany(int fd, std::span<const std::span<const uint8_t>> datagrams, const void* name, size_t nameLen,
                  std::span<const uint8_t> control, bool& gso) {
  std::array<mmsghdr, sendBatch> msgs;
  std::array<iovec, sendBatch> iov;
  const bool withControl = !control.empty() && control.size() <= maxControl;
  auto header = [&](msghdr& h) {
    h.msg_name = const_cast<void*>(name);
    h.msg_namelen = static_cast<socklen_t>(name ? nameLen : 0);
    if (withControl) {
      h.msg_control = const_cast<uint8_t*>(control.data());
      h.msg_controllen = control.size();
    }
  };
  size_t done = 0;
  while (done < datagrams.size()) {
    const size_t m = std::min(sendBatch, datagrams.size() - done);
    size_t run = 1;
    size_t bytes = datagrams[done].size();
    const size_t segment = bytes;
    // Only the last datagram may be shorter, so a run ends after the first short one. Sizes 1200
    // five times, 700, 1300, 40, 1300 go as a run of six, a run of two, then one alone.
    while (gso && run < m && datagrams[done + run].size() <= segment && bytes + segment <= maxSegmented &&
           datagrams[done + run - 1].size() == segment) {
      bytes += datagrams[done + run].size();
      run++;
    }
    if (run > 1) {
      for (size_t i = 0; i < run; i++) {
        auto d = datagrams[done + i];
        iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      }
      // The caller's control messages, then the segment size.
      alignas(cmsghdr) std::array<uint8_t, maxControl + CMSG_SPACE(sizeof(uint16_t))> ctl{};
      size_t own = 0;
      if (withControl) {
        std::memcpy(ctl.data(), control.data(), control.size());
        own = control.size();
      }
      msghdr msg{};
      // Must come before the control fields are set below, which replace the caller's pointer with
      // the combined buffer.
      header(msg);
      msg.msg_iov = iov.data();
      msg.msg_iovlen = run;
      msg.msg_control = ctl.data();
      msg.msg_controllen = own + CMSG_SPACE(sizeof(uint16_t));
      auto* cm = reinterpret_cast<cmsghdr*>(ctl.data() + own);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits 16 bits: a run has at least two datagrams within maxSegmented, so a segment is at
      // most 32500 bytes.
      const auto size16 = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &size16, sizeof size16);
      ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += run;
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return {done, EAGAIN};
      // Without segmentation offload on the route or in the system, never
      // again; any other refusal (a datagram above the path's size, an
      // ICMP report) is told apart by the sends below.
      if (e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP) gso = false;
    }
    // Also reached after a refused run, with done unchanged, so the same datagrams are tried again
    // one message each.
    for (size_t i = 0; i < m; i++) {
      auto d = datagrams[done + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      header(msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int k = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      // Fewer than m may have left; the next turn starts at the first unsent one, and its error,
      // if it fails again, is then returned with the count.
      done += static_cast<size_t>(k);
      continue;
    }
    const int e = k < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    return {done, e == EWOULDBLOCK ? EAGAIN : e};
  }
  return {done, 0};
}

}  // namespace vrx::outbound
