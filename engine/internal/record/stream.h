// Records on a byte stream: each carries a 2-byte length, and each direction
// numbers its records implicitly from 0, so the number is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/record/aead.h"
#include "engine/internal/record/record.h"
#include "engine/internal/secret/secret.h"

namespace vrx::record {

// Seals one direction's records. Used by the carrier's one writer task.
class Sealer {
 public:
  // buf is the caller's whole record buffer; its first n bytes are the framed
  // record: 2 reserved bytes, then 1 to MaxPlaintext bytes of plaintext. The
  // length goes into the reserved bytes and the tag into the 16 bytes behind
  // the plaintext, so the sealed record is the first n + 16 bytes of buf.
  // Fewer than 16 spare bytes behind the record give ErrBuffer. The
  // plaintext's stretches that data names are read where they lie; pieces
  // that overlap, come out of order or reach outside the plaintext give
  // ErrPieces, before the record's number is spent.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n, std::span<const Piece> data = {});
  // The same for a record held in a vector, which grows by the tag when its
  // capacity lacks room for it.
  Result<std::span<uint8_t>> Seal(std::vector<uint8_t>& rec);

  // The number the next record will carry: the count sealed so far.
  uint64_t Sealed() const noexcept { return next_; }

 private:
  friend Result<Sealer> build<Sealer>(Cipher c, const secret::Key& key, bool sealing);
  // Lets tests start a direction close to its record limit.
  friend struct testAccess;
  explicit Sealer(aead a) : aead_(std::move(a)) {}

  aead aead_;
  uint64_t next_ = 0;
};

// Opens one direction's records, strictly in sequence. Used by the carrier's
// one reader task.
class Opener {
 public:
  // Opens one whole record (length field included) in place and returns its
  // plaintext, a part of rec.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> rec);
  // The same, but the plaintext goes to the start of dst and rec is left
  // as it was: a record still inside a connection's own buffer is opened
  // straight out of it. dst needs room for the plaintext, else ErrBuffer.
  Result<std::span<uint8_t>> OpenTo(std::span<const uint8_t> rec, std::span<uint8_t> dst);

  // Reads exactly one record from a stream with Asio's synchronous read_some
  // and opens it inside buf, which must hold at least MaxRecord bytes. A
  // stream that ends cleanly between records gives its eof error unchanged;
  // one that ends inside a record gives ErrUnexpectedEOF. The record's bytes
  // have left the stream whatever Open answers.
  template <class SyncReadStream>
  Result<std::span<uint8_t>> Read(SyncReadStream& s, std::span<uint8_t> buf);

  // The number the next record must carry: the count opened so far.
  uint64_t Opened() const noexcept { return next_; }

 private:
  friend Result<Opener> build<Opener>(Cipher c, const secret::Key& key, bool sealing);
  // Lets tests start a direction close to its record limit.
  friend struct testAccess;
  explicit Opener(aead a) : aead_(std::move(a)) {}

  template <class SyncReadStream>
  static Error readFull(SyncReadStream& s, std::span<uint8_t> b, bool inRecord);

  aead aead_;
  uint64_t next_ = 0;
};

Result<Sealer> NewSealer(Cipher c, const secret::Key& key);
Result<Opener> NewOpener(Cipher c, const secret::Key& key);

// The length of ciphertext and tag that a stream record's 2-byte header
// announces, or ErrLength; for readers that take records off a stream in
// their own way before handing them to Open.
Result<size_t> BodyLength(std::span<const uint8_t, HeaderLen> header) noexcept;

template <class SyncReadStream>
Error Opener::readFull(SyncReadStream& s, std::span<uint8_t> b, bool inRecord) {
  size_t got = 0;
  while (got < b.size()) {
    boost::system::error_code ec;
    got += s.read_some(boost::asio::buffer(b.data() + got, b.size() - got), ec);
    if (ec && got < b.size()) {
      if (ec == boost::asio::error::eof && (inRecord || got > 0)) return ErrUnexpectedEOF;
      return errs::FromCode(ec);
    }
  }
  return {};
}

template <class SyncReadStream>
Result<std::span<uint8_t>> Opener::Read(SyncReadStream& s, std::span<uint8_t> buf) {
  if (buf.size() < MaxRecord) return ErrBuffer;
  if (Error err = readFull(s, buf.first(HeaderLen), false)) return err;
  Result<size_t> body = BodyLength(buf.first<HeaderLen>());
  if (!body) return body.error();
  if (Error err = readFull(s, buf.subspan(HeaderLen, *body), true)) return err;
  return Open(buf.first(HeaderLen + *body));
}

}  // namespace vrx::record
