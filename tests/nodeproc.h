// What the process-level tests share: running vrx-node, free loopback
// ports, a web server and an echo server to reach through it, and bounded
// waits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/carrier/stream.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/session/session.h"

namespace vrx::nodeproc {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct ran {
  int status = -1;
  std::string out, err;
  // How the run ended, for a test's failure message: its status, and what it
  // wrote on standard error or that it wrote nothing there.
  std::string failure() const;
};

// Runs vrx-node with its output in files of dir; wait=false leaves it
// running and gives its pid in status and the output files' paths.
// nofile, when given, is the program's open-file limit (soft, hard).
ran program(const std::string& dir, const std::vector<std::string>& args, bool wait = true,
            const std::string& notify = "", std::optional<rlimit> nofile = std::nullopt);
// The same with another program: bin (an absolute path) runs with args.
ran programAt(const std::string& bin, const std::string& dir, const std::vector<std::string>& args, bool wait = true,
              const std::string& notify = "", std::optional<rlimit> nofile = std::nullopt);

// Runs init for a node on 127.0.0.1 serving TCP on port, its configuration
// at dir + "/etc/node.json"; the link it printed.
Result<link::Link> initTCPNode(const std::string& dir, uint16_t port);

// A running vrx-node, killed with SIGKILL when the guard goes unless it was
// stopped.
struct running {
  pid_t pid = 0;
  std::string err;
  running() = default;
  running(const running&) = delete;
  running& operator=(const running&) = delete;
  ~running() { kill(); }
  void kill();
  // SIGTERM and the exit status.
  int stop();
};

// Starts "run" with the config and control socket, waiting until its
// control socket appears; false when it did not within the limit.
bool startNode(running& r, const std::string& dir, const std::string& cfg, const std::string& sock,
               const std::vector<std::string>& extra = {});

// Ports for the node to listen on, free for TCP and UDP when picked. They
// lie outside the system's ephemeral range: a port from there that a test
// let go may be handed to another socket of any process (a bind to port 0, a
// connect) before the node binds it, which under parallel test runs made the
// node fail with "address already in use". Each is reserved for this
// process until it exits (reservePort), so that two test processes never
// pick the same port, even in the same moment.
uint16_t freePort(asio::io_context& io);
// n such ports, apart from each other.
std::vector<uint16_t> freePorts(asio::io_context& io, size_t n);
// Reserves the port among the processes that reserve ports so, until this
// process exits; false when one of them, this one included, holds it.
bool reservePort(uint16_t port);

// Whether path exists within 15 s.
bool waitFor(const std::string& path);

// Polls cond every 10 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s);

// A result that a hung node would never give fails the test instead.
template <class T>
Result<T> within(std::future<Result<T>>& f, std::chrono::seconds limit = 60s) {
  if (f.wait_for(limit) != std::future_status::ready) return errs::New("no answer within the limit");
  return f.get();
}

// The carrier handshake of the device holding key, on a new connection to
// the node's port of the kind on 127.0.0.1.
asio::awaitable<Result<carrier::Handshaken>> deviceHandshake(handshake::KeyPair key, link::Link l, link::Kind kind,
                                                             uint16_t port);

// n connections to 127.0.0.1:port from the address from, started without
// waiting for them; they stay open and silent until closed. Fewer when
// this process runs out of descriptors.
std::vector<int> flood(const std::string& from, uint16_t port, int n);
// The descriptors a process has open; -1 when it cannot be read.
int openFiles(pid_t pid);
// A process's soft open-file limit from /proc; 0 when it cannot be read.
uint64_t softFileLimit(pid_t pid);

// Sends every datagram back to where it came from.
asio::awaitable<void> serveEcho(asio::ip::udp::socket* s);
// A web server for python3 -c, its arguments the ports to serve ("80", or
// "tls:443" for HTTPS with "cert=<file>" and "key=<file>"), port 80 when
// none are given. GET /ip and /whoami answer the caller's address; /bytes/<n>
// and /slow/<n> are n bytes of i % 251, the slow ones spread over about two
// seconds.
extern const char* const webScript;

// Answers "GET /<n>" with n bytes of body (bodyByte) and closes.
asio::awaitable<void> serveWeb(asio::ip::tcp::acceptor* a);
uint8_t bodyByte(size_t size, size_t i);
std::vector<uint8_t> datagramOf(uint64_t flow, uint64_t k);

// A device of its own, made from the link, with one carrier of the kind.
struct device {
  handshake::KeyPair key = *handshake::GenerateKeyPair();
  std::shared_ptr<session::Session> sess;
  // Datagrams that came back, by flow.
  std::mutex mu;
  std::map<uint64_t, std::vector<std::vector<uint8_t>>> back;

  // A test that failed half-way still ends its session before the loops go.
  ~device();
  Error connect(rt::Loops& loops, const link::Link& l, link::Kind kind, uint16_t port);
  bool echoed(uint64_t flow, const std::vector<uint8_t>& d);
};

// Fetches /size from the web server at host and port through a stream of
// the device's session, checked as getChecked does; the body's size.
asio::awaitable<Result<size_t>> fetch(std::shared_ptr<session::Session> s, uint16_t port, size_t size,
                                      std::string host = "127.0.0.1");

// Asks the web server at the stream's other end for /size and checks the
// body byte for byte as it comes, holding none of it; the body's size.
asio::awaitable<Result<size_t>> getChecked(std::shared_ptr<session::Stream> st, size_t size);

// Dials with the direct dialer.
class directDialer final : public carrier::Dialer {
 public:
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network,
                                                        std::string address) override {
    return d_.DialContext(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  outbound::Dialer d_ = outbound::New();
};

}  // namespace vrx::nodeproc
