/*
 * Runs the client side of a TLS 1.3 connection on byte buffers, leaving the transport to the
 * caller. Server bytes enter through Feed, or InputSpace and Fed; process cuts them into records,
 * record decrypts in place, handshakeBytes joins handshake messages and message moves state_ on.
 * Output gathers in out_ until Consume, except for records sealed in the caller's buffer.
 * Decrypted application data stays inside in_, and process halts until it has been taken through
 * View and Discard. fail keeps the first error for good. Once connected, the reading side leaves
 * alerts and key update answers in atomics for the writing side to send.
 */
#include "engine/internal/tls13/client.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/verify.h"

namespace vrx::tls13 {

namespace {

Error protocol(uint8_t alert, const char* what) { return WithAlert(alert, errs::Errorf("%w: %s", ErrProtocol, what)); }

Error unexpected(uint8_t type) {
  return WithAlert(alert::UnexpectedMessage, errs::Errorf("%w: unexpected handshake message %d", ErrProtocol, type));
}

// The alert a failure makes the client send, as the browser chooses it, or
// -1 for none: the server's own alert, its close_notify and the end of the
// transport end a connection without one.
int alertFor(const Error& err) {
  // An attached alert goes before the general classes below: an oversized handshake message wraps
  // ErrTooLarge, yet sends the illegal parameter alert given with it and not record overflow.
  if (auto* a = errs::As<Alerting>(err)) return a->Description;
  if (errs::As<AlertError>(err) || errs::Is(err, ErrClosed) || errs::Is(err, ErrTruncated)) return -1;
  if (errs::Is(err, ErrDecrypt)) return alert::BadRecordMAC;
  if (errs::Is(err, ErrSignature) || errs::Is(err, ErrFinished)) return alert::DecryptError;
  if (errs::Is(err, ErrTooLarge)) return alert::RecordOverflow;
  if (errs::Is(err, ErrProtocol)) return alert::IllegalParameter;
  if (errs::Is(err, ErrUnsupported)) return alert::HandshakeFailure;
  return alert::InternalError;
}

std::vector<uint8_t> emptyHash(const EVP_MD* md) {
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(nullptr, 0, out.data(), &n, md, nullptr);
  return out;
}

// The verify_data of a Finished message.
std::vector<uint8_t> finishedMAC(const EVP_MD* md, std::span<const uint8_t> baseKey,
                                 std::span<const uint8_t> transcriptHash) {
  // Used in both directions: with serverHandshake_ to check the server's message and with
  // clientHandshake_ to make the client's.
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  Secret key;
  HKDFExpandLabel(md, baseKey, "finished", {}, key.Resize(hashLen));
  std::vector<uint8_t> out(hashLen);
  unsigned int n = 0;
  HMAC(md, key.Bytes().data(), static_cast<int>(hashLen), transcriptHash.data(), transcriptHash.size(), out.data(),
       &n);
  return out;
}

}  // namespace

std::string AlertError::Message() const {
  return gofmt::Sprintf("tls: server sent alert: %s (%d)", AlertName(Description), Description);
}

const char* AlertName(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record mac";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown ca";
    case 49: return "access denied";
    case 50: return "decode error";
    case 51: return "decrypt error";
    case 70: return "protocol version";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown psk identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert";
  }
}

void Client::mdCtxFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Start(Config config) {
  // Refused up front because the certificate step calls this check without testing that it is set.
  if (!config.CheckCertificates) return errs::New("tls: no certificate check configured");
  std::unique_ptr<Client> c(new Client());
  // Has to run before config is moved away below.
  auto hello = BuildClientHello(config.ServerName);
  if (!hello) return hello.error();
  c->config_ = std::move(config);
  c->hello_ = std::move(*hello);
  const auto& m = c->hello_.Message;
  c->out_.reserve(RecordHeaderLen + m.size());
  // The header's last two bytes are the message length, high byte first: 517 bytes give 0x02 0x05.
  c->out_ = {ContentHandshake, 0x03, 0x01, static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  PutBytes(c->out_, m);
  c->in_.reserve(RecordHeaderLen + MaxCiphertext);
  return c;
}

Error Client::fail(Error err) {
  if (err_) return err_;
  err_ = std::move(err);
  const int alert = alertFor(err_);
  if (state_ != state::connected) {
    // One task drives the handshake, so the alert can be queued at once.
    state_ = state::failed;
    if (alert >= 0 && !closed_) sendAlert(static_cast<uint8_t>(alert));
  } else if (alert >= 0) {
    // The writing side may be busy with writer_ and out_ in another task, so the alert is only
    // noted here; the next Write, SealInPlace or CloseNotify sends it.
    pendingAlert_.store(alert, std::memory_order_release);
  }
  return err_;
}

void Client::sendAlert(uint8_t description) {
  // Set first, so that no application data can follow the alert and fail queues no second one.
  closed_ = true;
  const uint8_t body[] = {description == alert::CloseNotify ? alert::Warning : alert::Fatal, description};
  // writer_ is keyed as soon as the server hello is accepted, so from then on an alert goes out
  // encrypted. A failure to seal it is ignored, as the connection is ending anyway.
  if (writer_.Ready()) {
    changeCipherSpec();
    (void)sealToOutput(ContentAlert, body);
    return;
  }
  // Before the server's hello nothing is keyed; the record version is the
  // one of the first greeting until a version is agreed.
  const uint8_t v = retried_ ? 0x03 : 0x01;
  for (uint8_t b : {ContentAlert, uint8_t{0x03}, v, uint8_t{0}, uint8_t{2}, body[0], body[1]}) out_.push_back(b);
}

void Client::changeCipherSpec() {
  // The browser runs in middlebox compatibility mode: one ChangeCipherSpec
  // precedes its first protected record.
  if (ccsSent_) return;
  ccsSent_ = true;
  for (uint8_t b : {ContentChangeCipherSpec, uint8_t{0x03}, uint8_t{0x03}, uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x01}}) {
    out_.push_back(b);
  }
}

// Call it once View comes back empty: a failure set here makes View and Read return the error,
// even if plaintext or whole records are still waiting.
Error Client::EndOfInput() {
  if (err_) return err_;
  // After the server's close_notify the end of the transport is expected; without it, even an end
  // between records counts as truncation, since data may have been cut off.
  if (peerClosed_) return {};
  if (in_.size() > inPos_ || !hs_.empty()) {
    return fail(errs::Errorf("%w: the transport ended in the middle of a record", ErrTruncated));
  }
  return fail(ErrTruncated);
}

void Client::Consume(size_t n) {
  outPos_ += std::min(n, out_.size() - outPos_);
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
}

Result<void> Client::Feed(std::span<const uint8_t> data) {
  auto space = InputSpace(data.size());
  if (!space) return space.error();
  if (!data.empty()) std::memcpy(space->data(), data.data(), data.size());
  return Fed(data.size());
}

Result<std::span<uint8_t>> Client::InputSpace(size_t n) {
  if (err_) return err_;
  // Used-up bytes are removed only when no plaintext is outstanding, because the shift would move
  // the bytes that appBegin_ and appEnd_ mark.
  if (appBegin_ == appEnd_ && inPos_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
    inPos_ = 0;
    appBegin_ = appEnd_ = 0;
  }
  spaceAt_ = in_.size();
  // Counts the bytes from inPos_ on, which no record has used yet, plus the n asked for; plaintext
  // waiting to be read lies before inPos_ and isn't counted.
  if (spaceAt_ - inPos_ + n > maxBufferedInput) {
    return fail(errs::Errorf("%w: more than %d bytes fed and not read", ErrTooLarge, maxBufferedInput));
  }
  in_.resize(spaceAt_ + n);
  return std::span<uint8_t>(in_.data() + spaceAt_, n);
}

Result<void> Client::Fed(size_t k) {
  // Cuts off the part of the space that was not filled: InputSpace(4096) and Fed(1500) keep 1500
  // bytes. Moving spaceAt_ to the end makes a second Fed add nothing.
  in_.resize(spaceAt_ + std::min(k, in_.size() - spaceAt_));
  spaceAt_ = in_.size();
  if (err_) return err_;
  if (auto r = process(); !r) return fail(r.error());
  return {};
}

// Returns memory after a burst. Erasing and resizing keep a vector's capacity, so the rest is
// copied into a fresh buffer of one record. Nothing is done while plaintext is outstanding, since
// its offsets would be lost, or when more than one record's worth is still unprocessed.
void Client::TrimInput() {
  constexpr size_t oneRecord = RecordHeaderLen + MaxCiphertext;
  if (appBegin_ != appEnd_ || in_.capacity() <= 2 * oneRecord || in_.size() - inPos_ > oneRecord) return;
  decltype(in_) kept;
  kept.reserve(oneRecord);
  kept.assign(in_.begin() + static_cast<std::ptrdiff_t>(inPos_), in_.end());
  in_.swap(kept);
  inPos_ = 0;
  appBegin_ = appEnd_ = 0;
}

Result<size_t> Client::Read(std::span<uint8_t> dst) {
  if (err_) return err_;
  size_t copied = 0;
  // One call can span several records, as View opens the next once Discard has used up the current
  // one.
  while (copied < dst.size()) {
    auto v = View();
    if (!v) return v.error();
    if (v->empty()) break;
    size_t n = std::min(dst.size() - copied, v->size());
    std::memcpy(dst.data() + copied, v->data(), n);
    Discard(n);
    copied += n;
  }
  return copied;
}

// Returns plaintext in place in in_, without copying; it holds until the next call that adds,
// trims or processes input. An empty span means that more input is needed or that the server has
// closed.
Result<std::span<uint8_t>> Client::View() {
  if (err_) return err_;
  if (appBegin_ == appEnd_) {
    appBegin_ = appEnd_ = 0;
    if (auto r = process(); !r) return fail(r.error());
  }
  return std::span<uint8_t>(in_.data() + appBegin_, appEnd_ - appBegin_);
}

void Client::Discard(size_t n) { appBegin_ += std::min(n, appEnd_ - appBegin_); }

Result<void> Client::process() {
  // Halts at the first record with application data, as appBegin_ and appEnd_ can mark only one.
  // An empty data record leaves them equal, so the loop goes on. Bytes after close_notify are left
  // alone.
  while (appBegin_ == appEnd_ && !peerClosed_ && state_ != state::failed) {
    size_t avail = in_.size() - inPos_;
    if (avail < RecordHeaderLen) break;
    const uint8_t* h = in_.data() + inPos_;
    const uint8_t type = h[0];
    const size_t len = RecordBodyLen(h);
    if (h[1] != 0x03) return protocol(alert::DecodeError, "record version");
    // Checked before waiting for the body, so an overlong record fails as soon as its header is
    // in.
    if (len > (type == ContentApplicationData ? MaxCiphertext : MaxPlaintext)) {
      return WithAlert(alert::RecordOverflow, errs::Errorf("%w: record of %d bytes", ErrTooLarge, len));
    }
    if (avail < RecordHeaderLen + len) break;
    const size_t bodyAt = inPos_ + RecordHeaderLen;
    inPos_ += RecordHeaderLen + len;
    if (auto r = record(type, {in_.data() + bodyAt, len}, bodyAt); !r) return r;
  }
  return {};
}

Result<void> Client::record(uint8_t type, std::span<uint8_t> body, size_t bodyAt) {
  switch (type) {
    case ContentChangeCipherSpec:
      // Only the one of middlebox compatibility mode, after the server's
      // first message (a hello or a retry request) and before Finished.
      if (!serverSpoke_ || state_ == state::connected || ccsReceived_) {
        return protocol(alert::UnexpectedMessage, "change cipher spec");
      }
      if (body.size() != 1 || body[0] != 1) return protocol(alert::DecodeError, "change cipher spec");
      ccsReceived_ = true;
      return {};
    case ContentHandshake:
      if (reader_.Ready()) return protocol(alert::UnexpectedMessage, "unprotected handshake record");
      if (body.empty()) return protocol(alert::DecodeError, "empty handshake record");
      return handshakeBytes(body);
    case ContentAlert:
      if (reader_.Ready()) return protocol(alert::UnexpectedMessage, "unprotected alert");
      break;
    case ContentApplicationData:
      if (!reader_.Ready()) return protocol(alert::UnexpectedMessage, "protected record before the server hello");
      break;
    default:
      return WithAlert(alert::UnexpectedMessage, errs::Errorf("%w: record type %d", ErrProtocol, type));
  }

  // An unprotected alert skips decryption and goes on as if it had been opened: its body is the
  // plaintext and its inner type is preset.
  std::span<uint8_t> plain = body;
  uint8_t inner = ContentAlert;
  if (type == ContentApplicationData) {
    // The header in front of the body takes part in authentication, so it is handed over as it
    // arrived. Open reports the real type in inner, which the outer type hides.
    std::span<const uint8_t, RecordHeaderLen> header(in_.data() + bodyAt - RecordHeaderLen, RecordHeaderLen);
    auto n = reader_.Open(header, body, inner);
    if (!n) return n.error();
    plain = body.first(*n);
  }
  switch (inner) {
    case ContentHandshake:
      if (plain.empty()) return protocol(alert::DecodeError, "empty handshake record");
      return handshakeBytes(plain);
    case ContentAlert: {
      if (plain.size() != 2) return protocol(alert::DecodeError, "alert length");
      if (plain[1] == alert::CloseNotify) {
        peerClosed_ = true;
        if (state_ != state::connected) return errs::Errorf("%w: closed during the handshake", ErrClosed);
        return {};
      }
      if (alert::Ignorable(plain[0], plain[1])) return {};
      return errs::Make(AlertError{plain[0], plain[1]});
    }
    case ContentApplicationData:
      if (state_ != state::connected) return protocol(alert::UnexpectedMessage, "application data during the handshake");
      // The limit in keyUpdate therefore counts only updates in a row without application data.
      keyUpdates_ = 0;
      appBegin_ = bodyAt;
      appEnd_ = bodyAt + plain.size();
      return {};
    default:
      return WithAlert(alert::UnexpectedMessage, errs::Errorf("%w: inner record type %d", ErrProtocol, inner));
  }
}

Result<void> Client::handshakeBytes(std::span<const uint8_t> data) {
  // A message may be split over records and a record may hold several messages, so bytes are
  // collected first and whole messages taken off the front.
  hs_.insert(hs_.end(), data.begin(), data.end());
  size_t pos = 0;
  while (hs_.size() - pos >= 4) {
    const uint8_t* p = hs_.data() + pos;
    const uint8_t type = p[0];
    // 24-bit length, high byte first: 0x00 0x01 0x02 is 258. It is checked at once, so a huge
    // announced length isn't collected first.
    const size_t len = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
    if (len > maxHandshakeMessage) {
      return WithAlert(alert::IllegalParameter, errs::Errorf("%w: handshake message of %d bytes", ErrTooLarge, len));
    }
    if (hs_.size() - pos < 4 + len) break;
    // Points into hs_, so the handlers must not change hs_; the used bytes are erased only after
    // the loop.
    std::span<const uint8_t> whole(p, 4 + len);
    pos += 4 + len;
    // Messages that change keys must end their record: bytes behind them
    // were protected with the old keys.
    const bool changesKeys = type == MsgServerHello || type == MsgFinished || type == MsgKeyUpdate;
    if (changesKeys && pos != hs_.size()) return protocol(alert::UnexpectedMessage, "handshake message spans a key change");
    if (auto r = message(type, whole.subspan(4), whole); !r) return r;
    if (state_ == state::failed) break;
  }
  hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (hs_.size() > 4 + maxHandshakeMessage) return WithAlert(alert::IllegalParameter, errs::Errorf("%w: handshake data", ErrTooLarge));
  return {};
}

void Client::addTranscript(std::span<const uint8_t> message) {
  EVP_DigestUpdate(transcript_.get(), message.data(), message.size());
}

// Finishing a digest ends its context, so a copy is finished and the running transcript can take
// further messages.
std::vector<uint8_t> Client::transcriptHash() const {
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> copy(EVP_MD_CTX_new());
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), transcript_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1) {
    // Only an allocation failure gets here; no transcript means no safe way on.
    throw std::runtime_error("tls: transcript hash failed");
  }
  out.resize(n);
  return out;
}

Result<void> Client::message(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  // Each state accepts only its own message types, so a handshake step that is skipped or out of
  // order fails. A message joins the transcript only after its checks, because the signature and
  // the Finished value cover the messages before their own.
  switch (state_) {
    case state::serverHello:
      if (type != MsgServerHello) return unexpected(type);
      serverSpoke_ = true;
      return serverHello(body, whole);

    case state::encryptedExtensions: {
      if (type != MsgEncryptedExtensions) return unexpected(type);
      auto ee = ParseEncryptedExtensions(body);
      if (!ee) return ee.error();
      // Application settings would oblige the client to answer with its own
      // encrypted extensions, which it does not do.
      if (ee->ApplicationSettings) {
        return WithAlert(alert::UnsupportedExtension, errs::Errorf("%w: application settings", ErrUnsupported));
      }
      alpn_ = std::move(ee->ALPN);
      addTranscript(whole);
      state_ = state::certificate;
      return {};
    }

    case state::certificate: {
      if (type == MsgCertificateRequest && !certRequested_) {
        // Having no certificate, the browser answers with an empty one.
        auto cr = ParseCertificateRequest(body);
        if (!cr) return cr.error();
        // Copied, because the bytes belong to the message in hs_; serverFinished has to return
        // this context in its empty Certificate.
        certContext_.assign(cr->Context.begin(), cr->Context.end());
        certRequested_ = true;
        addTranscript(whole);
        return {};
      }
      // The certificates may come compressed, as the greeting offers; the
      // transcript keeps the message as it was sent.
      std::vector<uint8_t> inflated;
      std::span<const uint8_t> certBody = body;
      if (type == MsgCompressedCertificate) {
        auto d = DecompressCertificate(body);
        if (!d) return d.error();
        inflated = std::move(*d);
        certBody = inflated;
      } else if (type != MsgCertificate) {
        return unexpected(type);
      }
      auto certs = ParseCertificate(certBody);
      if (!certs) return certs.error();
      if (Error err = config_.CheckCertificates(*certs)) {
        return WithAlert(alert::CertificateUnknown, errs::Errorf("tls: certificate check: %w", err));
      }
      if (certs->empty()) return protocol(alert::DecodeError, "no certificate");
      auto key = CertificateKey(certs->front());
      if (!key) return WithAlert(alert::BadCertificate, key.error());
      leafKey_ = std::move(*key);
      addTranscript(whole);
      state_ = state::certificateVerify;
      return {};
    }

    case state::certificateVerify: {
      if (type != MsgCertificateVerify) return unexpected(type);
      auto cv = ParseCertificateVerify(body);
      if (!cv) return cv.error();
      if (std::find(std::begin(OfferedSignatureSchemes), std::end(OfferedSignatureSchemes), cv->Scheme) ==
          std::end(OfferedSignatureSchemes)) {
        return WithAlert(alert::IllegalParameter,
                         errs::Errorf("%w: signature scheme 0x%04x was not offered", ErrProtocol, cv->Scheme));
      }
      auto content = ServerVerifyContent(transcriptHash());
      if (auto r = VerifySignature(leafKey_.get(), cv->Scheme, content, cv->Signature); !r) return r;
      addTranscript(whole);
      state_ = state::finished;
      return {};
    }

    case state::finished:
      if (type != MsgFinished) return unexpected(type);
      return serverFinished(body, whole);

    case state::connected:
      if (type == MsgNewSessionTicket) return {};  // no resumption
      if (type == MsgKeyUpdate) return keyUpdate(body);
      return unexpected(type);

    case state::failed:
      break;
  }
  return err_;
}

// The hash depends on the suite the server picks, so nothing can be hashed until its first
// message; the greeting is added later from hello_.
Result<void> Client::startTranscript(const Suite& suite) {
  transcript_.reset(EVP_MD_CTX_new());
  if (!transcript_ || EVP_DigestInit_ex(transcript_.get(), suite.Hash(), nullptr) != 1) {
    return errs::New("tls: transcript");
  }
  return {};
}

Result<void> Client::serverHello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  auto sh = ParseServerHello(body);
  if (!sh) return sh.error();
  if (sh->Version != VersionTLS13) {
    return WithAlert(alert::ProtocolVersion, errs::Errorf("%w: version 0x%04x", ErrUnsupported, sh->Version));
  }
  // TLS 1.3 freezes the legacy field at TLS 1.2.
  if (sh->LegacyVersion != VersionTLS12) {
    return WithAlert(alert::ProtocolVersion,
                     errs::Errorf("%w: legacy version 0x%04x", ErrProtocol, sh->LegacyVersion));
  }
  if (!std::equal(sh->SessionID.begin(), sh->SessionID.end(), hello_.SessionID.begin(), hello_.SessionID.end())) {
    return protocol(alert::IllegalParameter, "session id not echoed");
  }
  const Suite* suite = FindSuite(sh->CipherSuite);
  // After a retry the suite must be the same, because the transcript has already been started with
  // its hash.
  if (suite == nullptr || (retried_ && sh->CipherSuite != retrySuite_)) {
    return WithAlert(alert::IllegalParameter, errs::Errorf("%w: cipher suite 0x%04x", ErrProtocol, sh->CipherSuite));
  }
  suite_ = suite;
  if (sh->HelloRetry) return helloRetry(*sh, whole);

  const KeyShare* share = hello_.Share(sh->Group);
  // retryGroup_ is 0 when the retry brought only a cookie; then any group with a share will do.
  if (share == nullptr || (retryGroup_ != 0 && sh->Group != retryGroup_)) {
    return WithAlert(alert::IllegalParameter,
                     errs::Errorf("%w: key share for group 0x%04x, which has none of ours", ErrProtocol, sh->Group));
  }
  auto shared = share->Finish(sh->KeyShare);
  if (!shared) return shared.error();

  const EVP_MD* md = suite_->Hash();
  // After a retry the transcript already holds the greeting's hash, the retry request and the
  // second greeting.
  if (!retried_) {
    if (auto r = startTranscript(*suite_); !r) return r;
    addTranscript(hello_.Message);
  }
  addTranscript(whole);

  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  // No pre-shared key is in use, so zeros as long as the hash stand in its place; for SHA-256 that
  // is 32 bytes.
  std::vector<uint8_t> zeros(hashLen, 0);
  Secret early = HKDFExtract(md, zeros, zeros);
  Secret derived = DeriveSecret(md, early.Bytes(), "derived", emptyHash(md));
  handshakeSecret_ = HKDFExtract(md, derived.Bytes(), shared->Bytes());
  // Taken with the server hello included and before anything later, as both handshake traffic
  // secrets are bound to exactly that stretch.
  auto h = transcriptHash();
  clientHandshake_ = DeriveSecret(md, handshakeSecret_.Bytes(), "c hs traffic", h);
  serverHandshake_ = DeriveSecret(md, handshakeSecret_.Bytes(), "s hs traffic", h);
  if (auto r = reader_.Init(*suite_, serverHandshake_.Bytes(), false); !r) return r;
  // Keyed now so that an alert about the server's flight goes protected.
  if (auto r = writer_.Init(*suite_, clientHandshake_.Bytes(), true); !r) return r;
  hello_.ForgetShares();
  state_ = state::encryptedExtensions;
  return {};
}

Result<void> Client::helloRetry(const ServerHello& sh, std::span<const uint8_t> whole) {
  if (retried_) return protocol(alert::UnexpectedMessage, "second hello retry request");
  // A retry must change something: ask for a group offered without a share
  // (the greeting shares all others), or bring a cookie.
  const bool changes = sh.Group == 0 ? !sh.Cookie.empty() : sh.Group == GroupP256 || sh.Group == GroupP384;
  if (!changes) {
    return WithAlert(alert::IllegalParameter,
                     errs::Errorf("%w: hello retry request for group 0x%04x", ErrProtocol, sh.Group));
  }
  // The first greeting enters the transcript as the hash of it.
  if (auto r = startTranscript(*suite_); !r) return r;
  const EVP_MD* md = suite_->Hash();
  // A synthetic message replaces the greeting: type 254, a 24-bit length and the hash. With
  // SHA-256 it is 254, 0, 0, 32 and 32 hash bytes, 36 in all.
  std::vector<uint8_t> synthetic = {254, 0, 0, static_cast<uint8_t>(EVP_MD_get_size(md))};
  size_t at = synthetic.size();
  synthetic.resize(at + EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // Must precede Retry, which changes the greeting's Message.
  EVP_Digest(hello_.Message.data(), hello_.Message.size(), synthetic.data() + at, &n, md, nullptr);
  synthetic.resize(at + n);
  addTranscript(synthetic);
  addTranscript(whole);

  if (auto r = hello_.Retry(sh.Group, sh.Cookie); !r) return r;
  addTranscript(hello_.Message);
  const auto& m = hello_.Message;
  for (uint8_t b : {ContentHandshake, uint8_t{0x03}, uint8_t{0x03}, static_cast<uint8_t>(m.size() >> 8),
                    static_cast<uint8_t>(m.size())}) {
    out_.push_back(b);
  }
  PutBytes(out_, m);
  // state_ stays at serverHello, so the answer to the second greeting takes the same path; these
  // three fields make it stick to the retry's choices.
  retried_ = true;
  retrySuite_ = sh.CipherSuite;
  retryGroup_ = sh.Group;
  return {};
}

Result<void> Client::serverFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  const EVP_MD* md = suite_->Hash();
  auto expected = finishedMAC(md, serverHandshake_.Bytes(), transcriptHash());
  // Lengths are compared first because CRYPTO_memcmp reads as many bytes from both sides; it takes
  // the same time wherever they differ.
  if (body.size() != expected.size() || CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return ErrFinished;
  }
  addTranscript(whole);
  // The application secrets cover the handshake through the server's Finished, so the hash is
  // taken before the client's own flight is added.
  auto h = transcriptHash();

  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  std::vector<uint8_t> zeros(hashLen, 0);
  Secret derived = DeriveSecret(md, handshakeSecret_.Bytes(), "derived", emptyHash(md));
  Secret master = HKDFExtract(md, derived.Bytes(), zeros);
  Secret clientApp = DeriveSecret(md, master.Bytes(), "c ap traffic", h);
  Secret serverApp = DeriveSecret(md, master.Bytes(), "s ap traffic", h);

  // The client's flight goes in one record: an empty Certificate when one
  // was asked for, then Finished.
  std::vector<uint8_t> flight;
  if (certRequested_) {
    PutU8(flight, MsgCertificate);
    // One byte for the context's length, the context, and three for the empty list's length: with
    // an empty context the body is 4 bytes.
    PutU24(flight, static_cast<uint32_t>(1 + certContext_.size() + 3));
    PutU8(flight, static_cast<uint8_t>(certContext_.size()));
    PutBytes(flight, certContext_);
    PutU24(flight, 0);
    // At this point flight holds just the Certificate, which the Finished below has to cover.
    addTranscript(flight);
  }
  PutU8(flight, MsgFinished);
  PutU24(flight, static_cast<uint32_t>(hashLen));
  PutBytes(flight, finishedMAC(md, clientHandshake_.Bytes(), transcriptHash()));

  changeCipherSpec();
  // Sealed with the handshake keys, so it must come before writer_ is given the application key.
  if (auto r = sealToOutput(ContentHandshake, flight); !r) return r;
  if (auto r = writer_.Init(*suite_, clientApp.Bytes(), true); !r) return r;
  if (auto r = reader_.Init(*suite_, serverApp.Bytes(), false); !r) return r;

  handshakeSecret_ = clientHandshake_ = serverHandshake_ = Secret();
  leafKey_.reset();
  transcript_.reset();
  certContext_.clear();
  state_ = state::connected;
  return {};
}

Result<void> Client::keyUpdate(std::span<const uint8_t> body) {
  auto requested = ParseKeyUpdate(body);
  if (!requested) return requested.error();
  // Each one costs a key derivation; a server that only updates keys is
  // stopped.
  if (++keyUpdates_ > maxKeyUpdates) {
    return protocol(alert::UnexpectedMessage, "too many key updates without application data");
  }
  // Only the reading key moves on; the writing key belongs to the writing side, which sees the
  // flag in answerKeyUpdate. Several requests before the next write get one answer.
  if (auto r = reader_.Update(); !r) return r;
  if (*requested) updateRequested_.store(true, std::memory_order_release);
  return {};
}

Result<void> Client::sealToOutput(uint8_t contentType, std::span<const uint8_t> data) {
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  return writer_.SealTo(contentType, data, out_);
}

Result<void> Client::answerKeyUpdate() {
  if (!updateRequested_.exchange(false, std::memory_order_acq_rel)) return {};
  // The message goes out under the old key and the key changes behind it, as the server switches
  // on receiving it. False asks for no update in return, so the two sides don't keep answering
  // each other.
  if (auto r = sealToOutput(ContentHandshake, KeyUpdateMessage(false)); !r) return r;
  return writer_.Update();
}

Result<size_t> Client::SealInPlace(std::span<uint8_t, RecordHeaderLen> header, std::span<uint8_t> body, size_t n) {
  if (state_ != state::connected || closed_) return ErrClosed;
  if (pendingAlert_.load(std::memory_order_acquire) != noAlert) {
    (void)CloseNotify();
    return ErrClosed;
  }
  // The answer goes to out_, while this record stays in the caller's buffer under the new key.
  // Output queued in out_ must therefore be sent before it, or the server can't open it.
  if (auto r = answerKeyUpdate(); !r) return r.error();
  return writer_.Seal(ContentApplicationData, header, body, n);
}

Result<void> Client::Write(std::span<const uint8_t> data) {
  if (state_ != state::connected || closed_) return ErrClosed;
  if (pendingAlert_.load(std::memory_order_acquire) != noAlert) {
    (void)CloseNotify();
    return ErrClosed;
  }
  // Empty data sends no record, and a key update answer that is owed waits for the next write with
  // content.
  if (data.empty()) return {};
  if (auto r = answerKeyUpdate(); !r) return r;
  return sealToOutput(ContentApplicationData, data);
}

Result<void> Client::CloseNotify() {
  if (closed_) return {};
  if (state_ != state::connected) return ErrClosed;
  // A noted alert goes in place of close_notify, since only one closing alert is sent.
  const int owed = pendingAlert_.exchange(noAlert, std::memory_order_acq_rel);
  sendAlert(owed != noAlert ? static_cast<uint8_t>(owed) : alert::CloseNotify);
  return {};
}

}  // namespace vrx::tls13
