/*
 * Runs a node binary as a child process and gives tests the things around it: ports, a device end,
 * flooding clients, and echo and web servers. Startup goes through programAt, which either
 * collects a finished child's output or leaves it running for startNode, which then waits for the
 * control socket to appear. A device handshakes on one loop and hands the connection to a session,
 * over which fetch opens streams. Bodies and datagrams are computed from their size or index, so
 * both ends can check bytes without sharing data. Port reservations, the random generator and the
 * output file counter are shared by the whole process.
 */
#include "tests/nodeproc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/carrier/stream.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/streamcarrier.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/testutil.h"

namespace vrx::nodeproc {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Arguments with '=' are options, the others ports; a port written tls:443 needs cert= and key= as
// well. The second path part is the body length, so /x/1000 sends 1000 bytes. The block is a
// multiple of 251 long, so the byte at offset j is j % 251 across block boundaries too. Under
// /slow the pauses add up to about two seconds whatever the size: 642560 bytes make 10 writes with
// 0.2 s after each.
const char* const webScript = R"(
import http.server, ssl, sys, threading, time
block = bytes(i % 251 for i in range(251 * 256))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def log_message(self, *a): pass
    def do_GET(self):
        parts = self.path.split('/')
        if parts[1] in ('ip', 'whoami'):
            body = self.client_address[0].encode()
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
            self.wfile.write(body); return
        n = int(parts[2])
        self.send_response(200); self.send_header('Content-Length', str(n)); self.end_headers()
        pause = 2.0 * len(block) / max(n, len(block)) if parts[1] == 'slow' else 0
        sent = 0
        while sent < n:
            k = min(len(block), n - sent)
            self.wfile.write(block[:k]); sent += k
            if pause: time.sleep(pause)
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, *a): pass
opts = dict(a.split('=', 1) for a in sys.argv[1:] if '=' in a)
servers = []
for p in [a for a in sys.argv[1:] if '=' not in a] or ['80']:
    s = S(('0.0.0.0', int(p.split(':')[-1])), H)
    if p.startswith('tls:'):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(opts['cert'], opts['key'])
        s.socket = tls.wrap_socket(s.socket, server_side=True)
    servers.append(s)
for s in servers[1:]: threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
)";


ran program(const std::string& dir, const std::vector<std::string>& args, bool wait, const std::string& notify,
            std::optional<rlimit> nofile) {
  return programAt(VRX_NODE_BIN, dir, args, wait, notify, nofile);
}

// With wait set, the result holds the exit status and the text of both outputs. Without it, status
// holds the pid and out and err hold file paths, and the caller has to reap the child.
ran programAt(const std::string& bin, const std::string& dir, const std::vector<std::string>& args, bool wait,
              const std::string& notify, std::optional<rlimit> nofile) {
  // The counter keeps calls within this process apart and the pid keeps processes apart, so
  // several can share one directory without overwriting each other's output.
  static std::atomic<int> n{0};
  const int k = ++n;
  std::string out = dir + "/out" + std::to_string(k) + "." + std::to_string(::getpid()),
              err = dir + "/err" + std::to_string(k) + "." + std::to_string(::getpid());
  // Files rather than pipes: a child that writes a lot cannot block on a full pipe while this
  // process sits in waitpid.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> set;
  if (!notify.empty()) set.push_back("NOTIFY_SOCKET=" + notify);
  pid_t pid = node::testutil::Spawn(bin, args, o, e, {"NOTIFY_SOCKET", "WATCHDOG_PID"}, set, {}, nofile);
  ::close(o);
  ::close(e);
  ran r;
  if (!wait) {
    r.status = pid;
    r.out = out;
    r.err = err;
    return r;
  }
  // A failed fork must not make the wait below take any child at all.
  if (pid < 0) {
    r.err = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  int st = 0;
  pid_t got;
  // A signal that interrupts the wait says nothing about the child, so the call is repeated.
  while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) {
    r.err = std::string("waitpid: ") + std::strerror(errno);
    return r;
  }
  // The shell's convention: a child killed by signal 9 gives 137. ran::failure subtracts the 128
  // again to name the signal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = node::testutil::readFile(out);
  r.err = node::testutil::readFile(err);
  return r;
}

// Status 139 reads "status 139 (signal 11)". An ordinary exit code above 128 is described as a
// signal too, since the two share one number.
std::string ran::failure() const {
  std::string s = "status " + std::to_string(status);
  if (status > 128) s += " (signal " + std::to_string(status - 128) + ")";
  return s + (err.empty() ? ", nothing on standard error" : ": " + err);
}

Result<link::Link> initTCPNode(const std::string& dir, uint16_t port) {
  auto init = program(dir, {"init", "--host", "127.0.0.1", "--ports", "tcp:" + std::to_string(port), "--config",
                            dir + "/etc/node.json"});
  if (init.status != 0) return errs::New("init failed: " + init.failure());
  // The link is the first line of standard output. Without a newline find gives npos and the whole
  // output is parsed.
  return link::Parse(init.out.substr(0, init.out.find('\n')));
}

void running::kill() {
  // Zero or a negative pid would make the system call signal a process group or every process it
  // may reach, not one child.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Once reaped, the pid may be given to another process, so it is forgotten; a second kill or
  // stop then does nothing.
  pid = 0;
}

// Asks the node to end and blocks, without a time limit, until it has. Returns its exit code, 128
// plus the signal number, or -1 when nothing was running.
int running::stop() {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = 0;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The old socket is removed first because waitFor checks only that the path exists, and a leftover
// would pass for a ready node. On false the pid stays in r, so the caller can still kill the child
// and read its error file.
bool startNode(running& r, const std::string& dir, const std::string& cfg, const std::string& sock,
               const std::vector<std::string>& extra) {
  ::unlink(sock.c_str());
  std::vector<std::string> args{"run", "--config", cfg, "--control", sock};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = program(dir, args, false);
  r.pid = p.status;
  r.err = p.err;
  return waitFor(sock);
}

namespace {

// Whether a socket of the protocol binds the port on the wildcard address,
// both families at once where the host has IPv6, as the node binds it.
template <class Socket>
bool nodeprocBinds(asio::io_context& io, uint16_t port) {
  using proto = typename Socket::protocol_type;
  // Closed again on return, so a successful check leaves the port free for the node to bind.
  Socket s(io);
  boost::system::error_code ec;
  typename proto::endpoint ep(asio::ip::address_v6::any(), port);
  s.open(ep.protocol(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  // Reached when opening the IPv6 socket or making it dual-stack fails, not when the bind does: a
  // port in use is not tried again on IPv4.
  if (ec) {
    ec.clear();
    if (s.is_open()) s.close(ec);
    ep = typename proto::endpoint(asio::ip::address_v4::any(), port);
    s.open(ep.protocol(), ec);
  }
  if (!ec) s.bind(ep, ec);
  return !ec;
}

}  // namespace

bool reservePort(uint16_t port) {
  // An open file description's lock on the port's byte of one file that
  // every test process opens: it conflicts with the lock of any other
  // description, of this process or another, and goes when the process
  // does, however it ends.
  static const std::string path = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vrx-nodeproc-ports.lock";
  }();
  // Close-on-exec matters here: a node started later would otherwise inherit the description and
  // keep the lock after the test process ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Without the file the bind check alone decides.
  if (fd < 0) return true;
  // Zeroed because this kind of lock requires l_pid to be 0.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // Port 8080 locks byte 8080. A lock may lie past the end of the file, so nothing is ever written
  // to it.
  lk.l_start = port;
  lk.l_len = 1;
  // Does not wait: a port held elsewhere fails at once and freePorts draws another.
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    ::close(fd);
    return false;
  }
  // Left open: the reservation lasts as long as the process.
  return true;
}

uint16_t freePort(asio::io_context& io) { return freePorts(io, 1)[0]; }

// Staying outside the system's own range keeps an outgoing connection from being given a port
// meant for a node, even while that node is down.
std::vector<uint16_t> freePorts(asio::io_context& io, size_t n) {
  // The range the system picks ports from on its own, read as the node
  // reads it for its warning.
  const auto range = node::ephemeralOverlap({});
  const int lo = range ? range->first : 32768, hi = range ? range->last : 60999;
  // Below the range, or above it when there is more room there.
  int first = 1024, last = lo - 1;
  // With 32768 to 60999 there is more room below, so ports come from 1024 to 32767. With 10000 to
  // 20000 there is more above, so they come from 20001 to 65535.
  if (last - first < 65535 - (hi + 1)) {
    first = hi + 1;
    last = 65535;
  }
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::vector<uint16_t> ports;
  while (ports.size() < n) {
    uint16_t p;
    {
      // The generator is shared between threads and is not thread-safe. The lock covers the draw
      // alone, not the slower checks below.
      std::lock_guard lock(mu);
      p = uint16_t(std::uniform_int_distribution<int>(first, last)(gen));
    }
    // Reserved first, so that no other test process takes it between the
    // check and the node's bind, nor while the node is down for a restart;
    // the check then finds what other programs hold.
    if (!reservePort(p)) continue;
    // The number must be free for both TCP and UDP. One rejected here stays reserved until the
    // process ends, as nothing releases it.
    if (!nodeprocBinds<asio::ip::tcp::acceptor>(io, p) || !nodeprocBinds<udp::socket>(io, p)) continue;
    ports.push_back(p);
  }
  return ports;
}

// Gives up after 600 tries 25 ms apart, about 15 seconds. Any kind of file at the path counts.
bool waitFor(const std::string& path) {
  for (int i = 0; i < 600; i++) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return cond();
}

// Arguments are taken by value so that the coroutine frame owns them across its suspensions.
asio::awaitable<Result<carrier::Handshaken>> deviceHandshake(handshake::KeyPair key, link::Link l, link::Kind kind,
                                                             uint16_t port) {
  // The address dialled is loopback with the port argument; the link supplies the identity and
  // secrets, not the destination.
  carrier::Target t{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kind, l.ServerName(), l.Pin};
  handshake::Config cfg;
  cfg.Device = key;
  cfg.NodeKey = l.NodeKey;
  cfg.Secret = l.Secret;
  cfg.Timestamp = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  cfg.Ciphers = {record::ChaCha20Poly1305, record::AES256GCM};
  cfg.DeviceName = "e2e device";
  cfg.Transport = kind == link::TLS ? handshake::TransportTLS : handshake::TransportTCP;
  auto d = co_await carrier::DialTransport(Context(), std::make_shared<directDialer>(), t);
  if (!d) co_return d.error();
  auto h = co_await carrier::Handshake(Context(), d->Conn, t.Kind, d->Connect, cfg);
  // On failure nobody else receives the connection, so it is closed here. On success it passes to
  // the caller inside the result.
  if (!h) d->Conn->Close();
  co_return h;
}

std::vector<int> flood(const std::string& from, uint16_t port, int n) {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    fds.push_back(fd);
  }
  return fds;
}

// Returns -1 when the directory cannot be opened, for instance because the process is gone. Asked
// about the calling process, the count includes the descriptor opendir itself uses.
int openFiles(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

uint64_t softFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    uint64_t soft = 0;
    // The first number after the label is the soft limit. The word "unlimited" does not parse and
    // gives 0, the same as a missing process.
    fields >> soft;
    return soft;
  }
  return 0;
}

// Runs until the socket is closed or the receive is cancelled; other receive errors are passed
// over. The caller must keep the socket alive that long. The buffer exceeds the largest UDP
// payload, so nothing is cut short.
asio::awaitable<void> serveEcho(udp::socket* s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
    if (ec) continue;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

// Lengths run from 1 to 1300, never empty. Flow 2 with k 3 gives 1 + 533 = 534 bytes, starting at
// 43 and rising by one.
std::vector<uint8_t> datagramOf(uint64_t flow, uint64_t k) {
  std::vector<uint8_t> p(1 + (flow * 211 + k * 37) % 1300);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(flow * 5 + k * 11 + i);
  return p;
}

// For size 100, bytes 0 and 1 are 20 and 27. The shifted term makes byte 256 equal 21, so data
// displaced by 256 bytes does not pass. Server and checker both use this, so a change here affects
// both.
uint8_t bodyByte(size_t size, size_t i) { return uint8_t(size * 13 + i * 7 + (i >> 8)); }

namespace {

asio::awaitable<void> answerOne(std::shared_ptr<tcp::socket> s) {
  asio::streambuf head;
  auto [rec, n] = co_await asio::async_read_until(*s, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  std::string line(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  // Skips the five characters of "GET /", and parsing stops at the space: "GET /1000 HTTP/1.1"
  // gives 1000. A path that is not a number gives an empty body.
  size_t size = std::strtoul(line.c_str() + 5, nullptr, 10);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  // Large bodies go out in pieces, so that a benchmark's download does not
  // first build it whole.
  co_await asio::async_write(*s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  // The body repeats every 64 KiB (bodyByte's terms wrap there), so one
  // chunk made up front serves every piece: made per piece, it cost the
  // server more CPU than the transfer it measures.
  std::vector<uint8_t> chunk(65536);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = bodyByte(size, i);
  for (size_t sent = 0; sent < size;) {
    size_t n2 = std::min(chunk.size(), size - sent);
    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n2), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    sent += n2;
  }
  boost::system::error_code sec;
  // Ends the sending side so that the reader sees end of stream, which getChecked waits for
  // instead of stopping at Content-Length.
  s->shutdown(tcp::socket::shutdown_send, sec);
}

}  // namespace

// Each connection gets its own coroutine, so a long download does not hold up the next accept. Any
// accept error, including closing the acceptor, ends the loop.
asio::awaitable<void> serveWeb(tcp::acceptor* a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), answerOne(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
  }
}

// The session's datagram handler points at this object, so the session is closed and waited for
// before mu and back are destroyed. There is no session if connect failed early.
device::~device() {
  if (!sess) return;
  sess->Close(wire::CodeNoError, "test over");
  sess->WaitBlocking();
}

Error device::connect(rt::Loops& loops, const link::Link& l, link::Kind kind, uint16_t port) {
  auto ex = loops.At(0).get_executor();
  // The handshake runs on loop 0 while the calling thread waits for it, so connect must not be
  // called from that loop's own thread.
  auto hf = asio::co_spawn(ex, deviceHandshake(key, l, kind, port), asio::use_future);
  auto h = within(hf);
  if (!h) return h.error();
  session::Config c;
  c.Role = session::RoleClient;
  c.Local = {handshake::DefaultStreamWindow, handshake::DefaultSessionWindow};
  c.Peer = {h->Welcome.StreamWindow, h->Welcome.SessionWindow};
  c.MaxStreams = h->Welcome.MaxStreams;
  c.MaxDatagram = h->Welcome.MaxDatagram;
  c.Grace = std::chrono::seconds(h->Welcome.Grace);
  c.Budget = bufpool::NewBudget(int64_t(256) << 20);
  c.Executor = loops.At(1).get_executor();
  // Runs on behalf of the session while a test thread may be in echoed, hence the lock. The
  // payload is only a view, so its bytes are copied.
  c.Handlers.Datagram = [this](uint64_t flow, const wire::RawAddr&, std::span<const uint8_t> payload) {
    std::lock_guard lock(mu);
    back[flow].emplace_back(payload.begin(), payload.end());
  };
  auto s = session::Session::New(c);
  if (!s) return s.error();
  // Stored before attaching, so the destructor also closes a session whose Attach failed.
  sess = *s;
  if (auto a = sess->Attach(std::make_shared<session::StreamCarrier>(h->Conn, ex)); !a) return a.error();
  return {};
}

// Searches everything received on the flow, since datagrams may arrive late or out of order.
// Nothing is removed, so asking again gives the same answer.
bool device::echoed(uint64_t flow, const std::vector<uint8_t>& d) {
  std::lock_guard lock(mu);
  for (const auto& got : back[flow])
    if (got == d) return true;
  return false;
}

asio::awaitable<Result<size_t>> fetch(std::shared_ptr<session::Session> s, uint16_t port, size_t size,
                                      std::string host) {
  auto dst = wire::HostAddr(host, port);
  if (!dst) co_return dst.error();
  auto st = s->OpenStream(*dst, false, nullptr);
  if (!st) co_return st.error();
  co_return co_await getChecked(*st, size);
}

// Returns the body length, which on success equals size; a wrong byte, a wrong length or a stream
// error is returned as an error.
asio::awaitable<Result<size_t>> getChecked(std::shared_ptr<session::Stream> st, size_t size) {
  std::string req = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: local\r\n\r\n";
  if (auto wr = co_await st->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !wr)
    co_return wr.error();
  // Ends the request direction only; the answer is still read below.
  st->CloseWrite();
  std::string head;
  size_t body = 0;
  bool inBody = false;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await st->Read(buf);
    if (!r) {
      if (errs::Is(r.error(), session::ErrEOF)) break;
      co_return r.error();
    }
    size_t i = 0;
    // The head may span several reads. When it ends inside one, i stays at the first body byte and
    // the loop below checks the rest of that buffer.
    while (!inBody && i < *r) {
      head += char(buf[i++]);
      if (head.ends_with("\r\n\r\n")) inBody = true;
    }
    // body counts across reads, so it is the offset in the whole body, while i is the offset in
    // this buffer.
    for (; i < *r; i++, body++)
      if (buf[i] != bodyByte(size, body)) co_return errs::New("body byte " + std::to_string(body) + " differs");
  }
  if (body != size) co_return errs::New("body of " + std::to_string(body) + " bytes, not " + std::to_string(size));
  co_return body;
}

}  // namespace vrx::nodeproc
