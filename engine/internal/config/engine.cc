/*
 * Builds the built-in document, turns links into stored nodes and back, seals and unseals the
 * secrets held as base64 text, picks free ids and parses DNS server addresses. NodeFromLink
 * validates a link before it seals the secret; Node::link goes the other way, decoding field by
 * field and validating the result, and Link and PublicLink are built on it. DNSServer::AddrPort
 * and canonicalDNSAddress both go through parseDNSAddress, so they accept the same texts. No
 * function keeps state between calls, and failures come back as error values.
 */
#include "engine/internal/config/engine.h"

#include <charconv>
#include <limits>

#include "engine/internal/b64/b64.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/policy/domains.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/secret/seal.h"

namespace vrx::config {

namespace {

// Where the geo data files are fetched from unless the user says otherwise.
constexpr std::string_view defaultGeoSiteURL = "https://geo.vrx.invalid/geosite.dat";
constexpr std::string_view defaultGeoIPURL = "https://geo.vrx.invalid/geoip.dat";

// A strict unpadded base64url text of exactly 32 bytes.
bool decode32(std::string_view text, std::array<uint8_t, 32>& out) {
  auto b = b64::RawURLDecode(text);
  // The size is checked before the copy, which would otherwise run past the 32 bytes of out.
  if (!b || b->size() != out.size()) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

}  // namespace

std::string AddrPort::String() const {
  if (Addr.Is6()) return "[" + Addr.String() + "]:" + std::to_string(Port);
  return Addr.String() + ":" + std::to_string(Port);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon splits, so an unbracketed "2001:db8::1:53" gives the IPv6 address 2001:db8::1
  // and port 53, and is then refused for its missing brackets.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return errs::New("not an ip:port");
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  bool v6 = false;
  if (!ip.empty() && ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return errs::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars takes no sign for an unsigned value and stops at the first non-digit, so "53x"
  // fails on end. 65536 fits an unsigned, hence the separate range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
    return errs::Errorf("invalid port %q parsing %q", port, s);
  auto addr = wire::IP::Parse(ip);
  if (!addr) return errs::Errorf("ParseAddr(%q): not an IP address", ip);
  if (v6 && !addr->Is6()) return errs::Errorf("invalid ip:port %q, square brackets can only be used with IPv6 addresses", s);
  if (!v6 && addr->Is6()) return errs::Errorf("invalid ip:port %q, IPv6 addresses must be surrounded by square brackets", s);
  return AddrPort{*addr, static_cast<uint16_t>(p)};
}

std::string MarshalText(Duration d) { return gofmt::Duration(d); }

Result<Duration> UnmarshalText(std::string_view text) { return gofmt::ParseDuration(text); }

std::vector<std::string> DefaultDNSTunnel() { return {"1.1.1.1:53", "8.8.8.8:53"}; }

policy::Rule ncsiRule() {
  policy::Rule r;
  r.ID = "windows-ncsi";
  r.Order = 0;
  // The two names Windows probes to decide whether the network reaches the
  // Internet: its web probe and its DNS probe.
  r.Domains = {"msftconnecttest.com", "msftncsi.com"};
  r.Action = "direct";
  return r;
}

std::vector<policy::Rule> DefaultRules() {
  std::vector<policy::Rule> rules{ncsiRule()};
  policy::Rule ips;
  ips.ID = "lan-ips";
  ips.Order = 10;
  ips.IPs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
             "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"};
  ips.Action = "direct";
  rules.push_back(std::move(ips));
  policy::Rule names;
  names.ID = "lan-names";
  names.Order = 20;
  names.Domains = {"localhost", "local", "home.arpa"};
  names.Action = "direct";
  rules.push_back(std::move(names));
  return rules;
}

// Sets only what the member initialisers in the header leave empty. An empty DNSTunnel would not
// pass validation.
Engine Defaults() {
  Engine e;
  e.Settings.DNSTunnel = DefaultDNSTunnel();
  e.Settings.GeoSiteURL = std::string(defaultGeoSiteURL);
  e.Settings.GeoIPURL = std::string(defaultGeoIPURL);
  e.Rules = DefaultRules();
  return e;
}

std::string NodeKeyString(std::span<const uint8_t> key) { return b64::RawURLEncode(key); }

Result<Node> NodeFromLink(std::string_view id, const link::Link& l) {
  if (auto v = l.Validate(); !v) return v.error();
  // Sealing comes before the node is filled, so a failure returns no half-made node. Carriers stay
  // unset, which leaves the node on the general settings.
  auto sealed = secret::SealKey(l.Secret);
  if (!sealed) return sealed.error();
  Node n;
  n.ID = std::string(id);
  n.Label = l.Label;
  n.Host = l.Host;
  n.SNI = l.SNI;
  n.NodeKey = NodeKeyString(l.NodeKey);
  n.Transports = link::FormatTransports(l.Transports);
  n.Secret = b64::StdEncode(*sealed);
  bool pin = false;
  for (uint8_t b : l.Pin) pin = pin || b != 0;
  if (pin) n.Pin = b64::RawURLEncode(l.Pin);
  n.Enabled = true;
  return n;
}

// The checks run in a fixed order: node key, pin, transports, secret, then the link as a whole. A
// node with several faults reports the first of them.
Result<link::Link> Node::link(bool unseal) const {
  link::Link l;
  l.Host = Host;
  l.SNI = SNI;
  l.Label = Label;
  if (!decode32(NodeKey, l.NodeKey)) return link::ErrKey;
  if (!Pin.empty() && !decode32(Pin, l.Pin)) return link::ErrPin;
  auto transports = link::ParseTransports(Transports);
  if (!transports) return transports.error();
  l.Transports = std::move(*transports);
  auto sealed = b64::StdDecode(Secret);
  // Checked in both modes: a secret that is empty or not base64 is refused even when nothing is
  // unsealed.
  if (!sealed || sealed->empty()) return link::ErrSecret;
  if (unseal) {
    auto key = secret::UnsealKey(*sealed);
    if (!key) return key.error();
    l.Secret = *key;
  } else {
    std::array<uint8_t, 32> placeholder{};
    // One nonzero byte keeps the key from being all zero when Validate sees it. PublicLink takes
    // the placeholder out again.
    placeholder[0] = 1;
    l.Secret = secret::KeyFromArray(placeholder);
  }
  if (auto v = l.Validate(); !v) return v.error();
  return l;
}

Result<link::Link> Node::Link() const { return link(true); }

Result<link::Link> Node::PublicLink() const {
  auto l = link(false);
  if (l) l->Secret = secret::Key();
  return l;
}

Result<void> Node::SetSecret(const secret::Key& key) {
  auto sealed = secret::SealKey(key);
  if (!sealed) return sealed.error();
  Secret = b64::StdEncode(*sealed);
  return {};
}

Result<secret::Text> Settings::InboundPassword() const {
  if (Password.empty()) return secret::Text();
  auto sealed = b64::StdDecode(Password);
  // Text that is not base64 wraps ErrInvalid, as a fault of the document. A failed unseal below
  // does not, since well-formed text may have been sealed elsewhere.
  if (!sealed) return errs::Errorf("%w: inbound.password is not sealed", ErrInvalid);
  auto text = secret::UnsealText(*sealed);
  if (!text) return errs::Errorf("config: inbound.password: %w", text.error());
  // The length is checked again here because Password may have been read from a file instead of
  // set through SetInboundPassword.
  if (text->Reveal().size() > maxCredential)
    return errs::Errorf("%w: inbound.password is longer than %d bytes", ErrInvalid, static_cast<int64_t>(maxCredential));
  return *text;
}

Result<void> Settings::SetInboundPassword(const secret::Text& password) {
  if (password.IsZero()) {
    Password.clear();
    return {};
  }
  if (password.Reveal().size() > maxCredential)
    return errs::Errorf("%w: inbound.password must be 1 to %d bytes", ErrInvalid, static_cast<int64_t>(maxCredential));
  auto sealed = secret::SealText(password);
  if (!sealed) return errs::Errorf("config: sealing inbound.password: %w", sealed.error());
  Password = b64::StdEncode(*sealed);
  return {};
}

// Works on its own copy of the settings. Set decides, not the value: a ByteBudget of 0 that is set
// replaces a budget of 5000000 with 0.
Settings NodeCarriers::Apply(Settings s) const {
  if (Mode.Set) s.CarriersMode = Mode.Value;
  if (UDP.Set) s.CarriersUDP = UDP.Value;
  if (Target.Set) s.CarriersTarget = Target.Value;
  if (MaxAge.Set) s.CarriersMaxAge = MaxAge.Value;
  if (ByteBudget.Set) s.CarriersByteBudget = ByteBudget.Value;
  return s;
}

std::vector<std::vector<std::string>> Engine::DNSDomainLists() const {
  std::vector<std::vector<std::string>> lists;
  lists.reserve(DNSRules.size());
  for (const auto& r : DNSRules) lists.push_back(r.Domains);
  return lists;
}

Result<std::vector<policy::GeoRef>> Engine::GeoRefs() const {
  auto lists = DNSDomainLists();
  return policy::GeoRefs(Rules, lists);
}

Result<config::AddrPort> DNSServer::AddrPort() const { return parseDNSAddress(Address); }

// Takes the highest number found after the prefix and adds one: "n1" and "n7" give "n8", and
// "n007" counts as 7. Ids with another prefix, or with anything but digits after it, are passed
// over.
std::string freeID(std::string_view prefix, const std::vector<std::string_view>& used) {
  uint64_t highest = 0;
  for (auto id : used) {
    if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = id.substr(prefix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    highest = std::max(highest, n);
  }
  // One above the largest 64-bit number would wrap to 0, so in that case the lowest free number is
  // searched from 1 instead.
  if (highest < std::numeric_limits<uint64_t>::max()) return std::string(prefix) + std::to_string(highest + 1);
  for (uint64_t k = 1;; ++k) {
    std::string id = std::string(prefix) + std::to_string(k);
    bool taken = false;
    for (auto u : used) taken = taken || u == id;
    if (!taken) return id;
  }
}

namespace {
// The views point into the ids of list, which outlives the call to freeID.
template <class T>
std::string freeOf(std::string_view prefix, const std::vector<T>& list) {
  std::vector<std::string_view> used;
  used.reserve(list.size());
  for (const auto& x : list) used.push_back(x.ID);
  return freeID(prefix, used);
}
}  // namespace

std::string FreeNodeID(const std::vector<Node>& nodes) { return freeOf("n", nodes); }
std::string FreeRuleID(const std::vector<policy::Rule>& rules) { return freeOf("r", rules); }
std::string FreeDNSServerID(const std::vector<DNSServer>& servers) { return freeOf("s", servers); }
std::string FreeDNSRuleID(const std::vector<DNSRule>& rules) { return freeOf("d", rules); }

namespace {

bool inCaptureRanges(const wire::IP& ip) {
  if (ip.Is4()) {
    // The mask drops the lowest bit, so second bytes 18 and 19 both match and 20 does not.
    auto b = ip.As4();
    return b[0] == 198 && (b[1] & 0xFE) == 18;  // 198.18.0.0/15
  }
  static constexpr uint8_t prefix6[6] = {0xfd, 0x58, 0xa6, 0xc2, 0x93, 0xd1};  // fd58:a6c2:93d1::/48
  auto b = ip.As16();
  return std::equal(std::begin(prefix6), std::end(prefix6), b.begin());
}

}  // namespace

Result<AddrPort> parseDNSAddress(std::string_view text) {
  AddrPort ap;
  // A bare address is tried first, so that the last group of an IPv6 address is not taken for a
  // port.
  if (auto ip = wire::IP::Parse(text)) {
    ap.Addr = *ip;
    ap.Port = defaultDNSPort;
  } else if (auto p = ParseAddrPort(text)) {
    ap = *p;
  } else {
    return errs::Errorf("%q is neither an IP address nor IP:port", text);
  }
  if (!ap.Addr.Zone().empty()) return errs::Errorf("%q has a zone", text);
  if (ap.Port == 0) return errs::Errorf("%q has port 0", text);
  ap.Addr = ap.Addr.Unmap();
  if (inCaptureRanges(ap.Addr)) return errs::Errorf("%s is an address of the capture's adapter", ap.Addr.String());
  return ap;
}

std::string canonicalDNSAddress(std::string_view text) {
  auto ap = parseDNSAddress(text);
  if (!ap) return std::string(text);
  return ap->String();
}

bool validDNSID(std::string_view id) noexcept {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  // These words have meanings of their own in the DNS settings and rules, such as "network" as a
  // server reference, so an id equal to one would be ambiguous.
  for (std::string_view r : {"network", "node", "route", "block", "auto"})
    if (id == r) return false;
  return true;
}

}  // namespace vrx::config
