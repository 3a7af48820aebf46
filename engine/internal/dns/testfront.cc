#include "engine/internal/dns/testfront.h"

#include <sys/socket.h>

#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/rt/signal.h"

namespace vrx::dns {

namespace ip = asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

TestFront::TestFront(Server& s, asio::any_io_executor ex) : server_(s), ex_(ex), udp_(ex), tcp_(ex) {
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

asio::awaitable<void> TestFront::serveUDP() {
  std::vector<uint8_t> buf(maxMessage);
  int fd = udp_.native_handle();
  for (;;) {
    ip::udp::endpoint from;
    auto got = co_await (udp_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable) || ctx_.Done());
    if (got.index() == 1) co_return;
    size_t n = std::get<0>(got);
    // Answers go out from the server's task, on whatever thread it runs:
    // a plain sendto on the descriptor is safe there.
    server_.Query(std::span(buf.data(), n), false, [fd, from](std::span<const uint8_t> b) {
      if (!b.empty()) ::sendto(fd, b.data(), b.size(), MSG_DONTWAIT, from.data(), from.size());
    });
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
