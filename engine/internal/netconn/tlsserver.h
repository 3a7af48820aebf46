// The node's side of TLS: OpenSSL's server over any stream connection,
// through memory buffers, so the connection under it stays ours (its
// deadlines, its Close from any thread, what the peer sent first). Once the
// handshake is over, the client's records are opened by a reader of ours
// (tlsread.h) where the transport read them, and lent out through ReadView;
// the node's records are sealed by a cipher of ours, in place in the
// writer's buffers where they have room, after the tickets OpenSSL sent at
// the handshake's end. The reading and writing halves may run in two tasks
// at once; a lock guards the TLS state for the moments they touch it, never
// across a wait. The connection ends cleanly:
// Close sends close_notify, so the client reads the node's close as the end
// of the stream and not as a cut.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/netconn/tlsread.h"
#include "engine/internal/rt/context.h"

namespace vrx::netconn {

namespace detail {
// What raw gave and the TLS layer has not taken yet. Refilled only once
// taken, so the TLS layer never reads it while raw writes it.
struct tlsInput {
  std::vector<uint8_t> buf;
  size_t pos = 0, end = 0;
  readSize size;
};
}  // namespace detail

// An asio context that shares ctx (one more reference is taken).
asio::ssl::context AdoptContext(SSL_CTX* ctx);

class TLSServerConn final : public Conn {
 public:
  ~TLSServerConn() override;

  // Runs the server handshake over raw under ctx. raw is left open on
  // failure, after the alert the failure owes the peer, as far as it goes.
  static asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> Handshake(Context ctx, ConnPtr raw, SSL_CTX* tls);
  // The same over an accepted socket, whose deadlines are measured on
  // clock; the socket is closed on failure.
  static asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> Accept(Context ctx, asio::ip::tcp::socket sock,
                                                                        asio::ssl::context& tls,
                                                                        rt::Clock& clock = rt::RealClock());

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // The rest of the client's last record, opened where it was read. Empty
  // while OpenSSL reads (ReadsOwn false).
  asio::awaitable<Result<std::span<uint8_t>>> ReadView() override;
  void Discard(size_t n) override { plainPos_ += std::min(n, plainEnd_ - plainPos_); }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override;
  // Seals each record in place as one TLS record when the node seals its
  // own and every record has room for the trailer; otherwise as WriteParts.
  asio::awaitable<Result<void>> WriteInPlace(std::span<const InPlace> recs) override;
  Result<void> SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  rt::Clock& DeadlineClock() const override { return raw_->DeadlineClock(); }
  // Any thread. Blocked operations end with ErrClosed; close_notify leaves
  // when no write is under way, within a second.
  Result<void> Close() override;
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }

  // The connection under the TLS layer.
  const ConnPtr& Raw() const { return raw_; }
  // Loop-thread use only, for what the handshake chose. Once the node seals
  // its own records (WritesOwn), nothing may be written through it.
  SSL* NativeHandle() { return ssl_; }
  // Whether the client's records are opened by our own reader (tlsread.h)
  // rather than by OpenSSL, which keeps reading when the context's key log
  // is the caller's.
  bool ReadsOwn() const { return reader_ != nullptr; }
  // Whether the node's records are sealed by our own cipher rather than by
  // OpenSSL; only where the reading half is ours too.
  bool WritesOwn() const { return writer_ != nullptr; }
  // Any thread. Asks the client for new keys: our KeyUpdate, asking for the
  // client's in return, leads the next write. Only where WritesOwn.
  Result<void> RequestKeyUpdate();

 private:
  TLSServerConn(ConnPtr raw, SSL* ssl);
  static asio::awaitable<Result<void>> run(std::shared_ptr<TLSServerConn> c);
  static void keyLog(const SSL* ssl, const char* line);
  // Once the handshake is over: the reading half moves to our own reader
  // when OpenSSL told the client's secret and holds nothing unread.
  void takeReadingLocked();
  // And the writing half moves to a cipher of ours, numbering on from the
  // records OpenSSL wrote behind its Finished (its tickets), when OpenSSL
  // told the node's secret and its output holds whole records only.
  void takeWritingLocked(const tls13::Suite& suite, const tls13::Secret& secret);
  // Writing half, with our cipher: the KeyUpdate owed (an answer, or a
  // request of ours) sealed into control_, ahead of the next records.
  Result<void> sealKeyUpdate();
  // Our reader's next plaintext, opened in input_ and not handed out yet.
  asio::awaitable<Result<void>> nextPlain();
  // One read of raw into the TLS input; ErrEOF at the transport's end.
  asio::awaitable<Result<void>> fill();
  // What the TLS layer has to send, taken under the lock into out.
  void takeOutputLocked(std::vector<uint8_t>& out);
  std::vector<uint8_t> takeOutputLocked();
  asio::awaitable<Result<void>> flush();
  Error tlsError(int ret) const;

  bool beginWrite() { return !writing_.exchange(true, std::memory_order_acq_rel); }
  void endWrite() { writing_.store(false, std::memory_order_release); }

  ConnPtr raw_;
  // Where close_notify leaves from: the loop the handshake ran on.
  asio::any_io_executor ex_;
  std::mutex mu_;  // guards ssl_, its buffers and output_
  SSL* ssl_;
  BIO* in_;   // owned by ssl_; reads from input_
  BIO* out_;  // owned by ssl_; writes to output_
  std::vector<uint8_t> output_;    // what the TLS layer wrote and no one took yet
  detail::tlsInput input_;         // reading half
  // Reading half after the handshake, when ours: the reader, and the
  // plaintext of its last record in input_.buf not handed out yet.
  std::unique_ptr<detail::tlsReader> reader_;
  size_t plainPos_ = 0, plainEnd_ = 0;
  Error readErr_;
  tls13::Secret clientSecret_;  // the handshake's, until the reader has it
  tls13::Secret serverSecret_;  // the handshake's, until the writer has it
  // Writing half after the handshake, when ours: the cipher, a KeyUpdate
  // that leads the next write, and the records' headers and parts.
  std::unique_ptr<tls13::RecordCipher> writer_;
  std::vector<uint8_t> control_;
  std::vector<std::array<uint8_t, tls13::RecordHeaderLen>> headers_;
  std::vector<std::span<const uint8_t>> parts_;
  // A KeyUpdate the writer owes: none, the answer to the client's request,
  // or a request of ours.
  enum keyUpdate : int { noUpdate = 0, answerUpdate = 1, askUpdate = 2 };
  std::atomic<int> updateOwed_{noUpdate};
  std::atomic<bool> readFailed_{false};
  std::vector<uint8_t> writeBuf_;  // writing half, kept between writes
  bool peerClosed_ = false;       // reading half
  std::atomic<bool> closing_{false}, writing_{false};
};

}  // namespace vrx::netconn
