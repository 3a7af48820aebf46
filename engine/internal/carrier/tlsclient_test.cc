// The browser-greeting TLS client against the node's own TLS server
// configuration and against the openssl command's server.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsclient.h"
#include "engine/internal/record/stream.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"

namespace vrx::carrier {
namespace tlsclienttest {

using tls13::Client;

// A full session record: 16366 plaintext bytes sealed by the session layer.
constexpr size_t sessionRecord = 16384;

// Turns the first certificate in a PEM text into its raw DER bytes, the form a TLS Certificate
// message carries. The text must hold a parsable certificate.
std::vector<uint8_t> derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // Handed a null pointer, i2d_X509 allocates the buffer itself and returns its length, so the
  // bytes are copied out and the buffer goes back through OPENSSL_free.
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The pin and the TLS configuration are both derived from the same certificate, so a client
// holding this pin accepts a server running on this configuration. Tests adjust tls before they
// start a server on it, because SSL_new copies the context's settings into the connection.
struct node {
  NodeCertificate cert;
  std::array<uint8_t, 32> pin{};
  TLSConfig tls;
};

// Generates a fresh certificate on each call, so two nodes made in one test have different pins.
// The mismatch and impostor cases depend on that.
node makeNode() {
  node n;
  auto c = GenerateCertificate("node.example");
  EXPECT_TRUE(c);
  n.cert = *c;
  n.pin = *Pin(n.cert.CertificatePEM);
  n.tls = *ServerTLS(n.cert.CertificatePEM, n.cert.KeyPEM);
  return n;
}

// The check callback holds its own copy of the pin, so the client does not depend on the caller's
// array staying alive.
std::unique_ptr<Client> newClient(const std::array<uint8_t, 32>& pin, std::string serverName = "node.example") {
  auto c = Client::Start({std::move(serverName), [pin](auto certs) { return checkPin(certs, pin); }});
  EXPECT_TRUE(c);
  return std::move(*c);
}

// One send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the test program.
bool writeAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Moves the client's pending bytes to the socket. They are consumed even when the write fails, so
// after a false result the connection cannot be continued.
bool flush(Client& c, int fd) {
  auto out = c.Output();
  bool ok = writeAll(fd, out);
  c.Consume(out.size());
  return ok;
}

using mangler = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

// Feeds the client what one read of fd gives; mangle, when set, sees the
// server's bytes before the client does.
Result<void> receive(Client& c, int fd, const mangler& mangle) {
  // Smaller than a full TLS record, so a 16 KiB record takes several reads and the client has to
  // hold a partial one between Feed calls.
  uint8_t buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Zero is the peer's end and a negative value an error, which includes the ten second receive
  // timeout the tests set. All of them come back as this one message.
  if (n <= 0) return errs::New("the server closed the connection");
  std::span<const uint8_t> got(buf, static_cast<size_t>(n));
  // Declared outside the branch because got views it until Feed has taken the bytes.
  std::vector<uint8_t> changed;
  if (mangle) {
    changed = mangle(got);
    got = changed;
  }
  return c.Feed(got);
}

// Runs the client's side of the handshake over fd; a failure's alert goes
// out too.
Result<void> handshake(Client& c, int fd, const mangler& mangle = nullptr) {
  for (;;) {
    // Flushing before any read sends the greeting first. Flushing before the completion check puts
    // the client's Finished on the wire before this returns; without it the server would wait
    // forever in its accept.
    if (!flush(c, fd)) return errs::New("write failed");
    if (c.HandshakeComplete()) return {};
    if (auto r = receive(c, fd, mangle); !r) {
      // The result is ignored because the handshake has already failed. The flush matters to tests
      // that check which alert the server read.
      flush(c, fd);
      return r;
    }
  }
}

// The last alert an OpenSSL server read, as its info callback saw it.
std::atomic<int> alertRead{-1};

// Clears the value left by an earlier connection, then records alerts through a callback without
// captures, which is why the result lives in a global. Must run before the server is made from
// ctx.
void noteAlerts(SSL_CTX* ctx) {
  alertRead = -1;
  SSL_CTX_set_info_callback(ctx, [](const SSL*, int where, int ret) {
    // OpenSSL packs the alert's level in the high byte and its description in the low one: a fatal
    // decrypt_error arrives as 0x0233, and the mask leaves 0x33, which is 51.
    if (where & SSL_CB_READ_ALERT) alertRead = ret & 0xff;
  });
}

// Reads n bytes of application data, feeding the client as needed.
Result<std::vector<uint8_t>> readApp(Client& c, int fd, size_t n, const mangler& mangle = nullptr) {
  std::vector<uint8_t> out(n);
  size_t have = 0;
  while (have < n) {
    // Reads before touching the socket, since an earlier Feed may have left plaintext in the
    // client. Asking for just the missing bytes leaves anything beyond n for a later call.
    auto r = c.Read(std::span<uint8_t>(out).subspan(have));
    if (!r) return r.error();
    have += *r;
    if (have == n) break;
    // Zero means that no plaintext is ready, not that the stream has ended. It also follows
    // records that carry no application data, such as session tickets, so PeerClosed decides
    // between stopping and feeding more.
    if (*r == 0) {
      if (c.PeerClosed()) return errs::New("closed early");
      if (auto f = receive(c, fd, mangle); !f) return f.error();
    }
  }
  return out;
}

// One OpenSSL server connection on its own thread over a socket pair.
class server {
 public:
  // Starts the server at once, so ctx must be fully configured by now. Both ends get a ten second
  // receive timeout, which turns a stuck exchange into a failed test instead of a hang.
  server(SSL_CTX* ctx, std::function<void(SSL*)> serve) {
    // OpenSSL writes to a peer that may have gone already.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    clientFd = fds[0];
    serverFd_ = fds[1];
    timeval tv{10, 0};
    for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, serverFd_);
    thread_ = std::thread([this, ssl, serve = std::move(serve)] {
      // In TLS 1.3 the accept returns success after the client's Finished has been checked, so
      // accepted stays false when the client gives up on the server's certificate.
      if (SSL_accept(ssl) == 1) {
        accepted = true;
        serve(ssl);
      }
      ERR_clear_error();
      // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL does not close it.
      // The shutdown after it gives the client an end of stream, and the destructor closes the
      // descriptor.
      SSL_free(ssl);
      ::shutdown(serverFd_, SHUT_RDWR);
    });
  }
  // Shutting the client's end down first wakes a server thread blocked in a read. The descriptors
  // are closed after the join, so the thread cannot touch a number that has been closed or reused.
  ~server() {
    ::shutdown(clientFd, SHUT_RDWR);
    join();
    ::close(clientFd);
    ::close(serverFd_);
  }
  void join() {
    // Tests may join early to read what the thread recorded, and the destructor joins again, hence
    // the check.
    if (thread_.joinable()) thread_.join();
  }

  int clientFd = -1;
  std::atomic<bool> accepted{false};

 private:
  int serverFd_ = -1;
  std::thread thread_;
};

// Echoes what it reads, noting the size of every read (one record each),
// until the client's close_notify; then closes in turn.
struct echo {
  std::mutex mu;
  std::vector<int> reads;
  bool sawCloseNotify = false;

  void operator()(SSL* ssl) {
    // Larger than the 16384 plaintext bytes a TLS record can hold, so one SSL_read returns a
    // record whole and the noted sizes show how the client cut its records.
    std::vector<uint8_t> buf(20000);
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        std::lock_guard lock(mu);
        // SSL_ERROR_ZERO_RETURN is reported for a close_notify. A bare end of the transport, a
        // timeout or a fatal alert gives another code and leaves the flag false.
        sawCloseNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      {
        std::lock_guard lock(mu);
        reads.push_back(n);
      }
      if (SSL_write(ssl, buf.data(), n) != n) break;
    }
    SSL_shutdown(ssl);
  }
};

struct cipherCase {
  const char* name;
  uint16_t id;
};

class Ciphers : public testing::TestWithParam<cipherCase> {};

TEST_P(Ciphers, HandshakeAndFullRecordsBothWays) {
  node n = makeNode();
  // Leaves the server a single suite, so a completed handshake proves that the client can run that
  // one.
  ASSERT_EQ(SSL_CTX_set_ciphersuites(n.tls.get(), GetParam().name), 1);
  echo e;
  // Passed by reference so the test sees the echo's notes. The echo and the node are declared
  // before the server, so they outlive its thread.
  server s(n.tls.get(), std::ref(e));
  auto c = newClient(n.pin);
  auto hs = handshake(*c, s.clientFd);
  ASSERT_TRUE(hs) << hs.error().Message();
  EXPECT_EQ(c->CipherSuite(), GetParam().id);
  EXPECT_EQ(c->ALPN(), "http/1.1");

  // Session records are sealed in the caller's buffer, with the TLS header
  // apart, and each leaves as exactly one TLS record.
  std::vector<uint8_t> sent;
  // The 64 spare bytes make the buffer longer than any sealed record here, so the sealed length
  // has to come from len and not from the size of the buffer.
  std::vector<uint8_t> body(sessionRecord + tls13::SealOverhead + 64);
  for (int i = 0; i < 4; ++i) {
    size_t len = i == 3 ? 100 : sessionRecord;
    // The pattern shifts by 31 with each record, so a swapped or repeated record shows in the
    // comparison. In all, 3 * 16384 + 100 = 49252 bytes are sent.
    for (size_t j = 0; j < len; ++j) body[j] = static_cast<uint8_t>(i * 31 + j);
    sent.insert(sent.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
    std::array<uint8_t, tls13::RecordHeaderLen> header;
    auto sealed = c->SealInPlace(header, body, len);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(*sealed, len + tls13::SealOverhead);
    // TLS 1.3 labels encrypted records as application data, type 23, on the outside. The two
    // length bytes that follow the version are big-endian and count the sealed body without the
    // header.
    EXPECT_EQ(header[0], 23);
    EXPECT_EQ(static_cast<size_t>(header[3] << 8 | header[4]), *sealed);
    // Bytes waiting here would have to leave before the record. The test writes header and body
    // straight to the socket, so Output must be empty for the order to hold.
    ASSERT_TRUE(c->Output().empty());
    ASSERT_TRUE(writeAll(s.clientFd, header));
    ASSERT_TRUE(writeAll(s.clientFd, {body.data(), *sealed}));
  }
  auto back = readApp(*c, s.clientFd, sent.size());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, sent);

  ASSERT_TRUE(c->CloseNotify());
  ASSERT_TRUE(flush(*c, s.clientFd));
  // Once close_notify has been produced the client must refuse further data.
  EXPECT_FALSE(c->Write(std::vector<uint8_t>{1}));
  uint8_t buf[256];
  // Reads on until the server's own close_notify. The echo sets its flag before it answers, so
  // when this loop ends the flag is settled without joining the thread.
  while (!c->PeerClosed()) {
    ssize_t k = ::read(s.clientFd, buf, sizeof buf);
    ASSERT_GT(k, 0);
    ASSERT_TRUE(c->Feed({buf, static_cast<size_t>(k)}));
    ASSERT_EQ(*c->Read(buf), 0u);
  }
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.reads, (std::vector<int>{16384, 16384, 16384, 100}));
  EXPECT_TRUE(e.sawCloseNotify);
}

// Test names may hold only letters, digits and underscores. Eleven characters from the fourth on
// give AES_128_GCM for the first suite and CHACHA20_PO for the last.
INSTANTIATE_TEST_SUITE_P(Suites, Ciphers,
                         testing::Values(cipherCase{"TLS_AES_128_GCM_SHA256", 0x1301},
                                         cipherCase{"TLS_AES_256_GCM_SHA384", 0x1302},
                                         cipherCase{"TLS_CHACHA20_POLY1305_SHA256", 0x1303}),
                         [](const auto& info) { return std::string(info.param.name).substr(4, 11); });

TEST(TLSClient, HonoursKeyUpdate) {
  node n = makeNode();
  std::string got;
  server s(n.tls.get(), [&](SSL* ssl) {
    // Queues a KeyUpdate that leaves ahead of the ping and asks for one in return, so the client
    // changes its receiving keys while it reads the ping and owes an update of its own.
    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    SSL_write(ssl, "ping", 4);
    char buf[16];
    int k = SSL_read(ssl, buf, sizeof buf);
    if (k > 0) got.assign(buf, static_cast<size_t>(k));
    SSL_write(ssl, "done", 4);
  });
  auto c = newClient(n.pin);
  ASSERT_TRUE(handshake(*c, s.clientFd));
  auto ping = readApp(*c, s.clientFd, 4);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(std::string(ping->begin(), ping->end()), "ping");

  std::array<uint8_t, tls13::RecordHeaderLen> header;
  std::vector<uint8_t> body = {'p', 'o', 'n', 'g'};
  body.resize(4 + tls13::SealOverhead);
  auto sealed = c->SealInPlace(header, body, 4);
  ASSERT_TRUE(sealed);
  // The answering KeyUpdate waits in Output and must precede the record.
  ASSERT_FALSE(c->Output().empty());
  // The pong is sealed under the new sending key, which the server takes up on reading the
  // KeyUpdate. Were the record to arrive first, the server would try the old key and fail.
  ASSERT_TRUE(flush(*c, s.clientFd));
  ASSERT_TRUE(writeAll(s.clientFd, header));
  ASSERT_TRUE(writeAll(s.clientFd, {body.data(), *sealed}));
  auto done = readApp(*c, s.clientFd, 4);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(std::string(done->begin(), done->end()), "done");
  // The server fills got before it sends done, so having read done is enough to look at it without
  // a join.
  EXPECT_EQ(got, "pong");
}

// After the handshake a reader task and a writer task drive the two
// directions at once, while the server keeps asking for new keys.
TEST(TLSClient, ReaderAndWriterRunApart) {
  node n = makeNode();
  constexpr int records = 48;
  server s(n.tls.get(), [](SSL* ssl) {
    std::vector<uint8_t> buf(sessionRecord);
    for (int i = 0;; ++i) {
      // Asks for new keys in rounds 4, 9, 14 and so on, so keys change several times while both
      // directions are busy.
      if (i % 5 == 4) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      int k = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (k <= 0 || SSL_write(ssl, buf.data(), k) != k) break;
    }
  });
  auto c = newClient(n.pin);
  ASSERT_TRUE(handshake(*c, s.clientFd));

  std::atomic<bool> writeFailed{false};
  // This thread does all the sending, including any KeyUpdate the reading side has caused, so
  // nothing can slip between a record's header and its body.
  std::thread writer([&] {
    std::vector<uint8_t> body(sessionRecord + tls13::SealOverhead);
    std::array<uint8_t, tls13::RecordHeaderLen> header;
    for (int i = 0; i < records; ++i) {
      std::fill(body.begin(), body.begin() + sessionRecord, static_cast<uint8_t>(i));
      auto sealed = c->SealInPlace(header, body, sessionRecord);
      // The order matters: sealing first, then whatever waits in Output, then the record. A
      // KeyUpdate queued before the sealing thus reaches the server ahead of the record that uses
      // the new key.
      if (!sealed || !flush(*c, s.clientFd) || !writeAll(s.clientFd, header) ||
          !writeAll(s.clientFd, {body.data(), *sealed})) {
        writeFailed = true;
        return;
      }
    }
  });
  // Reading has to go on while the writer runs. The server echoes each read before taking the
  // next, so with nobody reading the socket buffers would fill and both sides would stall.
  auto back = readApp(*c, s.clientFd, records * sessionRecord);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  writer.join();
  ASSERT_FALSE(writeFailed);
  ASSERT_TRUE(back) << back.error().Message();
  for (int i = 0; i < records; ++i) {
    // Each record is filled with its index, so its first and last bytes show that it came back
    // whole and in its place.
    ASSERT_EQ((*back)[static_cast<size_t>(i) * sessionRecord], static_cast<uint8_t>(i));
    ASSERT_EQ((*back)[static_cast<size_t>(i + 1) * sessionRecord - 1], static_cast<uint8_t>(i));
  }
}

TEST(TLSClient, PinMismatchIsBothTLSAndPinFailure) {
  node n = makeNode();
  node other = makeNode();
  noteAlerts(n.tls.get());
  server s(n.tls.get(), [](SSL*) {});
  auto c = newClient(other.pin);
  auto hs = handshake(*c, s.clientFd);
  ASSERT_FALSE(hs);
  EXPECT_TRUE(errs::Is(hs.error(), ErrPin)) << hs.error().Message();
  // How the dialer reports it.
  Error dialErr = errs::Errorf("%w: %w", ErrTLS, hs.error());
  // Both causes are wrapped with %w, so a caller can match the general TLS failure or the specific
  // pin failure on the same error.
  EXPECT_TRUE(errs::Is(dialErr, ErrTLS));
  EXPECT_TRUE(errs::Is(dialErr, ErrPin));
  // The alert is read on the server's thread, so the join comes before looking at accepted and
  // alertRead.
  s.join();
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(alertRead, tls13::alert::CertificateUnknown);
}

// The node's own configuration picks X25519 for our greeting, whatever the
// library would prefer by default.
TEST(TLSClient, NodePicksX25519) {
  node n = makeNode();
  std::atomic<int> group{0};
  server s(n.tls.get(), [&](SSL* ssl) { group = SSL_get_negotiated_group(ssl); });
  auto c = newClient(n.pin);
  ASSERT_TRUE(handshake(*c, s.clientFd));
  // The client finishes as soon as its own Finished is sent, possibly before the server's callback
  // has run. The join makes sure that group has been set.
  s.join();
  EXPECT_EQ(group, NID_X25519);
}

TEST(TLSClient, RefusesTLS12) {
  node n = makeNode();
  // With the server capped below TLS 1.3, the client has to stop with ErrUnsupported instead of
  // settling for the older protocol.
  SSL_CTX_set_max_proto_version(n.tls.get(), TLS1_2_VERSION);
  server s(n.tls.get(), [](SSL*) {});
  auto c = newClient(n.pin);
  auto hs = handshake(*c, s.clientFd);
  ASSERT_FALSE(hs);
  EXPECT_TRUE(errs::Is(hs.error(), tls13::ErrUnsupported)) << hs.error().Message();
}

// What the greeting offers, the client finishes: a retry for either NIST
// group, an optional request for a client certificate, both at once.
TEST(TLSClient, FinishesWhatTheGreetingOffers) {
  struct {
    const char* name;
    const char* groups;
    bool requestCertificate;
  } cases[] = {
      {"hello retry for P-256", "P-256", false},
      {"hello retry for P-384", "P-384:P-256", false},
      {"optional client certificate", nullptr, true},
      {"retry and certificate request", "P-256", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node n = makeNode();
    // None of these lists has X25519. A server that finds no usable key share for the groups it
    // allows asks for another with a HelloRetryRequest. A null entry keeps the node's own groups.
    if (tc.groups) {
      ASSERT_EQ(SSL_CTX_set1_groups_list(n.tls.get(), tc.groups), 1);
    }
    // SSL_VERIFY_PEER alone requests a certificate without demanding one, so the client may answer
    // with an empty list. The callback would accept whatever came.
    if (tc.requestCertificate) SSL_CTX_set_verify(n.tls.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    echo e;
    server s(n.tls.get(), std::ref(e));
    auto c = newClient(n.pin);
    auto hs = handshake(*c, s.clientFd);
    ASSERT_TRUE(hs) << hs.error().Message();
    // Retries and certificate requests change the transcript from which the traffic keys are
    // derived. An echo of 64 bytes shows that both sides arrived at the same keys in both
    // directions.
    ASSERT_TRUE(c->Write(std::vector<uint8_t>(64, 7)));
    ASSERT_TRUE(flush(*c, s.clientFd));
    auto back = readApp(*c, s.clientFd, 64);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, std::vector<uint8_t>(64, 7));
    ASSERT_TRUE(c->CloseNotify());
    ASSERT_TRUE(flush(*c, s.clientFd));
    s.join();
    std::lock_guard lock(e.mu);
    EXPECT_TRUE(e.sawCloseNotify);
  }
}

// Stands between client and server knowing the server's handshake traffic
// secret (from the server's key log), so it can rewrite the encrypted
// handshake messages as a server holding other keys would send them.
class rewriter {
 public:
  using edit = std::function<void(uint8_t type, std::vector<uint8_t>& message)>;

  explicit rewriter(edit e) : edit_(std::move(e)) {}

  // A key log line is a label, the client random and the secret in hex, parted by spaces, so the
  // secret follows the last space. The callback carries no context, which is why the secret is
  // static and the connections run one at a time.
  static void KeyLog(const SSL*, const char* line) {
    std::string_view l(line);
    constexpr std::string_view label = "SERVER_HANDSHAKE_TRAFFIC_SECRET ";
    if (l.rfind(label, 0) != 0) return;
    std::lock_guard lock(mu);
    secret = std::string(l.substr(l.rfind(' ') + 1));
  }

  // Collects bytes until a whole TLS record is there and returns what the client may see so far,
  // which is nothing while a record is incomplete. State carries over between calls, so one object
  // serves one connection.
  std::vector<uint8_t> operator()(std::span<const uint8_t> in) {
    raw_.insert(raw_.end(), in.begin(), in.end());
    std::vector<uint8_t> out;
    while (raw_.size() >= 5) {
      size_t len = static_cast<size_t>(raw_[3]) << 8 | raw_[4];
      if (raw_.size() < 5 + len) break;
      std::vector<uint8_t> rec(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(5 + len));
      raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(5 + len));
      // The unencrypted handshake record is a ServerHello, whose session id length sits at 5 + 4 +
      // 2 + 32 = 43. The suite follows the id: with a 32-byte id it is at offsets 76 and 77.
      if (rec[0] == 22) suite_ = static_cast<uint16_t>(rec[5 + 4 + 2 + 32 + 1 + rec[5 + 4 + 2 + 32]] << 8 |
                                                      rec[5 + 4 + 2 + 32 + 2 + rec[5 + 4 + 2 + 32]]);
      // Plaintext records pass unchanged, and so does everything after Finished, since those
      // records are under application keys that this class does not hold.
      if (rec[0] != 23 || done_) {
        out.insert(out.end(), rec.begin(), rec.end());
        continue;
      }
      // Left until the first encrypted record, because by then the ServerHello has given the suite
      // and OpenSSL has logged the secret it encrypts with.
      if (!opener_.Ready()) keys();
      uint8_t type = 0;
      std::span<uint8_t> body(rec.data() + 5, len);
      auto n = opener_.Open(std::span<const uint8_t, 5>(rec.data(), 5), body, type);
      EXPECT_TRUE(n);
      // Handshake messages need not line up with records: one record may hold several and one
      // message may span two. They are gathered here and cut by the 24-bit length in their own
      // headers.
      hs_.insert(hs_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*n));
      while (hs_.size() >= 4) {
        size_t mlen = static_cast<size_t>(hs_[1]) << 16 | hs_[2] << 8 | hs_[3];
        if (hs_.size() < 4 + mlen) break;
        std::vector<uint8_t> msg(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + mlen));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + mlen));
        // The edit may change the message's length, so the record is sized afterwards. Every
        // message leaves in a record of its own, numbered by the sealer, so the client's count
        // stays right whatever the server's record layout was.
        edit_(msg[0], msg);
        done_ = done_ || msg[0] == tls13::MsgFinished;
        std::vector<uint8_t> sealed(5 + msg.size() + tls13::SealOverhead);
        std::copy(msg.begin(), msg.end(), sealed.begin() + 5);
        auto r = sealer_.Seal(22, std::span<uint8_t, 5>(sealed.data(), 5), std::span<uint8_t>(sealed).subspan(5),
                              msg.size());
        EXPECT_TRUE(r);
        out.insert(out.end(), sealed.begin(), sealed.end());
      }
    }
    return out;
  }

  static inline std::mutex mu;
  static inline std::string secret;

 private:
  void keys() {
    std::string hex;
    {
      std::lock_guard lock(mu);
      hex = secret;
    }
    std::vector<uint8_t> s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const tls13::Suite* suite = tls13::FindSuite(suite_);
    ASSERT_NE(suite, nullptr);
    // Both ciphers start from the server's secret: one opens what the server sealed, the other
    // seals in the server's name towards the client.
    ASSERT_TRUE(opener_.Init(*suite, s, false));
    ASSERT_TRUE(sealer_.Init(*suite, s, true));
  }

  edit edit_;
  std::vector<uint8_t> raw_, hs_;
  uint16_t suite_ = 0;
  bool done_ = false;
  tls13::RecordCipher opener_, sealer_;
};

TEST(TLSClient, DemandsProofOfTheKeyAndAGoodFinished) {
  node impostor = makeNode();
  std::vector<uint8_t> impostorDer = derOf(impostor.cert.CertificatePEM);
  struct {
    const char* name;
    rewriter::edit edit;
    Error want;
    bool pinImpostor;
  } cases[] = {
      {"signature altered",
       [](uint8_t t, std::vector<uint8_t>& m) {
         // One flipped bit in the last byte spoils the signature and leaves the message's
         // structure intact, so parsing succeeds and verification has to catch it.
         if (t == tls13::MsgCertificateVerify) m.back() ^= 1;
       },
       tls13::ErrSignature, false},
      // The pinned certificate presented by a server that lacks its key.
      {"certificate of another key",
       [&](uint8_t t, std::vector<uint8_t>& m) {
         if (t != tls13::MsgCertificate) return;
         // Rebuilds the whole message: type, 3-byte length, empty request context, 3-byte list
         // length, then one entry of a 3-byte length, the DER and empty extensions. The inner
         // length is closed before the outer. The pin then matches, so the failure must come from
         // the signature, which the node's other key made.
         m.clear();
         tls13::PutU8(m, tls13::MsgCertificate);
         tls13::LengthPrefix body(m, 3);
         tls13::PutU8(m, 0);
         tls13::LengthPrefix list(m, 3);
         tls13::PutU24(m, static_cast<uint32_t>(impostorDer.size()));
         tls13::PutBytes(m, impostorDer);
         tls13::PutU16(m, 0);
         list.Close();
         body.Close();
       },
       tls13::ErrSignature, true},
      {"finished altered",
       [](uint8_t t, std::vector<uint8_t>& m) {
         if (t == tls13::MsgFinished) m.back() ^= 1;
       },
       tls13::ErrFinished, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node n = makeNode();
    SSL_CTX_set_keylog_callback(n.tls.get(), rewriter::KeyLog);
    noteAlerts(n.tls.get());
    server s(n.tls.get(), [](SSL*) {});
    auto c = newClient(tc.pinImpostor ? impostor.pin : n.pin);
    rewriter rw(tc.edit);
    // Passed by reference because the rewriter's buffers and record counters must carry on from
    // one read to the next.
    auto hs = handshake(*c, s.clientFd, std::ref(rw));
    ASSERT_FALSE(hs);
    EXPECT_TRUE(errs::Is(hs.error(), tc.want)) << hs.error().Message();
    // The server opens the alert with the client's handshake keys.
    s.join();
    EXPECT_EQ(alertRead, tls13::alert::DecryptError);
  }
}

TEST(TLSClient, TamperedRecordFails) {
  node n = makeNode();
  noteAlerts(n.tls.get());
  echo e;
  server s(n.tls.get(), std::ref(e));
  auto c = newClient(n.pin);
  ASSERT_TRUE(handshake(*c, s.clientFd));
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(64, 7)));
  ASSERT_TRUE(flush(*c, s.clientFd));
  // The session tickets and the echo arrive protected; a flipped bit in the
  // last byte read (a tag) must surface as a failed record.
  auto flipLast = [](std::span<const uint8_t> in) {
    std::vector<uint8_t> v(in.begin(), in.end());
    v.back() ^= 0x80;
    return v;
  };
  auto r = readApp(*c, s.clientFd, 64, flipLast);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), tls13::ErrDecrypt)) << r.error().Message();
  uint8_t more[8];
  // The failure sticks: a second Read gives the same error instead of waiting for more data or
  // skipping the bad record.
  EXPECT_TRUE(errs::Is(c->Read(more).error(), tls13::ErrDecrypt));
  // Closing sends the alert the failed record owes, not close_notify.
  ASSERT_TRUE(c->CloseNotify());
  ASSERT_TRUE(flush(*c, s.clientFd));
  s.join();
  EXPECT_EQ(alertRead, tls13::alert::BadRecordMAC);
  std::lock_guard lock(e.mu);
  EXPECT_FALSE(e.sawCloseNotify);
}

// One OpenSSL server connection on its own thread behind a TCP listener on
// loopback, for clients that dial.
class tcpServer {
 public:
  tcpServer(SSL_CTX* ctx, std::function<void(SSL*, int fd)> serve) {
    // A client that leaves early would otherwise raise SIGPIPE when OpenSSL writes, since its
    // socket writes do not suppress the signal.
    signal(SIGPIPE, SIG_IGN);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    // Binding to port 0 lets the kernel choose a free port, which is read back here. The listener
    // is open before the constructor returns, so a client can dial before the thread has reached
    // accept.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this, ctx, serve = std::move(serve)] {
      int fd = accept(listener_, nullptr, nullptr);
      // Taken when the destructor shuts the listener down before anyone has dialled, so its join
      // can finish.
      if (fd < 0) return;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl, fd);
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~tcpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    join();
    ::close(listener_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;

 private:
  int listener_ = -1;
  std::thread thread_;
};

// The parameters are taken by value because a coroutine outlives the call that starts it, and
// references to temporaries would dangle across its suspensions.
netconn::asio::awaitable<Result<std::shared_ptr<netconn::TLSClientConn>>> dialTLS(int port, std::array<uint8_t, 32> pin) {
  auto raw = co_await netconn::DialTCP(Context(), gofmt::Sprintf("127.0.0.1:%d", port));
  if (!raw) co_return raw.error();
  tls13::Config cfg;
  cfg.ServerName = "node.example";
  cfg.CheckCertificates = [pin](auto certs) { return checkPin(certs, pin); };
  co_return co_await netconn::TLSClientConn::Handshake(Context(), *raw, std::move(cfg));
}

// Ends only through an error, since the end of the stream is reported as one too. The bytes go to
// got, which lets the caller check what arrived before the end; it must live until the coroutine
// finishes.
netconn::asio::awaitable<Result<std::string>> readToEnd(std::shared_ptr<netconn::TLSClientConn> c, std::string* got) {
  uint8_t buf[256];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return n.error();
    got->append(reinterpret_cast<char*>(buf), *n);
  }
}

// The transport's end reads as the end of the stream only behind the
// server's close_notify; the client's Close sends its own.
TEST(TLSClientConn, EndsAsTheBrowser) {
  struct {
    const char* name;
    bool closeNotify;
    Error want;
  } cases[] = {
      {"with close_notify", true, netconn::ErrEOF},
      {"without close_notify", false, tls13::ErrTruncated},
  };
  rt::Loops loops(1);
  auto ex = loops.At(0).get_executor();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node n = makeNode();
    tcpServer s(n.tls.get(), [&](SSL* ssl, int fd) {
      SSL_write(ssl, "bye", 3);
      // The one difference between the cases. Both then end the TCP stream, so without
      // close_notify the client sees data that stops with no proof that it is complete.
      if (tc.closeNotify) SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
      char b[8];
      // Holds the connection until the client closes or the timeout passes, so the client meets
      // the orderly end of the stream and not a full close.
      SSL_read(ssl, b, sizeof b);
    });
    auto c = rt::testing::RunOn(ex, dialTLS(s.port, n.pin));
    ASSERT_TRUE(c) << c.error().Message();
    std::string got;
    auto r = rt::testing::RunOn(ex, readToEnd(*c, &got));
    EXPECT_EQ(got, "bye");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.want) << r.error().Message();
    (*c)->Close();
  }

  node n = makeNode();
  echo e;
  tcpServer s(n.tls.get(), [&](SSL* ssl, int) { e(ssl); });
  auto c = rt::testing::RunOn(ex, dialTLS(s.port, n.pin));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Close());
  // The echo notes the close_notify on the server's thread, so its flag is read after the join.
  s.join();
  std::lock_guard lock(e.mu);
  EXPECT_TRUE(e.sawCloseNotify);
  loops.Stop();
}

// How the node's side puts one stretch of the session's byte stream on the
// wire: one SSL_write (so one TLS record up to 16 KiB), its bytes handed to
// TCP in pieces with a pause between them so the client's reads end inside
// the TLS record.
struct stretch {
  size_t bytes;
  int pieces;
};

asio::awaitable<Error> readRecords(ConnPtr c, std::vector<StreamRecord>* got, std::vector<std::vector<uint8_t>>* plain) {
  std::vector<uint8_t> buf(record::MaxRecord);
  for (;;) {
    auto r = co_await c->ReadRecord(buf);
    if (!r) co_return r.error();
    got->push_back(*r);
    // The same buffer serves every read, so the plaintext is copied out before the next record can
    // overwrite it.
    plain->emplace_back(r->Plaintext.begin(), r->Plaintext.end());
  }
}

// Session records come out whole and in order however the node's TLS
// records and TCP segments cut them: several in one TLS record, one across
// two, a TLS record across reads. A record that does not authenticate fails
// where it lies whole in one TLS record too.
TEST(TLSClientConn, CarrierRecordsInAnyShapeOfTLSRecords) {
  std::array<uint8_t, 32> k;
  k.fill(0x44);
  const secret::Key down = secret::KeyFromArray(k);
  k.fill(0x55);
  const secret::Key up = secret::KeyFromArray(k);

  // Framed plaintext sizes: a full record, two small ones, another full one,
  // a middling one, and a full one that arrives tampered.
  const size_t plains[] = {maxTLSRecord, 100, 40, maxTLSRecord, 3000, maxTLSRecord};
  // Seals with the down key as the node would. The connection below is given up for sending and
  // down for receiving, and the two differ, so mixing up the directions would fail authentication.
  auto sealer = record::NewSealer(record::AES256GCM, down);
  ASSERT_TRUE(sealer);
  std::vector<uint8_t> wire;
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < std::size(plains); i++) {
    std::vector<uint8_t> rec(record::HeaderLen + plains[i]);
    for (size_t j = record::HeaderLen; j < rec.size(); j++) rec[j] = static_cast<uint8_t>(i * 41 + j);
    want.emplace_back(rec.begin() + record::HeaderLen, rec.end());
    auto sealed = sealer->Seal(rec);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    wire.insert(wire.end(), sealed->begin(), sealed->end());
  }
  // 2 header bytes, 16366 of plaintext and a 16-byte tag make 16384, the most one TLS record can
  // carry.
  const size_t full = record::HeaderLen + maxTLSRecord + record::TagLen;
  ASSERT_EQ(full, sessionRecord);
  // Lands inside the last record, which is 16384 bytes long, so the five before it stay intact and
  // must still be delivered.
  wire[wire.size() - 100] ^= 1;
  // The stretches must add up to the wire's length, as they are cut from it in turn: 16384 + 176 +
  // 10000 + 6384 + 3018 + 16384 = 52346 bytes, the same as the six sealed records.
  const stretch plan[] = {
      {full, 1},                     // exactly one TLS record
      {2 + 100 + 16 + 2 + 40 + 16, 1},  // two records in one TLS record
      {10000, 1},                    // a record across two TLS records
      {full - 10000, 3},
      {2 + 3000 + 16, 4},            // one TLS record across reads
      {full, 2},
  };

  node n = makeNode();
  tcpServer s(n.tls.get(), [&](SSL* ssl, int fd) {
    // From here on the records go through memory, so the pieces of each
    // can be handed to TCP apart.
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL takes ownership of the memory BIO and frees it. Only the writing side is replaced;
    // reads still come from the socket.
    SSL_set0_wbio(ssl, out);
    int one = 1;
    // Without Nagle's delay each piece goes out at once, so the pauses really part them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto drain = [&](int pieces) {
      char* data = nullptr;
      const size_t len = static_cast<size_t>(BIO_get_mem_data(out, &data));
      // Rounds up so that there are no more pieces than asked for: 6406 bytes in 3 pieces go as
      // 2136, 2136 and 2134. With an empty buffer the loop does not run.
      const size_t each = (len + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
      for (size_t at = 0; at < len; at += each) {
        if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writeAll(fd, {reinterpret_cast<const uint8_t*>(data) + at, std::min(each, len - at)});
      }
      (void)BIO_reset(out);
    };
    // Clears anything already waiting in the new BIO, so the first stretch is cut from its own
    // record alone.
    drain(1);
    size_t at = 0;
    for (const stretch& st : plan) {
      SSL_write(ssl, wire.data() + at, static_cast<int>(st.bytes));
      at += st.bytes;
      drain(st.pieces);
    }
    char b[8];
    SSL_read(ssl, b, sizeof b);
  });
  rt::Loops loops(1);
  auto ex = loops.At(0).get_executor();
  auto tls = rt::testing::RunOn(ex, dialTLS(s.port, n.pin));
  ASSERT_TRUE(tls) << tls.error().Message();
  auto c = newConn(*tls, handshake::Keys{record::AES256GCM, up, down}, link::TLS, 0, rt::Duration(0));
  ASSERT_TRUE(c);
  std::vector<StreamRecord> got;
  std::vector<std::vector<uint8_t>> plain;
  Error err = rt::testing::RunOn(ex, readRecords(*c, &got, &plain));
  EXPECT_EQ(err, record::ErrAuth) << err.Message();
  // Everything before the tampered record must have arrived, five in all, numbered from 0 and with
  // the plaintext unchanged.
  ASSERT_EQ(plain.size(), std::size(plains) - 1);
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(got[i].Number, i);
    EXPECT_TRUE(plain[i] == want[i]) << "record " << i;
  }
  (*c)->Close();
  s.join();
  loops.Stop();
}

// The openssl command's own server, when the command is there.
// Its default, a retry for P-256 and an optional certificate request.
class OpenSSLServerProcess : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(OpenSSLServerProcess, Page) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not on PATH";
  node n = makeNode();
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/vrx-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string certPath = std::string(dir) + "/cert.pem", keyPath = std::string(dir) + "/key.pem";
  for (auto [path, text] : {std::pair{certPath, n.cert.CertificatePEM}, std::pair{keyPath, n.cert.KeyPEM}}) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Made before the fork: the child must not allocate.
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certPath, "-key",
                                   keyPath, "-www", "-alpn", "http/1.1", "-naccept", "1"};
  // The case's options are added to a server that accepts a single connection and answers with its
  // status page.
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Output and errors share the pipe, so the port line is found whichever stream carries it.
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp("openssl", argv.data());
    // Reached when execvp fails. _exit skips the exit handlers and the flushing of stdio buffers
    // that the child inherited from the test.
    _exit(127);
  }
  ::close(out[1]);
  // s_server reports its port as "ACCEPT 127.0.0.1:<port>".
  std::string banner;
  int port = 0;
  char ch;
  // Reads a byte at a time and stops right after the port's line. The parent has closed its
  // writing end, so a server that exits early ends the loop with port still 0, and the test is
  // skipped.
  while (port == 0 && ::read(out[0], &ch, 1) == 1) {
    banner += ch;
    if (ch == '\n') {
      // The text searched for is 17 characters long, so the digits start 17 past the match.
      if (auto at = banner.find("ACCEPT 127.0.0.1:"); at != std::string::npos) port = std::atoi(banner.c_str() + at + 17);
      banner.clear();
    }
  }
  // Waiting after the signal reaps the child. The files go before the directory, since rmdir
  // removes only an empty one.
  auto cleanup = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ::close(out[0]);
    unlink(certPath.c_str());
    unlink(keyPath.c_str());
    rmdir(dir);
  };
  if (port == 0) {
    cleanup();
    GTEST_SKIP() << "openssl s_server did not report its port";
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto c = newClient(n.pin, "");
  auto hs = handshake(*c, fd);
  ASSERT_TRUE(hs) << hs.error().Message();
  EXPECT_EQ(c->ALPN(), "http/1.1");
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}));
  ASSERT_TRUE(flush(*c, fd));
  std::string page;
  uint8_t buf[4096];
  while (!c->PeerClosed()) {
    auto r = c->Read(buf);
    ASSERT_TRUE(r) << r.error().Message();
    page.append(reinterpret_cast<char*>(buf), *r);
    // Drains the client's plaintext before going back to the socket. The shared buffer can then
    // take raw bytes, as its contents are already in page.
    if (*r > 0) continue;
    ssize_t k = ::read(fd, buf, sizeof buf);
    // A server that just closes its socket ends the loop without an error, and the checks on the
    // page decide whether enough came.
    if (k <= 0) break;
    ASSERT_TRUE(c->Feed({buf, static_cast<size_t>(k)}));
  }
  ::close(fd);
  cleanup();
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("TLS_"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, OpenSSLServerProcess,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-groups", "P-256"},
                                         std::vector<std::string>{"-verify", "1"}),
                         [](const auto& info) {
                           // Names a case after its first option without the dash, such as groups
                           // or verify, since a dash is not allowed in a test name.
                           return info.param.empty() ? std::string("Defaults") : info.param[0].substr(1);
                         });

}  // namespace tlsclienttest
}  // namespace vrx::carrier
