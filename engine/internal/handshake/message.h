// Handshake messages on a byte stream: a 2-byte big-endian length, then the
// message. Works on any Asio synchronous stream (read_some / write_some).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/handshake/handshake.h"
#include "engine/internal/record/record.h"

namespace vrx::handshake {

// The framed form of a message: length and message in one buffer, so that
// they leave in one write.
Result<std::vector<uint8_t>> frameMessage(std::span<const uint8_t> message);

// The message length a 2-byte head announces; ErrMessageLen above
// MaxMessageLen. For readers that cannot use ReadMessage (asynchronous ones).
Result<size_t> messageLength(std::span<const uint8_t, 2> head);

template <class SyncWriteStream>
Result<void> WriteMessage(SyncWriteStream& w, std::span<const uint8_t> message) {
  auto framed = frameMessage(message);
  if (!framed) return framed.error();
  boost::system::error_code ec;
  boost::asio::write(w, boost::asio::buffer(*framed), ec);
  if (ec) return errs::FromCode(ec);
  return {};
}

// A stream that ends before the first length byte gives its end-of-stream
// error unchanged; one that ends after it gives record::ErrUnexpectedEOF.
template <class SyncReadStream>
Result<std::vector<uint8_t>> ReadMessage(SyncReadStream& r) {
  std::array<uint8_t, 2> head;
  boost::system::error_code ec;
  size_t got = boost::asio::read(r, boost::asio::buffer(head), ec);
  if (ec) {
    if (ec == boost::asio::error::eof && got > 0) return record::ErrUnexpectedEOF;
    return errs::FromCode(ec);
  }
  auto n = messageLength(head);
  if (!n) return n.error();
  std::vector<uint8_t> msg(*n);
  if (msg.empty()) return msg;
  boost::asio::read(r, boost::asio::buffer(msg), ec);
  if (ec) {
    if (ec == boost::asio::error::eof) return record::ErrUnexpectedEOF;
    return errs::FromCode(ec);
  }
  return msg;
}

}  // namespace vrx::handshake
