/*
 * Turns transport lists such as "tcp:443,udp:1000-2000" into Transport values and back.
 * parseTransportList splits the text and checks its syntax, then validTransports judges the
 * values; ParseTransports runs the two in that order. A Last of zero means a single port, a case
 * that lastPort hides from the range arithmetic.
 */
#include <algorithm>

#include "engine/internal/link/link.h"
#include "engine/internal/link/parse.h"

namespace vrx::link {
namespace {

// A port: decimal, 1 to 65535, no sign, no leading zero.
bool parsePort(std::string_view s, uint16_t& out) {
  // Five digits keep v at 99999 or below, so the sum cannot overflow before it is compared with
  // 65535. The test of the first digit refuses "0" as well as "080".
  if (s.empty() || s.size() > 5 || s[0] < '1' || s[0] > '9') return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool parseKind(std::string_view s, Kind& out) {
  for (Kind k : {TCP, TLS, UDP}) {
    if (s == String(k)) {
      out = k;
      return true;
    }
  }
  return false;
}

uint16_t lastPort(const Transport& t) { return t.Last == 0 ? t.Port : t.Last; }

}  // namespace

std::string_view String(Kind k) noexcept {
  switch (k) {
    case TCP:
      return "tcp";
    case TLS:
      return "tls";
    case UDP:
      return "udp";
  }
  return "unknown";
}

int Transport::Size() const noexcept {
  uint16_t last = lastPort(*this);
  // A range of 1000-1002 gives 3 and a single port gives 1; a reversed range gives 0, not a
  // negative count.
  return last < Port ? 0 : last - Port + 1;
}

Result<std::vector<Transport>> parseTransportList(std::string_view text) {
  if (text.empty()) return ErrTransport;
  std::vector<Transport> list;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    if (list.size() == MaxTransports) return ErrTransport;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return ErrTransport;
    Transport t;
    if (!parseKind(entry.substr(0, colon), t.Kind)) return ErrTransport;
    std::string_view ports = entry.substr(colon + 1);
    size_t dash = ports.find('-');
    if (dash != std::string_view::npos) {
      if (t.Kind != UDP) return ErrTransport;
      if (!parsePort(ports.substr(dash + 1), t.Last)) return ErrTransport;
      ports = ports.substr(0, dash);
    }
    if (!parsePort(ports, t.Port)) return ErrTransport;
    list.push_back(t);
    // After a trailing comma another round starts with an empty entry, which is refused for want
    // of a colon.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

bool validTransports(const std::vector<Transport>& list) {
  if (list.empty() || list.size() > MaxTransports) return false;
  size_t udpPorts = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Transport& t = list[i];
    if (t.Port == 0) return false;
    switch (t.Kind) {
      case TCP:
      case TLS:
        if (t.Last != 0) return false;
        break;
      case UDP:
        if (t.Last != 0 && t.Last < t.Port) return false;
        udpPorts += static_cast<size_t>(t.Size());
        break;
      default:
        return false;
    }
    for (size_t j = 0; j < i; ++j) {
      const Transport& e = list[j];
      if (e == t) return false;
      // Two ranges overlap when each starts no later than the other ends: 10-20 and 20-30 share
      // port 20, while 10-19 and 20-30 share none.
      bool overlap = e.Kind == UDP && t.Kind == UDP && e.Port <= lastPort(t) && t.Port <= lastPort(e);
      if (overlap) return false;
    }
  }
  return udpPorts <= MaxUDPPorts;
}

Result<std::vector<Transport>> ParseTransports(std::string_view text) {
  auto list = parseTransportList(text);
  if (!list) return list.error();
  if (!validTransports(*list)) return ErrTransport;
  return list;
}

std::string FormatTransports(const std::vector<Transport>& list) {
  std::string out;
  for (const Transport& t : list) {
    if (!out.empty()) out += ',';
    fmt::format_to(std::back_inserter(out), "{}:{}", String(t.Kind), t.Port);
    if (t.Last != 0) fmt::format_to(std::back_inserter(out), "-{}", t.Last);
  }
  return out;
}

std::vector<uint16_t> UDPPorts(const std::vector<Transport>& list) {
  std::vector<uint16_t> ports;
  for (const Transport& t : list) {
    if (t.Kind != UDP) continue;
    // The counter is wider than a port so that a range ending at 65535 can end the loop; a
    // uint16_t would wrap to 0 and go on.
    for (uint32_t p = t.Port; p <= lastPort(t); ++p) ports.push_back(static_cast<uint16_t>(p));
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace vrx::link
