/*
 * Writes a Hello as a TLV list and reads one back. The two directions mirror each other: the sizes
 * and intent layouts that appendTo writes are the ones decodeHello checks for. Reading grades its
 * faults. Some fail the whole decode, while faults in the remaining fields only set Invalid or
 * leave a presence flag false, so the caller still holds a Hello it can refuse.
 */
#include <cstring>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::handshake {

Result<void> Hello::appendTo(std::vector<uint8_t>& out, std::span<const uint8_t> padding) const {
  // The windows are encoded first because this is the one step that can fail: an error then leaves
  // out untouched.
  auto windows = appendVarints({StreamWindow, SessionWindow});
  if (!windows) return windows.error();
  const uint8_t version = Version;
  appendTLV(out, helloVersion, std::span(&version, 1));
  appendTLV(out, helloTimestamp, bigEndian64(Timestamp));
  std::vector<uint8_t> ciphers;
  for (auto c : Ciphers) ciphers.push_back(c.value);
  appendTLV(out, helloCiphers, ciphers);
  std::vector<uint8_t> intent{static_cast<uint8_t>(Intent)};
  // Only a join carries a session id after the intent byte.
  if (Intent == IntentJoin) intent.insert(intent.end(), Session.begin(), Session.end());
  appendTLV(out, helloIntent, intent);
  appendTLV(out, helloWindows, *windows);
  if (!DeviceName.empty()) appendTLV(out, helloDeviceName, bytesOf(DeviceName));
  if (Transport != 0) {
    const uint8_t t = Transport;
    appendTLV(out, helloTransport, std::span(&t, 1));
  }
  appendTLV(out, tlvPadding, padding);
  return {};
}

Result<DecodedHello> decodeHello(std::span<const uint8_t> payload) {
  DecodedHello d;
  Hello& h = d.Hello;
  // visit returns nothing and cannot stop the walk, so a wrong size is remembered here and judged
  // afterwards.
  bool version = false, timestamp = false, wrongSize = false;
  auto visit = [&](uint8_t type, std::span<const uint8_t> v) {
    switch (type) {
      case helloVersion:
        if (v.size() != 1) {
          wrongSize = true;
          return;
        }
        version = true;
        h.Version = v[0];
        return;
      case helloTimestamp:
        if (v.size() != 8) {
          wrongSize = true;
          return;
        }
        timestamp = true;
        h.Timestamp = readBigEndian(v);
        return;
      case helloCiphers:
        d.Ciphers = true;
        // An empty list counts as present but invalid.
        if (v.empty()) d.Invalid = true;
        for (uint8_t c : v) h.Ciphers.push_back(record::Cipher{c});
        return;
      case helloIntent:
        d.Intent = true;
        // Length and first byte must agree: a lone IntentJoin byte, or IntentNew followed by a
        // session id, is invalid.
        if (v.size() == 1 && v[0] == IntentNew) {
          h.Intent = IntentNew;
        } else if (v.size() == 1 + h.Session.size() && v[0] == IntentJoin) {
          h.Intent = IntentJoin;
          std::memcpy(h.Session.data(), v.data() + 1, h.Session.size());
        } else {
          d.Invalid = true;
        }
        return;
      case helloWindows:
        d.Windows = true;
        if (!readVarints(v, {&h.StreamWindow, &h.SessionWindow})) d.Invalid = true;
        return;
      case helloDeviceName: {
        const std::string_view name = textOf(v);
        if (v.size() > MaxDeviceName || !wire::ValidUTF8(name)) {
          d.Invalid = true;
          return;
        }
        h.DeviceName = std::string(name);
        return;
      }
      case helloTransport:
        if (v.size() != 1 || v[0] < TransportTCP || v[0] > TransportUDP) {
          d.Invalid = true;
          return;
        }
        h.Transport = static_cast<Transport>(v[0]);
        return;
      case tlvPadding:
        if (v.size() > maxPadding) d.Invalid = true;
        return;
      // Unknown types are skipped, so a Hello with additional TLVs still decodes.
      default:
        return;
    }
  };
  if (auto r = walkTLVs(payload, visit); !r) return r.error();
  if (!version || !timestamp || wrongSize) return ErrMalformed;
  return d;
}

}  // namespace vrx::handshake
