// A TLS 1.3 client without I/O of its own: it takes the bytes the server
// sent and hands back the bytes to send. It greets like the desktop browser
// and replaces certificate chain and name checks with the caller's check of
// the raw certificates, while still demanding proof (CertificateVerify) that
// the server holds the leaf's key.
//
// Threads: until the handshake completes, one task drives everything. After
// it, the reading side (Feed, Read, PeerClosed) and the writing side (Write,
// SealInPlace, Output, Consume, CloseNotify) may each run in their own task;
// they share nothing but atomic flags: a KeyUpdate the server requested and a
// fatal alert a failed read owes the server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tls13/clienthello.h"
#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/record.h"

namespace vrx::tls13 {

struct ServerHello;

// Most bytes Feed keeps buffered that Read has not taken yet.
inline constexpr size_t maxBufferedInput = 1 << 20;
// Most KeyUpdate messages in a row without application data between them.
inline constexpr int maxKeyUpdates = 32;

// Leaves the bytes a vector grows by as they are: the input buffer grows
// right before a read fills it, and zeroing it first would cost what the
// read into it saves.
template <class T>
struct growUnset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = growUnset<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Config {
  // Sent as server name indication unless empty.
  std::string ServerName;
  // Gets the certificates the server sent, leaf first (possibly none). An
  // error ends the handshake and is wrapped in the handshake's error.
  std::function<Error(std::span<const std::span<const uint8_t>> certificates)> CheckCertificates;
};

class Client {
 public:
  // Builds the greeting; it is in Output() right away.
  static Result<std::unique_ptr<Client>> Start(Config config);
  ~Client();

  // Takes bytes received from the server. During the handshake every whole
  // record is processed; afterwards records are opened as Read empties them.
  // An error ends the connection: every later call returns it again.
  Result<void> Feed(std::span<const uint8_t> data);
  // Feed without the copy: room for up to n received bytes at the end of
  // the input buffer, for a read to fill; Fed(k) then takes the first k as
  // received, as Feed would. Nothing else may run between the two.
  Result<std::span<uint8_t>> InputSpace(size_t n);
  Result<void> Fed(size_t k);

  bool HandshakeComplete() const { return state_ == state::connected; }
  // The application protocol the server chose ("h2", "http/1.1"), or empty.
  const std::string& ALPN() const { return alpn_; }
  uint16_t CipherSuite() const { return suite_ ? suite_->ID : 0; }

  // Copies received application data into dst; 0 when none is buffered
  // (feed more, or the server has closed: see PeerClosed).
  Result<size_t> Read(std::span<uint8_t> dst);
  // The received application data Read would copy next, in place: the rest
  // of one record's plaintext, empty when none is buffered. It stays valid
  // until the next Feed, Read, View or TrimInput; Discard(n) takes its first
  // n bytes as read.
  Result<std::span<uint8_t>> View();
  void Discard(size_t n);
  // Gives back what the input buffer grew to beyond room for one record,
  // when it holds no more than that: for a connection gone quiet.
  void TrimInput();
  // The server sent close_notify and everything before it has been read.
  bool PeerClosed() const { return peerClosed_ && appBegin_ == appEnd_; }
  // The transport ended. Without the server's close_notify that is
  // ErrTruncated, which also ends the connection; none after it.
  Error EndOfInput();

  // Bytes waiting to be sent, in order. They must go out before any record
  // that SealInPlace sealed after they appeared.
  std::span<const uint8_t> Output() const { return {out_.data() + outPos_, out_.size() - outPos_}; }
  void Consume(size_t n);

  // Seals body[0, n) as one application data record in place: header gets
  // the record header, body[n, n + SealOverhead) the content type and tag.
  // Send Output() (normally empty), then header, then the returned number
  // of body bytes. n at most MaxPlaintext; nothing is allocated.
  Result<size_t> SealInPlace(std::span<uint8_t, RecordHeaderLen> header, std::span<uint8_t> body, size_t n);
  // Seals a copy of data into Output() as records of at most MaxPlaintext.
  Result<void> Write(std::span<const uint8_t> data);
  // Queues close_notify, or the fatal alert a failed read owes the server;
  // later writes fail with ErrClosed. A failed handshake has queued its
  // alert already.
  Result<void> CloseNotify();

 private:
  enum class state { serverHello, encryptedExtensions, certificate, certificateVerify, finished, connected, failed };

  Client() = default;
  Error fail(Error err);
  void sendAlert(uint8_t description);
  void changeCipherSpec();
  Result<void> helloRetry(const ServerHello& sh, std::span<const uint8_t> whole);
  Result<void> startTranscript(const Suite& suite);
  Result<void> process();
  Result<void> record(uint8_t type, std::span<uint8_t> body, size_t bodyAt);
  Result<void> handshakeBytes(std::span<const uint8_t> data);
  Result<void> message(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> serverHello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> serverFinished(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> keyUpdate(std::span<const uint8_t> body);
  void addTranscript(std::span<const uint8_t> message);
  std::vector<uint8_t> transcriptHash() const;
  Result<void> sealToOutput(uint8_t contentType, std::span<const uint8_t> data);
  Result<void> answerKeyUpdate();

  Config config_;
  state state_ = state::serverHello;
  Error err_;
  const Suite* suite_ = nullptr;
  std::string alpn_;

  ClientHello hello_;
  bool retried_ = false;
  uint16_t retrySuite_ = 0, retryGroup_ = 0;
  bool serverSpoke_ = false, ccsReceived_ = false, ccsSent_ = false;
  bool certRequested_ = false;
  std::vector<uint8_t> certContext_;
  struct mdCtxFree {
    void operator()(EVP_MD_CTX* c) const;
  };
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> transcript_;
  Secret handshakeSecret_, clientHandshake_, serverHandshake_;
  PKey leafKey_;

  // Reading side.
  RecordCipher reader_;
  std::vector<uint8_t, growUnset<uint8_t>> in_;
  size_t inPos_ = 0;
  size_t spaceAt_ = 0;  // where InputSpace's room starts
  size_t appBegin_ = 0, appEnd_ = 0;
  std::vector<uint8_t> hs_;
  bool peerClosed_ = false;
  int keyUpdates_ = 0;  // since the last application data

  // Writing side.
  RecordCipher writer_;
  std::vector<uint8_t> out_;
  size_t outPos_ = 0;
  bool closed_ = false;
  std::atomic<bool> updateRequested_{false};
  // A fatal alert the reading side owes the server; noAlert when none.
  static constexpr int noAlert = -1;
  std::atomic<int> pendingAlert_{noAlert};
};

}  // namespace vrx::tls13
