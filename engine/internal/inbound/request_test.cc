#include "engine/internal/inbound/request.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::inbound {
namespace {

using tcp = asio::ip::tcp;

// What a client sent behind its request was read with it; the relay's
// reads into several pieces of room must hand that over first and in order,
// before anything more from the socket.
TEST(BufferedConn, ReadPartsHandsOverThePendingBytesFirst) {
  rt::Loops loops(1);
  auto ex = loops.At(0).get_executor();
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int far = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(acc.local_endpoint().port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = std::make_shared<bufferedConn>(netconn::TCPConn::New(acc.accept()),
                                             std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'});
  ASSERT_EQ(::send(far, "XYZ", 3, MSG_NOSIGNAL), 3);

  std::string buf(12, '-');
  std::span<uint8_t> whole(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  const std::span<uint8_t> parts[] = {whole.first(4), whole.subspan(4, 0), whole.subspan(4, 8)};
  auto first = rt::testing::RunOn(ex, conn->ReadParts(parts));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 6u);
  EXPECT_EQ(buf, "abcdef------");

  const std::span<uint8_t> rest[] = {whole.subspan(6)};
  auto second = rt::testing::RunOn(ex, conn->ReadParts(rest));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 3u);
  EXPECT_EQ(buf, "abcdefXYZ---");
  ::close(far);
  (void)conn->Close();
}

}  // namespace
}  // namespace vrx::inbound
