// Frames on a connection. A frame goes out in one write, so it never
// interleaves with another writer's on the same stream, and a reader
// allocates a body only after its length has been checked.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/api/frame.h"
#include "engine/internal/netconn/conn.h"

namespace vrx::api {

// One frame's body. A stream that ends between frames gives
// netconn::ErrEOF, one that ends inside a frame record::ErrUnexpectedEOF,
// both wrapped as "api: read frame: ..."; a bad length gives ErrFrame with
// nothing more read.
boost::asio::awaitable<Result<std::string>> ReadFrame(netconn::Conn& c);

// The same, for a frame whose first byte was already read.
boost::asio::awaitable<Result<std::string>> readFrameAfter(netconn::Conn& c, uint8_t first);

// Writes an encoded frame (EncodeFrame) in one write.
boost::asio::awaitable<Result<void>> writeFrameBytes(netconn::Conn& c, std::string frame);

// v as compact JSON in one frame, in one write; nothing is written when it
// cannot be encoded or is longer than MaxFrame.
template <class T>
boost::asio::awaitable<Result<void>> WriteFrame(netconn::Conn& c, const T& v) {
  auto f = EncodeFrame(v);
  if (!f) return [](vrx::Error err) -> boost::asio::awaitable<Result<void>> { co_return err; }(f.error());
  return writeFrameBytes(c, std::move(*f));
}

}  // namespace vrx::api
