/*
 * Tests message framing over an in-memory stream that delivers input in small pieces, so
 * ReadMessage has to gather partial reads. The round trip feeds written bytes back in; the error
 * cases cut the stream off at different points or exceed the limit.
 */
#include "engine/internal/handshake/message.h"

#include <gtest/gtest.h>

namespace vrx::handshake {
namespace {

using Bytes = std::vector<uint8_t>;

// Goes from an Asio error value through boost's error_code to the standard one, two conversions
// that C++ does not chain implicitly.
template <class E>
std::error_code stdCode(E e) {
  return boost::system::error_code(e);
}

// A stream over a byte string that hands out at most chunk bytes per call
// and then reports the end of the stream.
struct FakeStream {
  Bytes in;
  // With 3 bytes per call, a body of 1024 bytes takes 342 reads.
  size_t chunk = 3;
  Bytes out;
  int writes = 0;
  boost::system::error_code writeErr;

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    if (in.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(in.data(), std::min(chunk, in.size())));
    in.erase(in.begin(), in.begin() + n);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    writes++;
    if (writeErr) {
      ec = writeErr;
      return 0;
    }
    // Accepts everything offered, so a writes count above 1 would mean that length and message
    // left separately.
    size_t n = boost::asio::buffer_size(bufs);
    size_t at = out.size();
    out.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, n), bufs);
    return n;
  }
};

TEST(Message, RoundTrip) {
  for (size_t n : {0, 1, 1024}) {
    FakeStream s;
    Bytes msg(n, 0x5c);
    ASSERT_TRUE(WriteMessage(s, msg));
    EXPECT_EQ(s.writes, 1);
    EXPECT_EQ(s.out.size(), 2 + n);
    s.in = s.out;
    auto got = ReadMessage(s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, msg);
  }
}

TEST(Message, Errors) {
  FakeStream s;
  // 1025 is one byte over the limit, and the zero write count shows it is rejected before the
  // stream is touched.
  EXPECT_EQ(WriteMessage(s, Bytes(1025)).error(), ErrMessageLen);
  EXPECT_EQ(s.writes, 0);

  s.writeErr = boost::asio::error::broken_pipe;
  EXPECT_TRUE(errs::Is(WriteMessage(s, Bytes(3)).error(), stdCode(boost::asio::error::broken_pipe)));

  // Inputs are raw stream bytes: 0x04 0x01 announces 1025, and 0x00 0x05 announces five bytes of
  // which two follow.
  struct Case {
    const char* name;
    Bytes in;
    Error want;  // empty: the stream's own end
  } cases[] = {
      {"length above 1024", {0x04, 0x01}, ErrMessageLen},
      {"ends inside the length", {0x00}, record::ErrUnexpectedEOF},
      {"ends inside the message", {0x00, 0x05, 1, 2}, record::ErrUnexpectedEOF},
      {"ends before the length", {}, {}},
  };
  for (const auto& c : cases) {
    FakeStream r;
    r.in = c.in;
    auto got = ReadMessage(r);
    ASSERT_FALSE(got) << c.name;
    if (c.want) {
      EXPECT_EQ(got.error(), c.want) << c.name;
    } else {
      EXPECT_TRUE(errs::Is(got.error(), stdCode(boost::asio::error::eof))) << c.name;
    }
  }
}

}  // namespace
}  // namespace vrx::handshake
