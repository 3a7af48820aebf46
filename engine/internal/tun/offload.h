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
inline constexpr uint8_t vnetNeedsChecksum = 1;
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

// The packet behind a frame read from the device, with a checksum the
// kernel left partial completed in place, so that what goes on is a whole,
// valid IP packet of any length; ErrOffloadHeader when the header points
// outside the packet.
Result<std::span<uint8_t>> TakeVnetHeader(std::span<uint8_t> frame);

// The header for a TCP packet of the stack: a packet longer than the MTU
// goes as one segment the kernel cuts into pieces of segment payload bytes.
// Its checksum field is made the partial sum the kernel expects then.
// ErrOffloadHeader for a packet that is not IPv4 or IPv6 TCP.
Result<VnetHeader> SegmentHeader(std::span<uint8_t> packet, uint16_t segment);

}  // namespace vrx::tun
