/*
 * Renders carrier status as text and decides whether a line is worth logging. A caller asks
 * dueLocked before changedLocked; each overwrites what the next call is compared with whenever it
 * returns true.
 */
#include "engine/internal/client/status.h"

#include <cmath>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::client {

namespace {

std::string_view kindName(uint8_t k) {
  switch (k) {
    case kindTCP:
      return "tcp";
    case kindTLS:
      return "tls";
    case kindUDP:
      return "udp";
    default:
      return "unknown";
  }
}

}  // namespace

std::string describe(const std::vector<CarrierStatus>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += "; ";
    out += gofmt::Sprintf("%s:%d", kindName(c.Kind), c.NodePort);
    if (c.Kind == kindUDP) out += gofmt::Sprintf(" plpmtu=%d", c.PLPMTU);
    out += " srtt=" + gofmt::Duration(std::chrono::round<std::chrono::milliseconds>(c.SRTT));
    // Bytes per second become decimal megabits: 1250000 * 8 / 1e6 prints as 10.0.
    out += gofmt::Sprintf(" rate=%.1fMbit/s", 8 * static_cast<double>(c.Rate) / 1e6);
    if (c.Kind == kindUDP) {
      out += gofmt::Sprintf(" loss=%.1f%% hops=%d failed=%d", c.Loss10s * 100, c.Hops, c.HopsFailed);
    }
    if (c.Probe) out += " probe";
    if (c.Suspect) out += " suspect";
    if (c.Draining) out += " draining";
  }
  return out;
}

bool statusLiner::dueLocked(rt::TimePoint now) {
  // An empty lineAt_ makes the first call due. A refusal leaves lineAt_ alone, so frequent polling
  // does not postpone the next check.
  if (lineAt_ && now - *lineAt_ < lineEvery) return false;
  lineAt_ = now;
  return true;
}

bool statusLiner::changedLocked(const std::string& key) {
  if (key == lastLine_) return false;
  lastLine_ = key;
  return true;
}

std::string statusLiner::key(std::string_view mode, std::string_view reason, std::string_view network,
                             std::string_view carriers) {
  std::string k(mode);
  for (auto part : {reason, network, carriers}) {
    // Three separators are added even around empty parts, so a key never equals the initially
    // empty lastLine_.
    k += '\0';
    k += part;
  }
  return k;
}

}  // namespace vrx::client
