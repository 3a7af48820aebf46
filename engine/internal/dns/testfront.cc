#include "engine/internal/dns/testfront.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/rt/ondone.h"
#include "engine/internal/rt/signal.h"

namespace vrx::dns {

namespace ip = asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

// Datagrams are taken and answered in batches: one system call for up to
// udpBatchSize queries and one for the answers the server gives at once.
constexpr int udpBatchSize = 64;

struct frontUDPBatch {
  std::unique_ptr<uint8_t[]> in{new uint8_t[size_t{udpBatchSize} * maxMessage]};
  std::array<mmsghdr, udpBatchSize> inMsgs{};
  std::array<iovec, udpBatchSize> inIov{};
  std::array<sockaddr_in, udpBatchSize> from{};
  std::unique_ptr<uint8_t[]> out{new uint8_t[size_t{udpBatchSize} * maxUDPAnswer]};
  std::array<mmsghdr, udpBatchSize> outMsgs{};
  std::array<iovec, udpBatchSize> outIov{};
  std::array<sockaddr_in, udpBatchSize> to{};
  int answers = 0;
};

TestFront::TestFront(Server& s, asio::any_io_executor ex)
    : server_(s), batch_(std::make_unique<frontUDPBatch>()), ex_(ex), udp_(ex), tcp_(ex) {
  // UDP and TCP on the same port; another program may hold the TCP port.
  for (int attempt = 0;; ++attempt) {
    udp_ = ip::udp::socket(ex, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    port_ = udp_.local_endpoint().port();
    boost::system::error_code ec;
    tcp_ = ip::tcp::acceptor(ex);
    tcp_.open(ip::tcp::v4());
    tcp_.set_option(ip::tcp::acceptor::reuse_address(true));
    tcp_.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port_), ec);
    if (!ec) break;
    if (attempt == 20) throw boost::system::system_error(ec);
  }
  tcp_.listen();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  group_.Go("dns test front udp", ex_, [this] { return serveUDP(); });
  group_.Go("dns test front tcp", ex_, [this] { return serveTCP(); });
}

TestFront::~TestFront() { Close(); }

void TestFront::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  group_.WaitBlocking();
  // The sockets close on their loop, which the caller may not run on.
  std::promise<void> done;
  asio::dispatch(ex_, [&] {
    udp_.close();
    tcp_.close();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// The batch whose queries this thread is handing to the server, and the
// socket it came from.
thread_local frontUDPBatch* frontGathering = nullptr;
thread_local int frontGatheringFd = -1;

// Sends one answer over UDP: gathered into the batch when the server gives
// it while the batch's queries are handed over; else at once, from the
// server's task, on whatever thread it runs: a plain sendto on the
// descriptor is safe there.
void frontSendUDP(int fd, uint32_t addr, uint16_t port, std::span<const uint8_t> answer) {
  if (answer.empty()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  frontUDPBatch* b = frontGathering;
  if (b && frontGatheringFd == fd && b->answers < udpBatchSize &&
      answer.size() <= static_cast<size_t>(maxUDPAnswer)) {
    int i = b->answers++;
    uint8_t* slot = b->out.get() + size_t(i) * maxUDPAnswer;
    std::memcpy(slot, answer.data(), answer.size());
    b->to[i] = to;
    b->outIov[i] = {slot, answer.size()};
    b->outMsgs[i].msg_hdr = msghdr{};
    b->outMsgs[i].msg_hdr.msg_name = &b->to[i];
    b->outMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    b->outMsgs[i].msg_hdr.msg_iov = &b->outIov[i];
    b->outMsgs[i].msg_hdr.msg_iovlen = 1;
    return;
  }
  ::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

asio::awaitable<void> TestFront::serveUDP() {
  frontUDPBatch& b = *batch_;
  for (int i = 0; i < udpBatchSize; ++i) {
    b.inIov[i] = {b.in.get() + size_t(i) * maxMessage, static_cast<size_t>(maxMessage)};
    b.inMsgs[i].msg_hdr.msg_iov = &b.inIov[i];
    b.inMsgs[i].msg_hdr.msg_iovlen = 1;
  }
  int fd = udp_.native_handle();
  // The end of the front cancels the wait for queries: a first-of with it
  // would cost every wake-up a turn of the loop for the losing branch,
  // which the capture, handing over its queries as packets come, does not
  // pay.
  auto unwatch = rt::OnDone(ctx_, ex_, [this] { udp_.cancel(); });
  struct stop {
    std::function<void()>& unwatch;
    ~stop() { unwatch(); }
  } stopWatch{unwatch};
  for (;;) {
    auto [ec] = co_await udp_.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || ctx_.IsDone()) co_return;
    // A few batches at most before the loop's other work gets a turn.
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < udpBatchSize; ++i) {
        b.inMsgs[i].msg_hdr.msg_name = &b.from[i];
        b.inMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      int n = ::recvmmsg(fd, b.inMsgs.data(), udpBatchSize, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      b.answers = 0;
      frontGathering = &b;
      frontGatheringFd = fd;
      for (int i = 0; i < n; ++i) {
        if (b.inMsgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in)) continue;
        uint32_t addr = b.from[i].sin_addr.s_addr;
        uint16_t port = b.from[i].sin_port;
        // Small enough for the function's own storage: no allocation.
        server_.Query(std::span(b.in.get() + size_t(i) * maxMessage, b.inMsgs[i].msg_len), false,
                      [fd, addr, port](std::span<const uint8_t> a) { frontSendUDP(fd, addr, port, a); });
      }
      frontGathering = nullptr;
      for (int sent = 0; sent < b.answers;) {
        int k = ::sendmmsg(fd, b.outMsgs.data() + sent, b.answers - sent, MSG_DONTWAIT);
        if (k <= 0) break;  // a full send buffer drops the rest, as it would one datagram
        sent += k;
      }
      if (n < udpBatchSize) break;
    }
  }
}

asio::awaitable<void> TestFront::serveTCP() {
  for (;;) {
    auto got = co_await (tcp_.async_accept(asio::use_awaitable) || ctx_.Done());
    if (got.index() == 1) co_return;
    auto conn = std::make_shared<ip::tcp::socket>(std::move(std::get<0>(got)));
    group_.Go("dns test front conn", ex_, [this, conn] { return serveConn(std::move(*conn)); });
  }
}

asio::awaitable<void> TestFront::serveConn(ip::tcp::socket c) {
  try {
    co_await exchangeConn(c);
  } catch (const boost::system::system_error&) {
    // The client went away.
  }
}

asio::awaitable<void> TestFront::exchangeConn(ip::tcp::socket& c) {
  std::vector<uint8_t> msg;
  for (;;) {
    uint8_t len[2];
    auto head = co_await (asio::async_read(c, asio::buffer(len), asio::use_awaitable) || ctx_.Done());
    if (head.index() == 1) co_return;
    msg.resize(len[0] << 8 | len[1]);
    co_await asio::async_read(c, asio::buffer(msg), asio::use_awaitable);
    auto p = std::make_shared<pending>();
    bool taken = server_.Query(msg, true, [p](std::span<const uint8_t> b) {
      {
        std::lock_guard lock(p->mu);
        if (!b.empty()) {
          p->answer = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
          p->answer.insert(p->answer.end(), b.begin(), b.end());
        }
      }
      p->done.Close();
    });
    if (!taken) co_return;
    co_await (p->done.Wait() || ctx_.Done());
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(p->mu);
      out.swap(p->answer);
    }
    if (out.empty()) co_return;  // nothing to send: the connection ends
    co_await asio::async_write(c, asio::buffer(out), asio::use_awaitable);
  }
}

}  // namespace vrx::dns
