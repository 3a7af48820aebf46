/*
 * Turns SOCKS5 bytes into values and back, working only on spans the caller owns. Each stream
 * reader starts again from the first byte on every call and keeps nothing in between, so the
 * caller passes the same bytes plus the new ones until the result is whole or failed. The order on
 * a connection is greeting, method choice, login if chosen, request, reply. Datagram headers
 * arrive whole, so a short one is an error there; the caller's NameTable is the one state kept
 * across calls. Methods, User, Pass and Payload are views and last only as long as the input
 * buffer.
 */
#include "engine/internal/inbound/socks.h"

#include <algorithm>
#include <cstring>

#include "engine/internal/inbound/errors.h"
#include "engine/internal/wire/errors.h"

namespace vrx::inbound {

namespace {

// High byte first: 0x01 0xBB gives 443. Reads two bytes unchecked, so callers test the length
// before calling.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Used stays 0 here as it does for short input; the set Err is what makes More() false.
template <class T>
Parsed<T> fail(Error err, int reply) {
  Parsed<T> p;
  p.Err = std::move(err);
  p.Reply = reply;
  return p;
}

// The address and port at b: its length, or 0 while b is too short. An
// unknown type fails.
Parsed<size_t> addrLen(std::span<const uint8_t> b, uint8_t atyp) {
  Parsed<size_t> p;
  size_t n = 0;
  switch (atyp) {
    case atypIPv4:
      n = 4 + 2;
      break;
    case atypIPv6:
      n = 16 + 2;
      break;
    case atypDomain:
      // Without the length byte the size is unknown, so this counts as too short.
      if (b.empty()) return p;
      // Length byte, name, port: an 11-byte name takes 14.
      n = 1 + size_t{b[0]} + 2;
      break;
    default:
      return fail<size_t>(errs::Errorf("%w: address type %d", ErrMalformed, int{atyp}), repAddrUnsupported);
  }
  if (b.size() < n) return p;
  p.Used = n;
  p.Value = n;
  return p;
}

}  // namespace

Parsed<Greeting> ParseGreeting(std::span<const uint8_t> b) {
  Parsed<Greeting> p;
  if (b.size() < 2) return p;
  if (b[0] != socksVersion) return fail<Greeting>(errs::Errorf("%w: version %d", ErrMalformed, int{b[0]}), noReply);
  size_t n = b[1];
  // A count of 0 is a whole two-byte greeting; ChooseMethod then finds no match and gives
  // methodNoGood.
  if (b.size() < 2 + n) return p;
  p.Used = 2 + n;
  p.Value.Methods = b.subspan(2, n);
  return p;
}

uint8_t ChooseMethod(std::span<const uint8_t> methods, bool needLogin, bool haveCredentials) {
  auto offers = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  if (needLogin) return offers(methodPassword) ? methodPassword : methodNoGood;
  // No login wins over a password when both are offered, even with credentials configured.
  if (offers(methodNone)) return methodNone;
  if (offers(methodPassword) && haveCredentials) return methodPassword;
  return methodNoGood;
}

Parsed<Login> ParseLogin(std::span<const uint8_t> b) {
  Parsed<Login> p;
  if (b.empty()) return p;
  if (b[0] != authVersion) {
    return fail<Login>(errs::Errorf("%w: login version %d", ErrMalformed, int{b[0]}), authFailure);
  }
  if (b.size() < 2) return p;
  size_t ulen = b[1];
  if (ulen == 0) return fail<Login>(errs::Errorf("%w: empty user name", ErrMalformed), authFailure);
  // The password length sits behind the user name and must have arrived before it is read. For
  // "user" and "pw" it is at index 6, and Used ends up 3 + 4 + 2 = 9.
  if (b.size() < 2 + ulen + 1) return p;
  size_t plen = b[2 + ulen];
  if (plen == 0) return fail<Login>(errs::Errorf("%w: empty password", ErrMalformed), authFailure);
  if (b.size() < 3 + ulen + plen) return p;
  p.Used = 3 + ulen + plen;
  p.Value.User = b.subspan(2, ulen);
  p.Value.Pass = b.subspan(3 + ulen, plen);
  return p;
}

Parsed<SocksRequest> ParseSocksRequest(std::span<const uint8_t> b, bool associateAvailable) {
  Parsed<SocksRequest> p;
  if (b.size() < 4) return p;
  if (b[0] != socksVersion) {
    return fail<SocksRequest>(errs::Errorf("%w: version %d", ErrMalformed, int{b[0]}), noReply);
  }
  uint8_t cmd = b[1], atyp = b[3];
  auto rest = b.subspan(4);
  // With associations unavailable the command falls through to the cmdConnect check and is refused
  // there.
  if (cmd == cmdAssociate && associateAvailable) {
    auto a = addrLen(rest, atyp);
    if (a.Err) return fail<SocksRequest>(a.Err, a.Reply);
    if (a.More()) return p;
    p.Used = 4 + a.Value;
    p.Value.Associate = true;
    // The length includes the port, so the port is its last two bytes whatever the address type.
    // The address in front is measured but not validated.
    p.Value.FixedPort = be16(rest.data() + a.Value - 2);
    return p;
  }
  // Decided before the address is measured, so the first four bytes are enough for a refusal.
  if (cmd != cmdConnect) {
    return fail<SocksRequest>(errs::Errorf("%w: command %d", ErrMalformed, int{cmd}), repCmdUnsupported);
  }
  auto a = addrLen(rest, atyp);
  if (a.Err) return fail<SocksRequest>(a.Err, a.Reply);
  if (a.More()) return p;
  uint16_t port = be16(rest.data() + a.Value - 2);
  Result<wire::Addr> dst = wire::ErrInvalidAddr;
  switch (atyp) {
    case atypIPv4: {
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), rest.data(), 4);
      dst = wire::IPAddr(wire::IP::V4(ip), port);
      break;
    }
    case atypIPv6: {
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), rest.data(), 16);
      dst = wire::IPAddr(wire::IP::V6(ip), port);
      break;
    }
    // Only atypDomain gets here, since addrLen has failed every other type.
    default: {
      std::string_view name(reinterpret_cast<const char*>(rest.data() + 1), rest[0]);
      dst = wire::HostAddr(name, port);
      break;
    }
  }
  if (!dst) return fail<SocksRequest>(dst.error(), repAddrUnsupported);
  p.Used = 4 + a.Value;
  p.Value.Dst = std::move(*dst);
  return p;
}

SocksReply MakeReply(uint8_t code, const std::optional<wire::IP>& ip, uint16_t port) {
  SocksReply r;
  uint8_t* p = r.bytes.data();
  *p++ = socksVersion;
  *p++ = code;
  *p++ = 0;
  wire::IP a = ip ? ip->Unmap() : wire::IP();
  if (a.Is6()) {
    *p++ = atypIPv6;
    auto b = a.As16();
    p = std::copy(b.begin(), b.end(), p);
  } else {
    *p++ = atypIPv4;
    auto b = a.Is4() ? a.As4() : std::array<uint8_t, 4>{};
    p = std::copy(b.begin(), b.end(), p);
  }
  // A port passed without a valid address is dropped.
  if (!a.IsValid()) port = 0;
  *p++ = static_cast<uint8_t>(port >> 8);
  *p++ = static_cast<uint8_t>(port);
  r.len = static_cast<size_t>(p - r.bytes.data());
  return r;
}

// The reference holds until a new name meets a full table, because clear() destroys the entries.
// Use it before the next Lookup.
const NameTable::Entry& NameTable::Lookup(std::string_view name) {
  std::string key(name);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= maxNames) entries_.clear();
  Entry e;
  // The port only stands in so that the name can be judged on its own.
  if (auto a = wire::HostAddr(name, 1)) {
    e.ip = a->IP;
    e.domain = a->Domain;
    e.ok = true;
  }
  return entries_.emplace(std::move(key), std::move(e)).first->second;
}

Result<UDPDatagram> ParseUDPHeader(std::span<const uint8_t> b, NameTable& names) {
  if (b.size() < 4) return errs::Errorf("%w: %d-byte datagram", ErrMalformed, b.size());
  if (b[2] != 0) return errs::Errorf("%w: fragment %d", ErrMalformed, int{b[2]});
  UDPDatagram d;
  size_t off = 0;
  switch (b[3]) {
    case atypIPv4: {
      if (b.size() < 10) return errs::Errorf("%w: short header", ErrMalformed);
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), b.data() + 4, 4);
      d.Dst.IP = wire::IP::V4(ip);
      off = 8;
      break;
    }
    case atypIPv6: {
      if (b.size() < 22) return errs::Errorf("%w: short header", ErrMalformed);
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), b.data() + 4, 16);
      d.Dst.IP = wire::IP::V6(ip).Unmap();
      off = 20;
      break;
    }
    case atypDomain: {
      // Four fixed bytes, the length byte and the port make 7 beside the name. The first test
      // guards the read of b[4].
      if (b.size() < 5 || b.size() < size_t{b[4]} + 7) return errs::Errorf("%w: short header", ErrMalformed);
      std::string_view name(reinterpret_cast<const char*>(b.data() + 5), b[4]);
      const auto& e = names.Lookup(name);
      if (!e.ok) return errs::Errorf("%w: invalid name", ErrMalformed);
      d.Dst.IP = e.ip;
      d.Dst.Domain = e.domain;
      off = 5 + b[4];
      break;
    }
    default:
      return errs::Errorf("%w: address type %d", ErrMalformed, int{b[3]});
  }
  d.Dst.Port = be16(b.data() + off);
  // Lookup judged the name with port 1, so the real port is first checked here.
  if (auto r = d.Dst.Validate(); !r) return errs::Errorf("%w: %w", ErrMalformed, r.error());
  d.Payload = b.subspan(off + 2);
  return d;
}

Result<size_t> AppendUDPHeader(std::span<uint8_t> out, const wire::RawAddr& src) {
  if (auto r = src.Validate(); !r) return r.error();
  uint8_t* p = out.data();
  size_t need;
  // The unmapped address, not src.Type, picks between the IPv4 and IPv6 layouts.
  wire::IP ip = src.IP.Unmap();
  if (src.Type == wire::AddrDomain) {
    need = 4 + 1 + src.Domain.size() + 2;
  } else if (ip.Is4()) {
    need = 10;
  } else if (ip.Is6()) {
    need = 22;
  } else {
    return wire::ErrInvalidAddr;
  }
  // Checked before the first write, so a failed call leaves out untouched.
  if (out.size() < need) return errs::Errorf("%w: no room for the header", ErrMalformed);
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  if (src.Type == wire::AddrDomain) {
    *p++ = atypDomain;
    *p++ = static_cast<uint8_t>(src.Domain.size());
    p = std::copy(src.Domain.begin(), src.Domain.end(), p);
  } else if (ip.Is4()) {
    *p++ = atypIPv4;
    auto a = ip.As4();
    p = std::copy(a.begin(), a.end(), p);
  } else {
    *p++ = atypIPv6;
    auto a = ip.As16();
    p = std::copy(a.begin(), a.end(), p);
  }
  *p++ = static_cast<uint8_t>(src.Port >> 8);
  *p++ = static_cast<uint8_t>(src.Port);
  return need;
}

}  // namespace vrx::inbound
