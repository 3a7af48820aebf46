// What the end-to-end benchmarks share: downloads from the test web server
// over a plain connection and through a node connection's stream, a child
// process's CPU time, and medians.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/client/node.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/stream.h"
#include "tests/nodeproc.h"

namespace vrx::benche2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::string webRequest(size_t size) {
  return "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: local\r\n\r\n";
}

// Reads a connection to its end; the bytes read.
inline size_t readAll(tcp::socket& s) {
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    total += n;
    if (ec) break;
  }
  return total;
}

// Reads the whole answer to "GET /size" from a plain connection to port.
inline size_t plainDownload(asio::io_context& io, uint16_t port, size_t size) {
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(webRequest(size)));
  return readAll(s);
}

// bulk opens the stream striped over the carriers from its first byte; the
// engine opens its flows without it, and a flow turns bulk once it has kept a
// backlog for a while.
inline asio::awaitable<Result<size_t>> nodeDownload(client::Node* n, uint16_t port, size_t size, bool bulk = true) {
  auto st = n->TryOpen(*wire::HostAddr("127.0.0.1", port), bulk, nullptr);
  if (!st) co_return st.error();
  std::string req = webRequest(size);
  if (auto w = co_await (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !w)
    co_return w.error();
  (*st)->CloseWrite();
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto r = co_await (*st)->Read(buf);
    if (!r) {
      if (errs::Is(r.error(), session::ErrEOF)) break;
      co_return r.error();
    }
    total += *r;
  }
  co_return total;
}

// CPU seconds a child process has used so far, all its threads together.
inline double processCPU(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = all.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(all.substr(at + 1));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int i = 1; i <= 13 && rest >> field; i++)
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

inline double mbps(size_t bytes, std::chrono::steady_clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

inline double medianOf(std::vector<double> r) {
  if (r.empty()) return 0;
  std::sort(r.begin(), r.end());
  const size_t n = r.size();
  return n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
}

// init and run for a vrx-node on 127.0.0.1 serving ports (as init takes
// them) with private destinations allowed, its files in dir; its link.
inline Result<link::Link> startBenchNode(const std::string& dir, const std::string& ports, nodeproc::running& node) {
  const std::string cfg = dir + "/etc/node.json", sock = dir + "/run/control.sock";
  auto init =
      nodeproc::program(dir, {"init", "--host", "127.0.0.1", "--ports", ports, "--allow-private", "--config", cfg});
  if (init.status != 0) return errs::New("vrx-node init failed: " + init.err);
  auto l = link::Parse(init.out.substr(0, init.out.find('\n')));
  if (!l) return l.error();
  if (!nodeproc::startNode(node, dir, cfg, sock)) return errs::New("vrx-node did not start");
  return l;
}

// A node connection's options for a device of its own.
inline client::Options deviceOptions(const link::Link& l, asio::any_io_executor ex, rt::Loops& loops) {
  client::Options o;
  o.Link = l;
  o.Device = *handshake::GenerateKeyPair();
  o.DeviceName = "bench";
  o.Dialer = std::make_shared<nodeproc::directDialer>();
  o.Executor = ex;
  o.Loops = &loops;
  o.Log = std::make_shared<logx::CaptureLogger>();
  return o;
}

}  // namespace vrx::benche2e
