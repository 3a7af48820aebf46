/*
 * Decides whether an address may be dialled, turns a failed dial into the reset code the device
 * gets, and keeps a short record of dial outcomes. An address is first reduced by unmapped, then
 * tested against the IPv4 ranges directly or through the IPv4 address it embeds. Hosts are
 * compared in egress::record byte for byte, so callers should pass the text egressHost makes. The
 * record is the only shared state; its mutex guards it, and the caller supplies the clock reading.
 */
#include "engine/internal/node/destination.h"

#include <cerrno>
#include <cstring>

namespace vrx::node {

namespace ip = boost::asio::ip;

namespace {

bool inV4(const ip::address_v4& a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a.to_uint() & mask) == net;
}

}  // namespace

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

ip::address fromWire(const wire::IP& in) {
  wire::IP u = in.Unmap();
  if (u.Is4()) return ip::address_v4(u.As4());
  return ip::address_v6(u.As16());
}

namespace {

bool forbiddenV4(const ip::address_v4& v) {
  return inV4(v, 0x0A000000, 8) ||     // 10.0.0.0/8
         inV4(v, 0xAC100000, 12) ||    // 172.16.0.0/12
         inV4(v, 0xC0A80000, 16) ||    // 192.168.0.0/16
         inV4(v, 0x7F000000, 8) ||     // loopback
         inV4(v, 0xA9FE0000, 16) ||    // link-local
         inV4(v, 0xE0000000, 4) ||     // multicast, link-local multicast included
         inV4(v, 0x00000000, 8);       // this network and the unspecified address
}

ip::address_v4 v4At(const ip::address_v6::bytes_type& b, size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

}  // namespace

std::optional<ip::address_v4> embeddedV4(const ip::address_v6& v) {
  const auto b = v.to_bytes();
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (b[i] != 0) return false;
    return true;
  };
  // NAT64's well-known prefix 64:ff9b::/96, and its local-use prefix
  // 64:ff9b:1::/48 as a /96 (the address in the last 32 bits).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zero(4, 12)) return v4At(b, 12);
    // Bytes 6 to 11 are ignored here: 64:ff9b:1:2:3::a9fe:1 yields 169.254.0.1.
    if (b[4] == 0x00 && b[5] == 0x01) return v4At(b, 12);
  }
  // 6to4: 2002:AABB:CCDD::/48 stands for AA.BB.CC.DD.
  if (b[0] == 0x20 && b[1] == 0x02) return v4At(b, 2);
  // IPv4-compatible ::a.b.c.d (deprecated, but a stack may still route it).
  if (zero(0, 12)) return v4At(b, 12);
  return std::nullopt;
}

bool forbidden(const ip::address& in) {
  // Mapped addresses must become IPv4 first: their bytes 10 and 11 are 0xff, so embeddedV4 would
  // find nothing in them.
  ip::address a = unmapped(in);
  if (a.is_v4()) return forbiddenV4(a.to_v4());
  auto v = a.to_v6();
  auto b = v.to_bytes();
  if ((b[0] & 0xFE) == 0xFC ||            // fc00::/7
      v.is_loopback() || v.is_link_local() || v.is_multicast() || v.is_unspecified())
    return true;
  // An address that reaches an IPv4 host through a translator or tunnel is
  // judged by that host's address.
  auto inner = embeddedV4(v);
  return inner && forbiddenV4(*inner);
}

Result<void> checkDestination(const ip::address& a, bool allowPrivate) {
  if (allowPrivate || !forbidden(a)) return {};
  return errForbidden;
}

bool validDialName(std::string_view name) {
  if (name.empty() || name.size() > maxDialName) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count rises before the test, so the 63rd byte of a label passes and the 64th fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

bool ownResourcesExhausted(const dialFailure& f) {
  // Equality of std::error_code includes the category, so the same errno is tried under both.
  for (int e : {EMFILE, ENFILE, ENOBUFS}) {
    if (errs::Is(f.err, std::error_code(e, std::generic_category())) ||
        errs::Is(f.err, std::error_code(e, std::system_category())))
      return true;
  }
  if (f.lookupFailed && f.err) {
    const std::string& text = f.err.Message();
    for (int e : {EMFILE, ENFILE, ENOBUFS}) {
      if (text.ends_with(std::strerror(e))) return true;
    }
  }
  return false;
}

// The order settles which cause wins when several hold: exhausted descriptors give codeLimit even
// if the time also ran out, and a lookup that timed out gives codeDNSFailed unless the context had
// ended.
uint64_t dialCode(const dialFailure& f) {
  if (errs::Is(f.err, errForbidden)) return codeForbidden;
  if (errs::Is(f.err, std::errc::connection_refused)) return codeDialRefused;
  if (ownResourcesExhausted(f)) return codeLimit;
  if (f.contextEnded) return codeDialTimeout;
  if (f.lookupFailed) return codeDNSFailed;
  if (f.timedOut || errs::Is(f.err, std::errc::timed_out)) return codeDialTimeout;
  return codeDialUnreachable;
}

std::string egressHost(const std::optional<ip::address>& a, std::string_view domain) {
  if (a) return unmapped(*a).to_string();
  std::string out(domain);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void egress::record(std::string_view host, uint64_t code, duration now) {
  std::lock_guard lock(mu_);
  if (code == 0) {
    succeeded_ = true;
    if (now > okAt_) okAt_ = now;
    return;
  }
  if (code != codeDialTimeout && code != codeDialUnreachable && code != codeDNSFailed) return;
  // One host holds one slot, so full slots mean that many different hosts.
  for (size_t i = 0; i < n_; i++) {
    if (failed_[i].host == host) {
      if (now > failed_[i].at) failed_[i].at = now;
      return;
    }
  }
  if (n_ < egressFailures) {
    failed_[n_++] = failure{std::string(host), now};
    return;
  }
  size_t oldest = 0;
  for (size_t i = 1; i < n_; i++)
    if (failed_[i].at < failed_[oldest].at) oldest = i;
  failed_[oldest] = failure{std::string(host), now};
}

bool egress::works(duration now) {
  std::lock_guard lock(mu_);
  // The flag is needed because okAt_ starts at zero, which would otherwise read as a success
  // during the first 30 s.
  if (succeeded_ && now - okAt_ < egressWindow) return true;
  if (n_ < egressFailures) return true;
  // With failures at 2, 3 and 5 s, access counts as broken until 32 s, when the oldest reaches 30
  // s.
  for (size_t i = 0; i < n_; i++)
    if (now - failed_[i].at >= egressWindow) return true;
  return false;
}

}  // namespace vrx::node
