/*
 * Writes and reads the payload of message 2, which is either a Welcome or a refusal. The two
 * writers encode their numbers first and append records after. decodeReply gathers the records
 * into both a Welcome and a refusal in one pass, then decides from the set of types seen which one
 * it was and whether it is complete.
 */
#include <bitset>
#include <cstring>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/wire/utf8.h"
#include "engine/internal/wire/varint.h"

namespace vrx::handshake {

Result<void> Welcome::appendTo(std::vector<uint8_t>& out, std::optional<std::span<const uint8_t>> padding) const {
  // Every number is encoded before anything is appended, so a value out of
  // range leaves out as it came.
  auto windows = appendVarints({StreamWindow, SessionWindow});
  if (!windows) return windows.error();
  auto grace = appendVarints({Grace});
  if (!grace) return grace.error();
  auto limits = appendVarints({MaxStreams, MaxDatagram});
  if (!limits) return limits.error();
  auto carrier = appendVarints({Carrier});
  if (!carrier) return carrier.error();

  const uint8_t version = Version, cipher = Cipher.value;
  appendTLV(out, welcomeVersion, std::span(&version, 1));
  appendTLV(out, welcomeCipher, std::span(&cipher, 1));
  std::array<uint8_t, 17> session;
  std::memcpy(session.data(), Session.data(), Session.size());
  // Bit 0 is Created and bit 1 Replaced, so a new session that replaced another gives 3.
  session[16] = static_cast<uint8_t>((Created ? 1 : 0) | (Replaced ? 2 : 0));
  appendTLV(out, welcomeSession, session);
  appendTLV(out, welcomeWindows, *windows);
  appendTLV(out, welcomeGrace, *grace);
  appendTLV(out, welcomeLimits, *limits);
  appendTLV(out, welcomeInstance, Instance);
  appendTLV(out, welcomeCarrier, *carrier);
  // Zero means absent for the secret, the time and the carrier id: the record is left out, and the
  // reader's field keeps its default.
  if (!AccessSecret.IsZero()) appendTLV(out, welcomeAccessSecret, AccessSecret.Reveal());
  if (Time != 0) appendTLV(out, welcomeTime, bigEndian64(Time));
  if (CarrierID != 0) {
    const auto id = bigEndian64(CarrierID);
    // The low bytes of the big-endian form: id 7 becomes 00 00 00 07.
    appendTLV(out, welcomeCarrierID, std::span(id).last<carrierIDLen>());
  }
  // A list over the limit is left out without an error, so the Welcome still goes out.
  if (!Transports.empty() && Transports.size() <= MaxTransportsTLV) {
    appendTLV(out, welcomeTransports, bytesOf(Transports));
  }
  if (padding) appendTLV(out, tlvPadding, *padding);
  return {};
}

// The code matters more than the text: a message that is too long or not valid UTF-8 is dropped
// and the refusal is sent without it.
Result<void> appendRefusal(std::vector<uint8_t>& out, uint8_t version, RefusalCode code, std::string_view message,
                           std::optional<std::span<const uint8_t>> padding) {
  auto value = appendVarints({code.value});
  if (!value) return value.error();
  if (message.size() <= MaxRefusalMessage && wire::ValidUTF8(message)) {
    value->insert(value->end(), message.begin(), message.end());
  }
  appendTLV(out, welcomeVersion, std::span(&version, 1));
  appendTLV(out, welcomeError, *value);
  if (padding) appendTLV(out, tlvPadding, *padding);
  return {};
}

// Returns the Welcome, a RefusedError when the node refused, or ErrMalformed. The visitor cannot
// stop the walk, so it notes a bad value in bad and the verdict comes afterwards.
Result<Welcome> decodeReply(std::span<const uint8_t> payload, std::span<const record::Cipher> offered, bool udp) {
  Welcome w;
  RefusedError refusal;
  std::bitset<256> seen;
  bool bad = false, carrierID = false;
  auto visit = [&](uint8_t type, std::span<const uint8_t> v) {
    seen.set(type);
    bool ok = true;
    switch (type) {
      case welcomeVersion:
        ok = v.size() == 1;
        // Both results take the version, since it is not yet known which of them will be returned.
        if (ok) w.Version = refusal.Version = v[0];
        break;
      case welcomeCipher:
        ok = v.size() == 1;
        if (ok) w.Cipher = record::Cipher{v[0]};
        break;
      case welcomeSession:
        ok = v.size() == w.Session.size() + 1;
        if (ok) {
          std::memcpy(w.Session.data(), v.data(), w.Session.size());
          w.Created = (v[16] & 1) != 0;
          w.Replaced = (v[16] & 2) != 0;
        }
        break;
      case welcomeWindows: ok = readVarints(v, {&w.StreamWindow, &w.SessionWindow}); break;
      case welcomeGrace: ok = readVarints(v, {&w.Grace}); break;
      case welcomeLimits: ok = readVarints(v, {&w.MaxStreams, &w.MaxDatagram}); break;
      case welcomeInstance:
        ok = v.size() == w.Instance.size();
        if (ok) std::memcpy(w.Instance.data(), v.data(), v.size());
        break;
      case welcomeError: {
        auto code = wire::ReadVarint(v);
        ok = code.has_value();
        if (!ok) break;
        // The text is whatever follows the code's varint and may be empty.
        auto text = textOf(v.subspan(code->Len));
        ok = text.size() <= MaxRefusalMessage && wire::ValidUTF8(text);
        refusal.Code = RefusalCode{code->Value};
        refusal.Msg = std::string(text);
        break;
      }
      case welcomeAccessSecret:
        ok = v.size() == KeySize;
        if (ok) w.AccessSecret = *secret::NewKey(v);
        break;
      case welcomeTime:
        ok = v.size() == 8;
        if (ok) w.Time = readBigEndian(v);
        break;
      case welcomeCarrier: ok = readVarints(v, {&w.Carrier}); break;
      case welcomeCarrierID:
        // Stream carriers have no carrier id: whatever is there is ignored.
        if (!udp) break;
        ok = v.size() == carrierIDLen;
        carrierID = ok;
        if (ok) w.CarrierID = static_cast<uint32_t>(readBigEndian(v));
        break;
      case welcomeTransports:
        // A list too long to be ours is ignored, not refused: a newer node
        // may know transports this client does not.
        if (v.size() <= MaxTransportsTLV) w.Transports = std::string(textOf(v));
        break;
      case tlvPadding: ok = v.size() <= maxPadding; break;
      // Unknown types are passed over, so a node may add records that this client does not know.
      default: break;
    }
    if (!ok) bad = true;
  };
  // The version is required of both kinds of reply, so it is checked before they part.
  if (auto r = walkTLVs(payload, visit); !r || bad || !seen.test(welcomeVersion)) return ErrMalformed;

  // A refusal is recognised before the Welcome's required fields and its version are checked, so
  // one from a node with another version still reaches the caller as a refusal. Fields listed in
  // refusalExcluded may not stand beside it.
  if (seen.test(welcomeError)) {
    for (uint8_t t : refusalExcluded) {
      if (seen.test(t)) return ErrMalformed;
    }
    return errs::Make(std::move(refusal));
  }
  for (uint8_t t : welcomeRequired) {
    if (!seen.test(t)) return ErrMalformed;
  }
  if (w.Version != Version || !w.Cipher.Valid()) return ErrMalformed;
  // The node may only choose from what the client offered; a valid cipher outside that list is
  // rejected.
  if (std::find(offered.begin(), offered.end(), w.Cipher) == offered.end()) return ErrMalformed;
  // On UDP the id must be present and not zero.
  if (udp && (!carrierID || w.CarrierID == 0)) return ErrMalformed;
  return w;
}

}  // namespace vrx::handshake
