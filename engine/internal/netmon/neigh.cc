/*
 * Builds rtnetlink neighbour requests and turns the kernel's messages back into rows, working on
 * byte buffers alone with no socket of its own. neighbourGet and neighbourUse share one message
 * builder, and decodeNeighbour reads the reply to either. decodeNotification handles a separate
 * stream of address, route and link messages, taking one message from the front of a buffer and
 * reporting how far to advance. Both decoders check the netlink length against the buffer before
 * touching the body, then walk length-prefixed attributes padded to 4 bytes. There is no shared
 * state, so calls may come in any order.
 */
#include "engine/internal/netmon/neigh.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::netmon {

// The tests run in order, so if several bits are set the first match wins: NUD_REACHABLE with
// NUD_STALE gives nlnsReachable. NUD_NOARP counts as permanent because such an entry needs no
// resolution.
uint32_t neighbourState(uint16_t nud) {
  if (nud & NUD_PERMANENT) return nlnsPermanent;
  if (nud & NUD_NOARP) return nlnsPermanent;
  if (nud & NUD_REACHABLE) return nlnsReachable;
  if (nud & NUD_STALE) return nlnsStale;
  if (nud & NUD_DELAY) return nlnsDelay;
  if (nud & NUD_PROBE) return nlnsProbe;
  if (nud & NUD_INCOMPLETE) return nlnsIncomplete;
  return nlnsUnreachable;  // NUD_FAILED, NUD_NONE
}

// Gives nothing below nlnsProbe, since such a state does not vouch for the stored bytes, and
// nothing for an empty or all-zero address. The result is a copy, independent of the row. macLen
// must not exceed the size of mac; decodeNeighbour enforces that for the rows it builds.
std::optional<std::vector<uint8_t>> neighbourRow::linkAddr() const {
  if (state < nlnsProbe || macLen == 0) return std::nullopt;
  bool any = false;
  for (uint32_t i = 0; i < macLen; i++) any = any || mac[i] != 0;
  if (!any) return std::nullopt;
  return std::vector<uint8_t>(mac.begin(), mac.begin() + macLen);
}

namespace {

constexpr size_t nlHeader = 16, ndHeader = 12;

// Copies instead of casting, because p may be unaligned. The value is read in host byte order, as
// netlink headers use; the caller must have checked that the bytes exist.
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Lays out a netlink header, a neighbour header and one NDA_DST attribute. The buffer starts
// zeroed, so fields not written here, such as the port id at offset 12 and the neighbour state, go
// out as 0.
std::vector<uint8_t> request(uint16_t type, uint16_t flags, const Addr& addr, uint32_t index, uint8_t ndFlags,
                             uint32_t seq) {
  bool v4 = addr.is_v4();
  size_t alen = v4 ? 4 : 16;
  // Attribute header plus address, rounded up to 4: IPv4 gives (4+4+3)&~3 = 8 and IPv6 gives
  // (4+16+3)&~3 = 20. The whole message is then 36 or 48 bytes.
  size_t attr = (4 + alen + 3) & ~size_t(3);
  std::vector<uint8_t> m(nlHeader + ndHeader + attr, 0);
  uint32_t len = uint32_t(m.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 6, &flags, 2);
  std::memcpy(m.data() + 8, &seq, 4);
  uint8_t* nd = m.data() + nlHeader;
  nd[0] = v4 ? AF_INET : AF_INET6;
  int32_t ifindex = int32_t(index);
  std::memcpy(nd + 4, &ifindex, 4);
  nd[10] = ndFlags;
  uint8_t* a = nd + ndHeader;
  uint16_t rlen = uint16_t(4 + alen), rtype = NDA_DST;
  std::memcpy(a, &rlen, 2);
  std::memcpy(a + 2, &rtype, 2);
  if (v4) {
    auto b = addr.to_v4().to_bytes();
    std::memcpy(a + 4, b.data(), 4);
  } else {
    auto b = addr.to_v6().to_bytes();
    std::memcpy(a + 4, b.data(), 16);
  }
  return m;
}

}  // namespace

// Sets no NLM_F_ACK: the answer is either the entry itself or a netlink error, and decodeNeighbour
// takes both.
std::vector<uint8_t> neighbourGet(const Addr& addr, uint32_t index, uint32_t seq) {
  return request(RTM_GETNEIGH, NLM_F_REQUEST, addr, index, 0, seq);
}

// NLM_F_CREATE lets the kernel add the entry if it has none. NLM_F_ACK makes success visible too:
// the acknowledgement is an NLMSG_ERROR with code 0, which decodeNeighbour returns as no row and
// kernelError 0.
std::vector<uint8_t> neighbourUse(const Addr& addr, uint32_t index, uint32_t seq) {
  return request(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, addr, index, NTF_USE, seq);
}

Result<neighbourReply> decodeNeighbour(std::span<const uint8_t> msg) {
  if (msg.size() < nlHeader) return errs::Errorf("%w: netlink message of %d bytes", ErrMalformedRow, msg.size());
  uint32_t len = get32(msg.data());
  uint16_t type = get16(msg.data() + 4);
  // The lower bound keeps len - nlHeader from wrapping below zero, and the upper bound keeps the
  // body inside msg. Bytes after len are ignored.
  if (len < nlHeader || len > msg.size()) {
    return errs::Errorf("%w: netlink length %d in %d bytes", ErrMalformedRow, len, msg.size());
  }
  auto body = msg.subspan(nlHeader, len - nlHeader);
  neighbourReply out;
  // The error number is kept with the sign the kernel sent, for example -2 for ENOENT. Callers
  // must look at row as well as kernelError, since an acknowledgement has 0 here and still no row.
  if (type == NLMSG_ERROR) {
    if (body.size() < 4) return errs::Errorf("%w: short netlink error", ErrMalformedRow);
    int32_t e;
    std::memcpy(&e, body.data(), 4);
    out.kernelError = e;
    return out;
  }
  if (type != RTM_NEWNEIGH) return errs::Errorf("%w: netlink message type %d", ErrMalformedRow, type);
  if (body.size() < ndHeader) return errs::Errorf("%w: neighbour message of %d bytes", ErrMalformedRow, body.size());
  neighbourRow r;
  int family = body[0];
  int32_t ifindex;
  std::memcpy(&ifindex, body.data() + 4, 4);
  r.index = uint32_t(ifindex);
  // The interface index serves as luid too, so both fields always agree in rows decoded here.
  r.luid = r.index;
  r.state = neighbourState(get16(body.data() + 8));
  bool haveDst = false;
  size_t at = ndHeader;
  // at never passes body.size(), so the unsigned subtraction cannot wrap. Fewer than 4 remaining
  // bytes cannot hold an attribute header and are ignored.
  while (body.size() - at >= 4) {
    uint16_t alen = get16(body.data() + at), atype = get16(body.data() + at + 2);
    // A length below 4 would make alen - 4 wrap, and a length of 0 would also stop the loop from
    // advancing.
    if (alen < 4 || alen > body.size() - at) {
      return errs::Errorf("%w: attribute of %d bytes", ErrMalformedRow, alen);
    }
    auto val = body.subspan(at + 4, alen - 4);
    if (atype == NDA_DST) {
      if (family == AF_INET && val.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), val.data(), 4);
        r.addr = boost::asio::ip::address_v4(b);
      } else if (family == AF_INET6 && val.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), val.data(), 16);
        r.addr = boost::asio::ip::address_v6(b);
      } else {
        return errs::Errorf("%w: address family %d", ErrMalformedRow, family);
      }
      haveDst = true;
    } else if (atype == NDA_LLADDR) {
      // Guards the copy into the fixed array, and keeps macLen within the range linkAddr iterates
      // over.
      if (val.size() > maxPhysAddrLen) {
        return errs::Errorf("%w: physical address of %d bytes", ErrMalformedRow, val.size());
      }
      std::memcpy(r.mac.data(), val.data(), val.size());
      r.macLen = uint32_t(val.size());
    }
    size_t step = (size_t(alen) + 3) & ~size_t(3);
    // The last attribute may come without its padding: with alen 10 and 10 bytes left, step is 12,
    // and adding it would push at past the end.
    if (step > body.size() - at) break;
    at += step;
  }
  if (!haveDst) return errs::Errorf("%w: a neighbour without an address", ErrMalformedRow);
  out.row = r;
  return out;
}

}  // namespace vrx::netmon

namespace vrx::netmon {

namespace {

// The family comes from the message header, and the attribute length must match it exactly; a
// 16-byte value under AF_INET yields nothing.
std::optional<Addr> addrAttr(int family, std::span<const uint8_t> v) {
  if (family == AF_INET && v.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), v.data(), 4);
    return Addr(boost::asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && v.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), v.data(), 16);
    return Addr(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// Calls each(type, value) for the attributes in b; false when one is
// malformed.
template <class Each>
bool eachAttr(std::span<const uint8_t> b, Each each) {
  size_t at = 0;
  while (b.size() - at >= 4) {
    uint16_t alen = get16(b.data() + at), atype = get16(b.data() + at + 2);
    if (alen < 4 || alen > b.size() - at) return false;
    // The mask drops the top two bits of the type, which netlink uses as nested and byte-order
    // flags, so callers can compare against plain attribute numbers.
    each(uint16_t(atype & 0x3fff), b.subspan(at + 4, alen - 4));
    size_t step = (size_t(alen) + 3) & ~size_t(3);
    if (step >= b.size() - at) break;
    at += step;
  }
  return true;
}

}  // namespace

// Errors found before the length is validated leave length at 0, telling the caller to stop. Later
// errors keep the length, so one bad message can be skipped and the next one read.
decoded decodeNotification(std::span<const uint8_t> b) {
  decoded out;
  if (b.size() < nlHeader) {
    out.n = errs::Errorf("%w: netlink message of %d bytes", ErrMalformedRow, b.size());
    return out;
  }
  uint32_t len = get32(b.data());
  uint16_t type = get16(b.data() + 4);
  if (len < nlHeader || len > b.size()) {
    out.n = errs::Errorf("%w: netlink length %d in %d bytes", ErrMalformedRow, len, b.size());
    return out;
  }
  // Messages start on 4-byte boundaries, so a len of 45 advances 48 bytes. The minimum covers a
  // final message whose padding is absent, keeping the advance inside b.
  out.length = std::min(b.size(), (size_t(len) + 3) & ~size_t(3));
  auto body = b.subspan(nlHeader, len - nlHeader);
  notification n;
  auto malformed = [&](std::string_view what) {
    out.n = errs::Errorf("%w: %s", ErrMalformedRow, what);
    return out;
  };
  switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (body.size() < sizeof(ifaddrmsg)) return malformed("short address message");
      ifaddrmsg m;
      std::memcpy(&m, body.data(), sizeof m);
      uint32_t flags = m.ifa_flags;
      std::optional<Addr> local, address;
      // The callback cannot end the walk, so it records a bad address here and the check after the
      // walk rejects the message.
      bool bad = false;
      bool ok = eachAttr(body.subspan(NLMSG_ALIGN(sizeof m) <= body.size() ? NLMSG_ALIGN(sizeof m) : body.size()),
                         [&](uint16_t t, std::span<const uint8_t> v) {
                           if (t == IFA_LOCAL || t == IFA_ADDRESS) {
                             auto a = addrAttr(m.ifa_family, v);
                             if (!a) bad = true;
                             (t == IFA_LOCAL ? local : address) = a;
                           } else if (t == IFA_FLAGS && v.size() >= 4) {
                             // The header has only 8 bits for flags; IFA_FLAGS carries the full 32
                             // and replaces them.
                             flags = get32(v.data());
                           }
                         });
      if (!ok || bad) return malformed("address attribute");
      // On a point-to-point link IFA_ADDRESS is the peer, so IFA_LOCAL wins when both are present,
      // whichever came first.
      auto a = local ? local : address;
      if (!a) return malformed("an address row without an address");
      // A link-local address such as fe80::1 can exist on several interfaces, so the index becomes
      // part of it as scope id. is_v6 must be tested first, because to_v6 throws on an IPv4
      // address.
      if (a->is_v6() && m.ifa_scope != RT_SCOPE_UNIVERSE && a->to_v6().is_link_local()) {
        auto v6 = a->to_v6();
        v6.scope_id(m.ifa_index);
        a = v6;
      }
      n.what = notification::isAddress;
      n.type = type == RTM_NEWADDR ? mibAddInstance : mibDeleteInstance;
      n.addr.addr = *a;
      n.addr.index = m.ifa_index;
      n.addr.luid = m.ifa_index;
      // Failure is tested before tentative, so an address carrying both flags reads as a duplicate
      // and not as one still being checked.
      n.addr.dad = (flags & IFA_F_DADFAILED)   ? dadDuplicate
                   : (flags & IFA_F_TENTATIVE) ? dadTentative
                   : (flags & IFA_F_DEPRECATED) ? dadDeprecated
                                                : dadPreferred;
      out.n = n;
      return out;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (body.size() < sizeof(rtmsg)) return malformed("short route message");
      rtmsg m;
      std::memcpy(&m, body.data(), sizeof m);
      // Routes of other families are reported as isOther, not as errors, and keep their length so
      // that the caller moves on.
      if (m.rtm_family != AF_INET && m.rtm_family != AF_INET6) {
        n.what = notification::isOther;
        out.n = n;
        return out;
      }
      if (m.rtm_dst_len > (m.rtm_family == AF_INET ? 32 : 128)) return malformed("prefix length");
      // rtm_table is one byte, so a table such as 1000 does not fit; RTA_TABLE overrides it when
      // present. oif stays 0 for a route without RTA_OIF.
      uint32_t table = m.rtm_table, oif = 0;
      bool bad = false;
      routeRow r;
      bool ok = eachAttr(body.subspan(NLMSG_ALIGN(sizeof m) <= body.size() ? NLMSG_ALIGN(sizeof m) : body.size()),
                         [&](uint16_t t, std::span<const uint8_t> v) {
                           if (t == RTA_DST) {
                             r.prefix = addrAttr(m.rtm_family, v);
                             bad = bad || !r.prefix;
                           } else if (t == RTA_GATEWAY) {
                             r.nextHop = addrAttr(m.rtm_family, v);
                             bad = bad || !r.nextHop;
                           } else if (t == RTA_OIF && v.size() >= 4) {
                             oif = get32(v.data());
                           } else if (t == RTA_TABLE && v.size() >= 4) {
                             table = get32(v.data());
                           }
                         });
      if (!ok || bad) return malformed("route attribute");
      // A default route carries no destination: its prefix is the zero
      // address of its family.
      if (!r.prefix && m.rtm_dst_len == 0) {
        r.prefix = m.rtm_family == AF_INET ? Addr(boost::asio::ip::address_v4()) : Addr(boost::asio::ip::address_v6());
      }
      r.prefixLen = m.rtm_dst_len;
      r.index = oif;
      r.luid = oif;
      // Both conditions are needed: a blackhole route in the main table, or a unicast route in
      // another table, gives false.
      r.main = table == RT_TABLE_MAIN && m.rtm_type == RTN_UNICAST;
      n.what = notification::isRoute;
      n.type = type == RTM_NEWROUTE ? mibAddInstance : mibDeleteInstance;
      n.route = r;
      out.n = n;
      return out;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (body.size() < sizeof(ifinfomsg)) return malformed("short link message");
      ifinfomsg m;
      std::memcpy(&m, body.data(), sizeof m);
      // Link messages carry just the interface index onward. Their attributes are not walked, and
      // type stays mibParameterNotification for RTM_NEWLINK and RTM_DELLINK alike.
      n.what = notification::isLink;
      n.index = uint32_t(m.ifi_index);
      out.n = n;
      return out;
    }
    // Unhandled message types succeed as isOther with their length set, so they do not interrupt
    // reading the rest of a buffer.
    default:
      out.n = n;
      return out;
  }
}

}  // namespace vrx::netmon
