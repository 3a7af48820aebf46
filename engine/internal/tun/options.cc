/*
 * Parses, masks and prints address prefixes, checks a device's options and words system errors,
 * all without shared state. ParsePrefix keeps the host bits, since an interface address needs
 * them, and Masked is the step that drops them. validate runs down the fields in a fixed order and
 * returns at the first that fails, so one error names one field.
 */
#include <cctype>
#include <charconv>
#include <system_error>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tun/tun.h"

namespace vrx::tun {

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto clear = [bits = Bits](auto bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
      int keep = bits - static_cast<int>(i) * 8;
      if (keep >= 8) continue;
      bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    }
    return bytes;
  };
  if (Address.is_v4()) return {asio::ip::address_v4(clear(Address.to_v4().to_bytes())), Bits};
  return {asio::ip::address_v6(clear(Address.to_v6().to_bytes())), Bits};
}

std::string Prefix::String() const {
  if (IsZero()) return "invalid Prefix";
  return Address.to_string() + "/" + std::to_string(Bits);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] { return errs::Errorf("tun: invalid prefix %q", text); };
  if (slash == std::string_view::npos) return bad();
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return bad();
  auto bits = text.substr(slash + 1);
  int n = -1;
  auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // check is what refuses "8x". A minus sign does parse; "-1" is left for IsValid.
  if (bits.empty() || err != std::errc() || end != bits.data() + bits.size()) return bad();
  Prefix p{a, n};
  if (!p.IsValid()) return bad();
  return p;
}

bool usableAddr(const Addr& a) { return !a.is_unspecified() && !a.is_multicast() && !a.is_loopback(); }

namespace {

bool isMapped(const Addr& a) { return a.is_v6() && a.to_v6().is_v4_mapped(); }

// What the kernel accepts as an interface name.
bool validName(const std::string& n) {
  if (n.empty() || n.size() > maxNameBytes || n == "." || n == "..") return false;
  // Unsigned, because isspace is undefined for negative values, which bytes above 0x7f would be as
  // signed char.
  for (unsigned char c : n) {
    if (c == 0 || c == '/' || c == ':' || std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

Error validate(const Options& o) {
  if (!validName(o.Name)) return errs::Errorf("%w: %s %q", ErrInvalidOptions, "name", o.Name);
  if (o.MTU < minMTU || o.MTU > maxMTU) {
    return errs::Errorf("%w: MTU %d outside [%d, %d]", ErrInvalidOptions, o.MTU, minMTU, maxMTU);
  }
  if (!o.Addr4.IsValid() || !o.Addr4.Address.is_v4() || !usableAddr(o.Addr4.Address)) {
    return errs::Errorf("%w: IPv4 address %v", ErrInvalidOptions, o.Addr4.String());
  }
  if (!o.Addr6.IsZero() &&
      (!o.Addr6.IsValid() || !o.Addr6.Address.is_v6() || isMapped(o.Addr6.Address) || !usableAddr(o.Addr6.Address))) {
    return errs::Errorf("%w: IPv6 address %v", ErrInvalidOptions, o.Addr6.String());
  }
  if (o.DNS.size() > maxDNSServers) {
    return errs::Errorf("%w: %d DNS servers, at most %d", ErrInvalidOptions, o.DNS.size(), maxDNSServers);
  }
  for (const Addr& d : o.DNS) {
    bool zoned = d.is_v6() && d.to_v6().scope_id() != 0;
    if (isMapped(d) || zoned || !usableAddr(d)) return errs::Errorf("%w: DNS server %v", ErrInvalidOptions, d.to_string());
  }
  if (!o.DevicePath.empty() && o.DevicePath.front() != '/') {
    return errs::Errorf("%w: device path %q is not absolute", ErrInvalidOptions, o.DevicePath);
  }
  return {};
}

Error failure(std::string_view op, int errnum) {
  auto sys = errs::FromCode(std::error_code(errnum, std::system_category()));
  // Both the sentinel and the system error are wrapped, so errs::Is finds either.
  if (errnum == EPERM || errnum == EACCES) return errs::Errorf("%w: %s: %w", ErrAccessDenied, op, sys);
  return errs::Errorf("tun: %s: %w", op, sys);
}

}  // namespace vrx::tun
