// The capture's packet path without I/O: what kind of work a packet from the
// adapter is (read in place, nothing allocated) and the IPv4, IPv6, UDP and
// ICMP packets the capture writes back itself. Free of coroutines, so the
// fuzz build links it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/internal/tcpip/packet.h"

namespace vrx::capture {

using tcpip::IPAddr;

using tcpip::ipv4HeaderLen;
using tcpip::ipv6HeaderLen;
// The transport header may follow at most seven extension headers.
using tcpip::maxExtensionHeaders;
using tcpip::protoTCP;
inline constexpr uint8_t protoICMP = 1;
inline constexpr uint8_t protoUDP = 17;
inline constexpr uint8_t protoICMPv6 = 58;
inline constexpr size_t udpHeaderLen = 8;
inline constexpr size_t icmpHeaderLen = 8;
inline constexpr uint8_t icmpv4EchoRequest = 8;
inline constexpr uint8_t icmpv4EchoReply = 0;
inline constexpr uint8_t icmpv4Unreachable = 3;
inline constexpr uint8_t icmpv4TimeExceeded = 11;
inline constexpr uint8_t icmpv6EchoRequest = 128;
inline constexpr uint8_t icmpv6EchoReply = 129;
inline constexpr uint8_t icmpv6Unreachable = 1;
inline constexpr uint8_t icmpv6TimeExceeded = 3;
inline constexpr uint16_t dnsPort = 53;
inline constexpr uint8_t replyTTL = 64;

enum kind : uint8_t {
  kindDrop = 0,
  kindTCP = 1,
  kindUDP = 2,
  kindUDPFragment = 3,
  kindDNS = 4,
  kindEcho = 5,
  kindICMPOther = 6,
  kindOther = 7,
};

// What classification learns of one packet.
struct packet {
  bool v6 = false;
  IPAddr src;
  IPAddr dst;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  size_t l4 = 0;   // the transport header
  size_t end = 0;  // the IP packet's end; for UDP the datagram's
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
};

kind classify(std::span<const uint8_t> b, packet& p);

// Writes an IP header (20 bytes for an IPv4 source, else 40) for a payload
// of the given length; returns its length. id is the IPv4 identification.
size_t putIPHeader(std::span<uint8_t> buf, const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t payloadLen,
                   uint16_t id);
size_t ipHeaderLen(const IPAddr& a);

// A whole UDP packet from src:srcPort to dst:dstPort; returns its length.
// buf must hold ipHeaderLen + 8 + payload.
size_t buildUDP(std::span<uint8_t> buf, const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort,
                std::span<const uint8_t> payload, uint16_t id);

// A whole ICMP (IPv4 source) or ICMPv6 packet: type, code, checksum, the 4
// bytes rest, then the body parts; returns its length.
size_t buildICMP(std::span<uint8_t> buf, const IPAddr& src, const IPAddr& dst, uint8_t type, uint8_t code,
                 std::array<uint8_t, 4> rest, std::span<const std::span<const uint8_t>> body, uint16_t id);

// The first byte of the address is a multicast or unspecified one, the
// IPv4 broadcast, or an IPv6 link-local unicast.
bool notForwarded(const IPAddr& a);

// Whether a lies in the network of prefix (bits of the prefix's family;
// bits < 0 contains nothing).
bool inPrefix(const IPAddr& a, const IPAddr& prefix, int bits);

}  // namespace vrx::capture
