/*
 * Takes one protected record per call off the front of the caller's input, checks its header,
 * decrypts the body where it lies and sorts the result by inner type. The cipher and the idle
 * count carry over between calls, so records must come in order, with the caller stepping past
 * Used bytes each time. While Used is 0, the same bytes are offered again with more behind them.
 */
#include "engine/internal/netconn/tlsread.h"

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/messages.h"

namespace vrx::netconn::detail {

namespace {

Error protocol(const char* what) { return errs::Errorf("%w: %s", tls13::ErrProtocol, what); }

}  // namespace

Result<void> tlsReader::Init(const tls13::Suite& suite, std::span<const uint8_t> clientSecret) {
  idle_ = 0;
  return cipher_.Init(suite, clientSecret, false);
}

Result<tlsOpened> tlsReader::Open(std::span<uint8_t> in) {
  using namespace tls13;
  tlsOpened o;
  if (in.size() < RecordHeaderLen) return o;
  const uint8_t* h = in.data();
  const size_t len = RecordBodyLen(h);
  // After the handshake everything arrives protected, in records that
  // carry TLS 1.2's version for the middleboxes.
  if (h[0] != ContentApplicationData) return errs::Errorf("%w: unprotected record of type %d", ErrProtocol, h[0]);
  if (h[1] != 0x03 || h[2] != 0x03) return protocol("record version");
  // Checked before the wait for the body, so five header bytes are enough to refuse a record
  // larger than one read's buffer.
  if (len > MaxCiphertext) return errs::Errorf("%w: record of %d bytes", ErrTooLarge, len);
  if (in.size() < RecordHeaderLen + len) return o;
  o.Used = RecordHeaderLen + len;

  uint8_t inner = 0;
  std::span<uint8_t> body = in.subspan(RecordHeaderLen, len);
  auto n = cipher_.Open(in.first<RecordHeaderLen>(), body, inner);
  if (!n) return n.error();
  std::span<uint8_t> plain = body.first(*n);
  if (inner == ContentApplicationData && !plain.empty()) {
    idle_ = 0;
    o.Data = plain;
    return o;
  }
  // Empty application data counts too: 32 such records in a row pass, the 33rd fails whatever it
  // holds.
  if (++idle_ > maxIdleRecords) return protocol("too many records without application data");
  switch (inner) {
    case ContentApplicationData:
      return o;
    case ContentAlert:
      if (plain.size() != 2) return protocol("alert length");
      // The level byte, plain[0], is not looked at here.
      if (plain[1] == alert::CloseNotify) {
        o.Closed = true;
        return o;
      }
      if (alert::Ignorable(plain[0], plain[1])) return o;
      return errs::Errorf("tls: client sent alert: %s (%d)", AlertName(plain[1]), plain[1]);
    case ContentHandshake: {
      // The only message a client sends after its Finished here (no
      // certificate was asked for). It changes the keys, so it ends its
      // record.
      if (plain.size() < 4 || plain[0] != MsgKeyUpdate) return protocol("handshake message after the handshake");
      // Big-endian, 24 bits: 0, 0, 1 gives 1, so the plaintext must be exactly 5 bytes.
      const size_t msgLen = static_cast<size_t>(plain[1]) << 16 | static_cast<size_t>(plain[2]) << 8 | plain[3];
      if (plain.size() != 4 + msgLen) return protocol("key update split or joined");
      auto requested = ParseKeyUpdate(plain.subspan(4));
      if (!requested) return requested.error();
      // This record was under the old key; the next one opens only with the new.
      if (auto r = cipher_.Update(); !r) return r.error();
      o.UpdateRequested = *requested;
      return o;
    }
    default:
      return errs::Errorf("%w: inner record type %d", ErrProtocol, inner);
  }
}

}  // namespace vrx::netconn::detail
