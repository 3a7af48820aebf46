/*
 * Reads and writes whole frames on a connection. Both readers share readFrom, which fills the
 * header, has FrameLength check it and only then allocates and fills the body.
 */
#include "engine/api/frameio.h"

#include <optional>

#include "engine/internal/record/record.h"

namespace vrx::api {

namespace {

boost::asio::awaitable<Result<std::string>> readFrom(netconn::Conn& c, std::optional<uint8_t> first) {
  std::array<uint8_t, frameHeaderLen> h;
  size_t have = 0;
  // A byte already read becomes h[0], leaving three header bytes to read.
  if (first) h[have++] = *first;
  auto got = co_await netconn::ReadFull(c, std::span(h).subspan(have));
  if (!got) {
    vrx::Error err = got.error();
    // With one byte in hand, the stream ended inside a frame, not between two.
    if (first && errs::Is(err, netconn::ErrEOF)) err = record::ErrUnexpectedEOF;
    co_return errs::Errorf("api: read frame: %w", err);
  }
  auto n = FrameLength(h);
  if (!n) co_return n.error();
  std::string body(*n, '\0');
  got = co_await netconn::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  if (!got) {
    vrx::Error err = got.error();
    // FrameLength refuses 0, so at least one body byte was still due.
    if (errs::Is(err, netconn::ErrEOF)) err = record::ErrUnexpectedEOF;
    co_return errs::Errorf("api: read frame: %w", err);
  }
  co_return body;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> ReadFrame(netconn::Conn& c) { return readFrom(c, std::nullopt); }

boost::asio::awaitable<Result<std::string>> readFrameAfter(netconn::Conn& c, uint8_t first) {
  return readFrom(c, first);
}

boost::asio::awaitable<Result<void>> writeFrameBytes(netconn::Conn& c, std::string frame) {
  // The coroutine owns frame, so the span stays valid while the write is suspended.
  auto r = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!r) co_return errs::Errorf("api: write frame: %w", r.error());
  co_return Result<void>{};
}

}  // namespace vrx::api
