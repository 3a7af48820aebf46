// The header the kernel puts in front of every packet of a TUN device that
// takes offloads, and takes in front of every packet written to it: with
// it, the kernel hands over TCP super-segments of up to 64 KiB with their
// checksum left partial, and takes such segments back, cutting them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"

namespace vrx::tun {

inline const Error ErrOffloadHeader = errs::New("tun: bad offload header");

inline constexpr size_t vnetHeaderLen = 10;
inline constexpr uint8_t vnetNeedsChecksum = 1, vnetDataValid = 2;
// Where a TCP header keeps its checksum.
inline constexpr uint16_t tcpChecksumOffset = 16;
inline constexpr uint8_t gsoNone = 0, gsoTCPv4 = 1, gsoTCPv6 = 4;

// The header's fields, in the machine's byte order (the device's own).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = gsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};

VnetHeader ReadVnetHeader(std::span<const uint8_t, vnetHeaderLen> b);
void WriteVnetHeader(std::span<uint8_t, vnetHeaderLen> b, const VnetHeader& h);

// A packet read from the device. checked: the system vouches for its
// transport checksum, as it made the packet on this machine or checked it
// on its way in.
struct VnetPacket {
  std::span<uint8_t> packet;
  bool checked = false;
};

// The packet behind a frame read from the device, an IP packet of any
// length. A TCP checksum the kernel left partial stays so: no one need sum
// the bytes of a packet made on this machine (a TCP super-segment's 64 KiB,
// twice: to complete the sum and to check it). Any other partial checksum
// is completed in place. ErrOffloadHeader when the header points outside
// the packet.
Result<VnetPacket> TakeVnetHeader(std::span<uint8_t> frame);

// The header for a TCP packet of the stack, whose checksum the kernel
// completes: one with more than segment payload bytes goes as one segment
// the kernel cuts into pieces of that size. Its checksum field is made the
// partial sum the kernel expects. ErrOffloadHeader for a packet that is
// not IPv4 or IPv6 TCP.
Result<VnetHeader> SegmentHeader(std::span<uint8_t> packet, uint16_t segment);

}  // namespace vrx::tun
