// Reads and sends of a datagram socket without waiting: the steps every
// reader and batching writer of the package repeats between its waits for
// readiness.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace vrx::outbound {

// What one read found.
struct received {
  int err = 0;    // 0: a datagram; EAGAIN: none queued; else the failure
  size_t n = 0;   // the datagram's full length: above the buffer's when cut
  int flags = 0;  // the message flags (MSG_TRUNC, MSG_CTRUNC)
  boost::asio::ip::udp::endpoint from;
  // The control messages read, within the buffer given; empty without one.
  std::span<const uint8_t> control;
};

// Reads one datagram from fd into buf and, when control is not empty, its
// control messages into control. An interrupted read, and an error for
// which skip holds (errors the kernel reports for earlier datagrams), are
// read past.
received recvOnce(int fd, std::span<uint8_t> buf, std::span<uint8_t> control = {}, bool (*skip)(int) = nullptr);

// Datagrams one read takes at most.
inline constexpr size_t recvBatchMax = 16;

// One datagram's place in a batched read: where it goes, and what the read
// found there.
struct recvSlot {
  std::span<uint8_t> buf;
  std::span<uint8_t> control;  // empty: none wanted
  received got;
  // Where the bytes beyond buf go, when not empty: a second part of the
  // same read, so that a datagram lands in a buffer of its own and only a
  // longer one (a run of them read whole) spills over.
  std::span<uint8_t> rest;
};

// Reads up to recvBatchMax datagrams from fd in one system call, in order,
// one per slot, as recvOnce reads one. Returns how many; none when the
// first slot's got.err tells why (EAGAIN: none queued).
size_t recvBatch(int fd, std::span<recvSlot> slots, bool (*skip)(int) = nullptr);

// The data of the first control message of this level and type holding at
// least min bytes; empty when there is none or the data is malformed.
std::span<const uint8_t> findControl(std::span<const uint8_t> control, int level, int type, size_t min);

// The size of the datagrams a coalesced read holds, from its control data;
// 0 when it holds one datagram (or the data is malformed).
size_t coalescedSize(std::span<const uint8_t> control);

// What one read of a run of coalesced datagrams takes: the largest UDP
// payload.
inline constexpr size_t coalescedSlot = 65536;

// Calls each(data, len) for every datagram of the coalesced read r, whose
// bytes are in run, in order, until each returns false (then false). len is
// the datagram's full length: a datagram on its own keeps it, so one the
// read cut shows as longer than its data.
template <class F>
bool forEachCoalesced(const received& r, std::span<const uint8_t> run, F&& each) {
  const size_t whole = std::min(r.n, run.size());
  size_t seg = coalescedSize(r.control);
  if (seg == 0 || seg > whole) seg = whole;
  size_t off = 0;
  do {
    const size_t len = seg == whole ? r.n : std::min(seg, whole - off);
    if (!each(run.subspan(off, std::min(len, whole - off)), len)) return false;
    off += seg;
  } while (off < whole);
  return true;
}

// Asks the system to hand over runs of equal datagrams that a sender let it
// cut whole, one run per read; false where it cannot.
bool enableCoalesced(int fd);

// The calling thread's area for slots coalesced reads, each coalescedSlot
// bytes. What a read puts there is copied out before the thread reads
// again, so every socket read on the thread shares it.
std::span<uint8_t> coalescedArea(size_t slots);

// Datagrams one send takes at most.
inline constexpr size_t sendBatch = 16;

// What sendMany did: the datagrams that left, and the errno of the first
// that did not (0: all left).
struct sentMany {
  size_t n = 0;
  int err = 0;
};

// Sends datagrams in order from fd without waiting, each to name (none: the
// connected peer) with the control messages given (whole CMSG_SPACE units,
// at most 64 bytes). A run of equal datagrams (the last may be shorter)
// goes through the network stack as one while gso holds, and the system
// cuts it at the end; a system without that offload clears gso for good.
// The others go several per call. Stops at the first failure.
sentMany sendMany(int fd, std::span<const std::span<const uint8_t>> datagrams, const void* name, size_t nameLen,
                  std::span<const uint8_t> control, bool& gso);

}  // namespace vrx::outbound
