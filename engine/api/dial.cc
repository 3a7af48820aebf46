/*
 * Connects to the engine's local socket and, unless the caller named the socket itself, checks who
 * is serving it before a Client is made. The published record supplies both the socket path and
 * the process id and program to compare with what the kernel reports about the peer. The check
 * comes after the connection, since only a connected socket has a peer to ask about, and before
 * any request is sent.
 */
#include "engine/api/dial.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/netconn/tcp.h"

namespace vrx::api {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A socket connected to path: a full backlog is tried again until the
// context ends.
asio::awaitable<Result<local::socket>> connectLocal(Context ctx, std::string path) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each attempt opens a new socket, and the failed one is closed as it goes out of scope.
    local::socket sock(ex);
    boost::system::error_code ec;
    sock.open(local(), ec);
    // Without waiting: a full backlog is tried again here, not waited on.
    if (!ec) sock.non_blocking(true, ec);
    if (!ec) sock.connect(local::endpoint(path), ec);
    if (!ec) co_return std::move(sock);
    // Only a full backlog is worth another try; other errors, such as a missing socket file, are
    // returned at once.
    if (ec != asio::error::try_again && ec != asio::error::would_block) co_return errs::FromCode(ec);
    if (ctx.IsDone()) co_return ctx.Err();
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// Compares device and inode, so two paths to one file match even through links. A path that cannot
// be examined matches nothing.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> verifyServer(const localsock::Peer& peer, const Published& pub, const DialOptions& o) {
  int pid = int(peer.PID);
  if (peer.UID != 0) return errs::Errorf("%w: process %d does not run as root", ErrVerify, pid);
  // Ties the peer to the record, which is what allows the record's Executable to stand in below
  // when the link cannot be read.
  if (peer.PID != pid_t(pub.PID))
    return errs::Errorf("%w: process %d is not the published process %d", ErrVerify, pid, int64_t(pub.PID));
  // The program as the system tells it when the caller may ask; otherwise
  // as the published record, which only root can write, tells it of this
  // very process.
  auto program = ReadLink(fmt::format("/proc/{}/exe", pid));
  std::string image = program ? *program : pub.Executable;
  if (image.empty()) return errs::Errorf("%w: process %d: %w", ErrVerify, pid, program.error());
  // ExpectDir takes precedence over ExpectImage. With neither set, the server must be the
  // vrx-engine next to the caller's own program.
  if (o.ExpectDir.empty()) {
    std::string expect = o.ExpectImage;
    if (expect.empty()) {
      auto self = ReadLink("/proc/self/exe");
      if (!self) return errs::Errorf("%w: own executable: %w", ErrVerify, self.error());
      expect = dirName(*self) + "/vrx-engine";
    }
    if (!sameFile(image, expect)) return errs::Errorf("%w: process %d runs %s, not %s", ErrVerify, pid, image, expect);
  } else if (!sameFile(dirName(image), o.ExpectDir)) {
    return errs::Errorf("%w: process %d runs %s, not in %s", ErrVerify, pid, image, o.ExpectDir);
  }
  return image;
}

asio::awaitable<Result<ClientPtr>> Dial(Context ctx, DialOptions o) {
  auto [dctx, cancel] = rt::WithTimeout(ctx, dialTimeout);
  // Cancels the timeout context on every return path. The timeout bounds only the connecting, not
  // the life of the client.
  struct stop {
    rt::CancelFunc f;
    ~stop() { f(); }
  } s{cancel};
  std::string name = o.Pipe;
  Published pub;
  if (name.empty()) {
    auto p = ReadPublished(o.Store, o.Dir);
    if (!p) co_return p.error();
    pub = std::move(*p);
    name = pub.Pipe;
  }
  auto sock = co_await connectLocal(dctx, name);
  if (!sock) co_return errs::Errorf("api: dial %s: %w", name, sock.error());
  std::string image;
  // Tests o.Pipe and not name, because name has been filled in by now either way. For a socket the
  // caller named there is no record to compare with, so image stays empty.
  if (o.Pipe.empty()) {
    auto peer = localsock::PeerOf(sock->native_handle());
    if (!peer) co_return errs::Errorf("%w: server process: %w", ErrVerify, peer.error());
    auto v = verifyServer(*peer, pub, o);
    if (!v) co_return v.error();
    image = std::move(*v);
  }
  // Taken before the socket is moved from in the next statement.
  auto ex = sock->get_executor();
  co_return Client::newClient(netconn::StreamConn::NewLocal(std::move(*sock)), ex, std::move(image));
}

}  // namespace vrx::api
