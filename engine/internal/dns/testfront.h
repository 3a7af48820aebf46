// A front for tests and benchmarks: hands the queries of a UDP socket, and
// of TCP connections (2-byte length framing), on one loopback port to the
// server's entry point, as the capture does with the queries it takes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/dns/server.h"
#include "engine/internal/rt/signal.h"

namespace vrx::dns {

struct frontUDPBatch;

class TestFront {
 public:
  // Listens on 127.0.0.1 at a port the system picks, on ex.
  TestFront(Server& s, asio::any_io_executor ex);
  ~TestFront();
  uint16_t Port() const { return port_; }
  // Stops listening and waits for the front's tasks.
  void Close();

 private:
  asio::awaitable<void> serveUDP();
  asio::awaitable<void> serveTCP();
  asio::awaitable<void> serveConn(asio::ip::tcp::socket c);
  asio::awaitable<void> exchangeConn(asio::ip::tcp::socket& c);
  // The answer to one query of a connection.
  struct pending {
    std::mutex mu;
    std::vector<uint8_t> answer;
    rt::Latch done;
  };

  Server& server_;
  std::unique_ptr<frontUDPBatch> batch_;
  asio::any_io_executor ex_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  uint16_t port_ = 0;
  Context ctx_;
  std::function<void()> cancel_;
  safe::Group group_{"dns test front"};
  bool closed_ = false;
};

}  // namespace vrx::dns
