/*
 * Answers message 1 as a state machine. Begin opens and decodes it; DeviceFound, Enrolled and
 * Attached then each take one registry result and either move need_ forward or end the exchange
 * through silence, refuse or welcome. A known device skips Enrolled, an unknown one passes through
 * it. A result delivered out of turn is ignored. The exchange points at its Responder, which must
 * outlive it, while a ReplayFilter is shared between exchanges and guards itself with a mutex.
 */
#include "engine/internal/handshake/responder.h"

#include <algorithm>
#include <chrono>

#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

// Admits a timestamp only above both floor_ and newest_ minus the window, and only with an
// ephemeral key not yet remembered. With newest_ at 100 s and floor_ at 0, the bound is 40 s: 40 s
// is refused, 41 s may pass.
bool ReplayFilter::Admit(uint64_t timestamp, const PublicKey& ephemeral) {
  std::lock_guard lock(mu_);
  uint64_t bound = floor_;
  // The first comparison keeps the unsigned subtraction from wrapping while newest_ is still
  // small.
  if (newest_ > replayWindow && newest_ - replayWindow > bound) bound = newest_ - replayWindow;
  if (timestamp <= bound) return false;
  for (const auto& e : keys_) {
    if (e.ephemeral == ephemeral) return false;
  }
  if (timestamp > newest_) {
    newest_ = timestamp;
    // Entries at or below the new bound are refused by timestamp alone, so their keys can be
    // forgotten.
    if (newest_ > replayWindow) {
      const uint64_t old = newest_ - replayWindow;
      std::erase_if(keys_, [old](const replayEntry& e) { return e.timestamp <= old; });
    }
  }
  keys_.push_back({timestamp, ephemeral});
  if (keys_.size() > replayKeys) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(),
                                   [](const replayEntry& a, const replayEntry& b) { return a.timestamp < b.timestamp; });
    // Evicting the 257th entry forgets a key that may still lie inside the window. Raising floor_
    // to its timestamp keeps that message refused, at the price of refusing other messages that
    // old.
    floor_ = std::max(floor_, oldest->timestamp);
    keys_.erase(oldest);
  }
  return true;
}

uint64_t ReplayFilter::Newest() const {
  std::lock_guard lock(mu_);
  return newest_;
}

ReplayFilterPtr NewReplayFilter() { return std::make_shared<ReplayFilter>(); }
ReplayFilterPtr RestoreReplayFilter(uint64_t newest) { return std::make_shared<ReplayFilter>(newest); }

Exchange Responder::Begin(std::span<const uint8_t> message1, uint32_t carrierID) const {
  Exchange x(*this);
  x.carrierID_ = carrierID;
  // need_ starts as needNothing, so each early return below is already a finished, silent
  // exchange.
  x.answer_.Err = ErrSilence;
  if (message1.size() > MaxMessageLen || !Secrets) return x;
  std::vector<secret::Key> secrets = Secrets();
  if (secrets.size() > MaxSecrets) secrets.resize(MaxSecrets);
  auto opened = open(message1, secrets, Key, Rand);
  if (!opened) return x;
  auto hello = decodeHello(opened->Payload);
  if (!hello) return x;
  x.state_.emplace(std::move(opened->State));
  x.hello_ = std::move(*hello);
  x.index_ = opened->Index;
  // Kept by value because Secrets may return a different list when welcome asks again.
  x.opened_ = secrets[opened->Index];
  x.device_ = x.state_->RemoteStatic();
  x.ephemeral_ = x.state_->RemoteEphemeral();
  x.answer_.Err = {};
  x.need_ = Exchange::needDevice;
  return x;
}

void Exchange::silence(Error err) {
  need_ = needNothing;
  answer_ = Answer{{}, std::nullopt, err};
  state_.reset();
}

Result<std::vector<uint8_t>> Exchange::write(std::span<const uint8_t> payload) {
  std::vector<uint8_t> msg2;
  if (auto r = state_->WriteMessage(payload, msg2); !r) return r.error();
  if (msg2.size() > MaxMessageLen) return ErrMessageLen;
  return msg2;
}

// A refusal is a real Noise message 2 with padding. If a step of building it fails, the exchange
// ends with that error and no message.
void Exchange::refuse(RefusalCode code) {
  need_ = needNothing;
  auto pad = padding(r_->Rand);
  if (!pad) return silence(pad.error());
  std::vector<uint8_t> payload;
  if (auto r = appendRefusal(payload, Version, code, "", std::span<const uint8_t>(*pad)); !r) return silence(r.error());
  auto msg2 = write(payload);
  if (!msg2) return silence(msg2.error());
  answer_ = Answer{std::move(*msg2), std::nullopt, errs::Make(RefusedError{code, "", Version})};
  state_.reset();
}

void Exchange::DeviceFound(Result<DeviceRecord> r) {
  if (need_ != needDevice) return;
  if (!r) return refuse(RefuseOverloaded);
  record_ = std::move(*r);
  const handshake::Hello& h = hello_.Hello;
  // An unknown device has no filter yet; Enrolled applies the one it receives. Checking here,
  // before the Hello's contents are judged, means a repeated message gets silence and not a
  // refusal.
  if (record_.Status != DeviceUnknown) {
    if (!record_.Filter || !record_.Filter->Admit(h.Timestamp, ephemeral_)) return silence();
  }
  // An unknown or revoked device learns nothing from an older secret: only
  // enrolled devices may still be on one.
  if (index_ > 0 && record_.Status != DeviceEnrolled) return silence();
  cipher_ = record::Choose(h.Ciphers, r_->HasAES);
  if (h.Version != Version || !hello_.Ciphers || !hello_.Intent || !hello_.Windows || hello_.Invalid) {
    return refuse(RefuseVersion);
  }
  // The chosen cipher must be one the client listed.
  if (std::find(h.Ciphers.begin(), h.Ciphers.end(), cipher_) == h.Ciphers.end()) return refuse(RefuseVersion);
  if (record_.Status == DeviceRevoked) return refuse(RefuseRevoked);
  need_ = record_.Status == DeviceUnknown ? needEnroll : needAttach;
}

void Exchange::Enrolled(Result<ReplayFilterPtr> r) {
  if (need_ != needEnroll) return;
  if (!r) {
    if (errs::Is(r.error(), ErrRevoked)) return refuse(RefuseRevoked);
    if (errs::Is(r.error(), ErrLocked)) return refuse(RefuseLocked);
    if (errs::Is(r.error(), ErrDeviceLimit)) return refuse(RefuseDeviceLimit);
    return refuse(RefuseOverloaded);
  }
  if (!*r || !(*r)->Admit(hello_.Hello.Timestamp, ephemeral_)) return silence();
  need_ = needAttach;
}

void Exchange::Attached(Result<Attachment> r) {
  if (need_ != needAttach) return;
  if (!r) {
    if (errs::Is(r.error(), ErrReplay)) return silence();
    if (errs::Is(r.error(), ErrRevoked)) {
      // The device was enrolled at lookup and revoked since; the rule for older secrets in
      // DeviceFound applies again.
      if (index_ > 0) return silence();
      return refuse(RefuseRevoked);
    }
    if (errs::Is(r.error(), ErrSessionUnknown)) return refuse(RefuseSessionUnknown);
    return refuse(RefuseOverloaded);
  }
  welcome(*r);
}

void Exchange::welcome(const Attachment& a) {
  need_ = needNothing;
  const Params& p = r_->Params;
  handshake::Welcome w;
  w.Version = Version;
  w.Cipher = cipher_;
  w.Session = a.Session;
  w.Created = a.Created;
  w.Replaced = a.Replaced;
  w.Carrier = a.Carrier;
  w.StreamWindow = p.StreamWindow;
  w.SessionWindow = p.SessionWindow;
  w.Grace = p.Grace;
  w.MaxStreams = p.MaxStreams;
  w.MaxDatagram = p.MaxDatagram;
  w.Instance = p.Instance;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  w.Time = now > 0 ? static_cast<uint64_t>(now) : 0;
  w.CarrierID = carrierID_;
  // A list over the limit is left out and the handshake goes on.
  if (!p.Transports.empty() && p.Transports.size() <= MaxTransportsTLV) w.Transports = p.Transports;
  if (r_->Secrets) {
    auto secrets = r_->Secrets();
    // Sends the current secret only to a client that used another: one that opened with secrets[1]
    // receives secrets[0].
    if (!secrets.empty() && !secrets.front().IsZero() && !secrets.front().Equal(opened_)) {
      w.AccessSecret = secrets.front();
    }
  }

  auto pad = padding(r_->Rand);
  if (!pad) return silence(pad.error());
  std::vector<uint8_t> payload;
  if (auto r = w.appendTo(payload, std::span<const uint8_t>(*pad)); !r) return silence(r.error());
  auto msg2 = write(payload);
  if (!msg2) return silence(msg2.error());
  // Split and the handshake hash are taken after message 2 is written, because that message
  // completes the Noise pattern, and before the state is released. If derivation fails, the
  // written message is dropped.
  auto [c2s, s2c] = state_->Split();
  auto keys = deriveKeys(cipher_, state_->HandshakeHash(), c2s, s2c, false);
  state_.reset();
  if (!keys) return silence(keys.error());
  answer_ = Answer{std::move(*msg2), Accepted{device_, hello_.Hello, std::move(w), std::move(*keys), index_ > 0}, {}};
}

Answer Exchange::Finish() {
  // Finishing early counts as silence. The answer is moved out, so call this once.
  if (need_ != needNothing) return Answer{{}, std::nullopt, ErrSilence};
  return std::move(answer_);
}

}  // namespace vrx::handshake
