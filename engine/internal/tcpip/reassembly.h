// IPv4 and IPv6 reassembly of fragmented TCP datagrams, bounded per
// datagram and in total. Overlapping IPv6 fragments drop the whole
// datagram; an IPv4 overlap keeps the first copy of each byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "engine/internal/tcpip/packet.h"

namespace vrx::tcpip {

class Reassembler {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Largest datagram rebuilt, and bytes all partial datagrams may hold.
  static constexpr size_t maxDatagram = 65535;
  static constexpr size_t maxTotal = size_t(4) << 20;
  static constexpr std::chrono::seconds timeout{30};

  // Takes one fragment; once its datagram is complete, returns true with
  // the whole packet (fragment fields cleared) in out.
  bool Add(const IPInfo& ip, std::span<const uint8_t> pkt, Time now, std::vector<uint8_t>& out);
  // Drops datagrams older than the timeout.
  void Expire(Time now);

  size_t Held() const noexcept { return held_; }
  uint64_t Dropped() const noexcept { return dropped_; }

 private:
  struct key {
    IPAddr src, dst;
    uint32_t id;
    uint8_t proto;
    bool v6;
    auto operator<=>(const key& o) const {
      if (auto c = src.b <=> o.src.b; c != 0) return c;
      if (auto c = dst.b <=> o.dst.b; c != 0) return c;
      if (auto c = id <=> o.id; c != 0) return c;
      if (auto c = proto <=> o.proto; c != 0) return c;
      return v6 <=> o.v6;
    }
    bool operator==(const key&) const = default;
  };
  struct datagram {
    Time first;
    std::vector<uint8_t> header;  // the first fragment's header, up to the data
    std::map<uint32_t, std::vector<uint8_t>> parts;  // offset -> bytes
    size_t bytes = 0;
    uint32_t total = 0;  // known once the last fragment came; 0 until then
    bool haveLast = false;
  };

  void drop(std::map<key, datagram>::iterator it);

  std::map<key, datagram> dgs_;
  size_t held_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace vrx::tcpip
