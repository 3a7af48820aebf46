#include "engine/internal/tcpip/reassembly.h"

#include <cstring>

namespace vrx::tcpip {

void Reassembler::drop(std::map<key, datagram>::iterator it) {
  held_ -= it->second.bytes + it->second.header.size();
  dgs_.erase(it);
  dropped_++;
}

void Reassembler::Expire(Time now) {
  for (auto it = dgs_.begin(); it != dgs_.end();) {
    auto next = std::next(it);
    if (now - it->second.first >= timeout) drop(it);
    it = next;
  }
}

bool Reassembler::Add(const IPInfo& ip, std::span<const uint8_t> pkt, Time now, std::vector<uint8_t>& out) {
  // The fragmentable part: IPv4 after its header, IPv6 after the fragment
  // header.
  size_t dataOff = ip.v6 ? ip.fragHeader + 8 : ip.l4;
  if (dataOff > ip.end) return false;
  std::span<const uint8_t> data = pkt.subspan(dataOff, ip.end - dataOff);
  uint32_t off = ip.fragOffset;
  if ((ip.moreFragments && data.size() % 8 != 0) || off + data.size() > maxDatagram) {
    dropped_++;
    return false;
  }
  key k{ip.src, ip.dst, ip.fragID, ip.v6 ? pkt[ip.fragHeader] : ip.proto, ip.v6};
  auto it = dgs_.find(k);
  if (it == dgs_.end()) {
    if (held_ + data.size() + dataOff > maxTotal) {
      dropped_++;
      return false;
    }
    it = dgs_.emplace(k, datagram{now, {}, {}, 0, 0, false}).first;
  }
  datagram& d = it->second;
  uint32_t end = off + uint32_t(data.size());
  if (!ip.moreFragments) {
    if (d.haveLast && d.total != end) {
      drop(it);
      return false;
    }
    // Bytes already held beyond the end: the fragments contradict each
    // other.
    if (!d.parts.empty()) {
      auto last = std::prev(d.parts.end());
      if (last->first + last->second.size() > end) {
        drop(it);
        return false;
      }
    }
    d.haveLast = true;
    d.total = end;
  } else if (d.haveLast && end > d.total) {
    drop(it);
    return false;
  }
  // Overlap check against the neighbours.
  auto next = d.parts.lower_bound(off);
  bool overlap = false;
  if (next != d.parts.end() && next->first < end) overlap = true;
  if (next != d.parts.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > off) overlap = true;
  }
  if (overlap) {
    if (ip.v6) {
      // Overlapping IPv6 fragments are an attack or a broken sender: the
      // whole datagram goes.
      drop(it);
      return false;
    }
    // IPv4: keep the bytes already held, take only what is new.
    std::vector<uint8_t> fresh;
    uint32_t at = off;
    while (at < end) {
      auto cover = d.parts.upper_bound(at);
      bool inside = false;
      if (cover != d.parts.begin()) {
        auto p = std::prev(cover);
        if (p->first + p->second.size() > at) {
          at = p->first + uint32_t(p->second.size());
          inside = true;
        }
      }
      if (inside) continue;
      uint32_t stop = cover != d.parts.end() ? std::min<uint32_t>(cover->first, end) : end;
      std::vector<uint8_t> piece(data.begin() + (at - off), data.begin() + (stop - off));
      d.bytes += piece.size();
      held_ += piece.size();
      d.parts.emplace(at, std::move(piece));
      at = stop;
    }
  } else {
    if (held_ + data.size() > maxTotal) {
      drop(it);
      return false;
    }
    d.parts.emplace(off, std::vector<uint8_t>(data.begin(), data.end()));
    d.bytes += data.size();
    held_ += data.size();
  }
  if (off == 0 && d.header.empty()) {
    d.header.assign(pkt.begin(), pkt.begin() + dataOff);
    held_ += d.header.size();
  }
  if (!d.haveLast || d.header.empty() || d.bytes != d.total) return false;
  // Complete (the parts do not overlap, so equal bytes mean no gaps).
  size_t hl = d.header.size();
  if (ip.v6) hl -= 8;  // the fragment header goes
  if (hl + d.total > (ip.v6 ? maxDatagram + ipv6HeaderLen : maxDatagram)) {
    drop(it);
    return false;
  }
  out.resize(hl + d.total);
  if (ip.v6) {
    // The fixed header then the datagram; extension headers in front of the
    // fragment header are not needed by TCP and are dropped.
    std::memcpy(out.data(), d.header.data(), ipv6HeaderLen);
    out.resize(ipv6HeaderLen + d.total);
    out[6] = d.header[d.header.size() - 8];
    size_t plen = d.total;
    out[4] = uint8_t(plen >> 8);
    out[5] = uint8_t(plen);
    hl = ipv6HeaderLen;
  } else {
    std::memcpy(out.data(), d.header.data(), hl);
    size_t tl = hl + d.total;
    out[2] = uint8_t(tl >> 8);
    out[3] = uint8_t(tl);
    out[6] = 0;
    out[7] = 0;
  }
  for (auto& [o, b] : d.parts)
    if (!b.empty()) std::memcpy(out.data() + hl + o, b.data(), b.size());
  held_ -= d.bytes + d.header.size();
  dgs_.erase(it);
  return true;
}

}  // namespace vrx::tcpip
