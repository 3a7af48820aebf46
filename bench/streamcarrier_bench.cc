// One stream of full session records through a TLS stream carrier over
// loopback: the client's Conn on one loop, the node's (OpenSSL server and the
// same Conn) on another. Compare with BM_BareAES256GCM of bench_tlsrecord,
// the cipher alone over the same record size: both ends seal twice (the
// session record, then the TLS record) and open twice.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/handshake/payload.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"
#include "engine/internal/rt/testing.h"
#include "bench/loopcpu.h"

namespace {

using namespace vrx;
using namespace vrx::carrier;
using bench::cpuSeconds;
using bench::loopCPU;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

constexpr size_t recordBuffer = 16448;
constexpr int recordsPerRound = 64;

// BENCH_TCP_CONGESTION names the congestion control both ends' sockets send
// with; unset, they take the host's default. A pacing one (bbr) over
// loopback, a device without a queue, has TCP pace itself: every write of
// four records, one byte range of 64 KiB and a short tail, arms a pacing
// timer, and on a virtual machine the timer alone costs the sender more than
// a record's two seals. bench/run-data-path.sh measures the Conn with the
// kernel's own default, cubic, beside the host's.
std::vector<uint8_t> benchCongestion() {
  const char* v = std::getenv("BENCH_TCP_CONGESTION");
  return v != nullptr ? std::vector<uint8_t>(v, v + std::strlen(v)) : std::vector<uint8_t>();
}

// Set before the connection exists: bbr turns the socket's pacing on once
// the connection is established, and a socket that moves to cubic after that
// goes on pacing, which a host whose default is cubic never does.
void setCongestion(int fd) {
  if (auto cc = benchCongestion(); !cc.empty()) {
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size()));
  }
}

class dialer final : public Dialer {
 public:
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context, std::string, std::string address) override {
    auto addr = netconn::ParseAddr(address);
    if (!addr) co_return addr.error();
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(addr->protocol(), ec);
    if (ec) co_return errs::FromCode(ec);
    setCongestion(sock.native_handle());
    co_await sock.async_connect(*addr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errs::FromCode(ec);
    co_return netconn::ConnPtr(netconn::TCPConn::New(std::move(sock)));
  }
};

// BENCH_AESGCM=library keeps both record layers on the library's AES-GCM
// where the processor runs a faster engine: the Conn beside itself.
const bool libraryCipher = [] {
  const char* v = std::getenv("BENCH_AESGCM");
  const bool library = v != nullptr && std::strcmp(v, "library") == 0;
  if (library) aesgcm::SetEnabled(false);
  return library;
}();

secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

// The node's half: TLS, then the handshake's responder with a Welcome that
// picks AES-256-GCM, then the same Conn as the client's.
asio::awaitable<Result<ConnPtr>> serve(tcp::acceptor* acc, asio::ssl::context* tls, handshake::KeyPair key,
                                       secret::Key access) {
  boost::system::error_code ec;
  tcp::socket sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return errs::FromCode(ec);
  auto nc = co_await netconn::TLSServerConn::Accept(Context(), std::move(sock), *tls);
  if (!nc) co_return nc.error();
  std::array<uint8_t, 2> head;
  if (auto r = co_await netconn::ReadFull(**nc, head); !r) co_return r.error();
  std::vector<uint8_t> msg1(*handshake::messageLength(head));
  if (auto r = co_await netconn::ReadFull(**nc, msg1); !r) co_return r.error();
  const secret::Key secrets[] = {access};
  auto opened = handshake::open(msg1, secrets, key, {});
  if (!opened) co_return opened.error();
  handshake::Welcome w;
  w.Version = handshake::Version;
  w.Cipher = record::AES256GCM;
  w.StreamWindow = handshake::DefaultStreamWindow;
  w.SessionWindow = handshake::DefaultSessionWindow;
  w.Grace = handshake::DefaultGrace;
  w.MaxStreams = handshake::DefaultMaxStreams;
  w.MaxDatagram = handshake::DefaultMaxDatagram;
  std::vector<uint8_t> payload, msg2;
  if (auto r = w.appendTo(payload, std::span<const uint8_t>{}); !r) co_return r.error();
  if (auto r = opened->State.WriteMessage(payload, msg2); !r) co_return r.error();
  if (auto r = co_await (*nc)->Write(*handshake::frameMessage(msg2)); !r) co_return r.error();
  auto split = opened->State.Split();
  auto keys = handshake::deriveKeys(w.Cipher, opened->State.HandshakeHash(), split.first, split.second, false);
  if (!keys) co_return keys.error();
  co_return newConn(*nc, *keys, link::TLS, 0, rt::Duration(0));
}

asio::awaitable<Result<Handshaken>> connect(Target t, handshake::Config cfg) {
  auto d = co_await DialTransport(Context(), std::make_shared<dialer>(), t);
  if (!d) co_return d.error();
  co_return co_await Handshake(Context(), d->Conn, t.Kind, d->Connect, std::move(cfg));
}

// Rounds of recordsPerRound records, perWrite of them to a write as a
// session's writer hands over what it has ready, until stop is set; the
// number of rounds sent goes to *rounds. A failed write closes the reading
// end, whose reader would otherwise wait for the rest.
asio::awaitable<Error> send(ConnPtr c, ConnPtr reader, std::vector<std::vector<uint8_t>>* bufs, int perWrite,
                            const std::atomic<bool>* stop, int64_t* rounds) {
  std::vector<record::Framed> recs;
  for (*rounds = 0; !stop->load(std::memory_order_relaxed); ++*rounds) {
    for (int i = 0; i < recordsPerRound; i += perWrite) {
      recs.clear();
      for (int k = 0; k < perWrite && i + k < recordsPerRound; k++) {
        recs.push_back({(*bufs)[static_cast<size_t>(k)], 2 + maxTLSRecord});
      }
      if (auto r = co_await c->WriteRecords(c->Sent(), recs); !r) {
        reader->Close();
        co_return r.error();
      }
    }
  }
  co_return Error{};
}

// Reads records until its connection closes, counting whole rounds in
// *rounds for the benchmark's thread to wait on; failedRound when it ends.
// A failed read closes the connection, so that the sender's writes fail
// rather than wait for a reader that is gone.
constexpr int64_t failedRound = INT64_MAX;
asio::awaitable<Error> receive(ConnPtr c, std::vector<uint8_t>* buf, std::atomic<int64_t>* rounds) {
  Error err;
  for (int i = 1;; i++) {
    if (auto r = co_await c->ReadRecord(*buf); !r) {
      err = r.error();
      c->Close();
      break;
    }
    if (i == recordsPerRound) {
      i = 0;
      rounds->fetch_add(1, std::memory_order_release);
    }
  }
  rounds->store(failedRound, std::memory_order_release);
  co_return err;
}

// Waits until the receiver has read n rounds; false when it stopped. It
// looks now and then rather than being woken: a wake-up from the receiving
// loop, on a virtual machine, costs that loop more than the TLS record
// layer's own work in a round. A round takes more than half a millisecond.
bool waitRounds(const std::atomic<int64_t>& rounds, int64_t n) {
  while (rounds.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return rounds.load(std::memory_order_acquire) != failedRound;
}

// down: the node sends and the client reads, as in a download.
void runStream(benchmark::State& state, bool down) {
  rt::Loops loops(2);
  // Accepted sockets take the listener's congestion control.
  tcp::acceptor acc(loops.At(1));
  acc.open(tcp::v4());
  setCongestion(acc.native_handle());
  acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen();
  auto cert = *GenerateCertificate("node.example");
  auto tlsConfig = *ServerTLS(cert.CertificatePEM, cert.KeyPEM);
  // The same cipher in both layers, as on a machine with AES hardware.
  SSL_CTX_set_ciphersuites(tlsConfig.get(), "TLS_AES_256_GCM_SHA384");
  asio::ssl::context tls = netconn::AdoptContext(tlsConfig.get());
  auto node = *handshake::KeyPairFrom(keyOf(0x22));
  handshake::Config cfg;
  cfg.Device = *handshake::KeyPairFrom(keyOf(0x11));
  cfg.NodeKey = node.Public;
  cfg.Secret = keyOf(0x33);
  cfg.Timestamp = 1;
  cfg.Ciphers = {record::AES256GCM, record::ChaCha20Poly1305};
  cfg.Transport = handshake::TransportTLS;

  auto served = asio::co_spawn(loops.At(1), serve(&acc, &tls, node, cfg.Secret), asio::use_future);
  Target t{acc.local_endpoint(), link::TLS, "node.example", *Pin(cert.CertificatePEM)};
  auto h = rt::testing::RunOn(loops.At(0).get_executor(), connect(t, cfg));
  auto s = served.get();
  if (!h || !s) {
    state.SkipWithError("handshake failed");
    loops.Stop();
    return;
  }
  ConnPtr client = h->Conn, server = *s;
  ConnPtr from = down ? server : client, to = down ? client : server;
  asio::io_context& sending = loops.At(down ? 1 : 0);
  asio::io_context& receiving = loops.At(down ? 0 : 1);
  const int perWrite = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(perWrite), std::vector<uint8_t>(recordBuffer, 0x5a));
  std::vector<uint8_t> in(recordBuffer);
  // Both ends run on their own from here: the sender writes rounds until
  // told to stop and the receiver reads until its connection closes, so
  // neither waits for this thread between rounds, as a session's reader
  // and writer never do. Each iteration is one round read.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  int64_t sentRounds = 0;
  const double send0 = loopCPU(sending), recv0 = loopCPU(receiving), proc0 = cpuSeconds(RUSAGE_SELF);
  const double sq0 = bench::loopQueued(sending), rq0 = bench::loopQueued(receiving);
  const auto wall0 = std::chrono::steady_clock::now();
  auto got = asio::co_spawn(receiving, receive(to, &in, &received), asio::use_future);
  auto sent = asio::co_spawn(sending, send(from, to, &out, perWrite, &stop, &sentRounds), asio::use_future);
  int64_t want = 0;
  bool ok = true;
  for (auto _ : state) {
    if (!(ok = waitRounds(received, ++want))) break;
  }
  // The rounds under way when the last iteration ended, untimed.
  stop.store(true, std::memory_order_relaxed);
  Error sendErr = sent.get();
  ok = ok && !sendErr && waitRounds(received, sentRounds);
  const double send = loopCPU(sending) - send0, recv = loopCPU(receiving) - recv0;
  const double proc = cpuSeconds(RUSAGE_SELF) - proc0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // The share of the time each loop was ready to run but waited for a
  // core: what of the rate above the machine's other work took.
  state.counters["sender_queued"] = (bench::loopQueued(sending) - sq0) / wall;
  state.counters["receiver_queued"] = (bench::loopQueued(receiving) - rq0) / wall;
  to->Close();
  (void)got.get();
  if (!ok) {
    state.SkipWithError("record exchange failed");
    sentRounds = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * recordsPerRound * maxTLSRecord);
  // On a busy machine the rate above mostly tells how often the two loops
  // got a core. The CPU each loop spent per byte does not: the rate the
  // busier of them could carry on a core of its own is the figure to set
  // beside the cipher's.
  const double all = static_cast<double>(sentRounds) * recordsPerRound * maxTLSRecord;
  state.counters["sender_MB_per_cpu_s"] = all / send / 1e6;
  state.counters["receiver_MB_per_cpu_s"] = all / recv / 1e6;
  state.counters["process_MB_per_cpu_s"] = all / proc / 1e6;
  client->Close();
  server->Close();
  loops.Stop();
}
void BM_TLSStreamCarrier(benchmark::State& state) { runStream(state, false); }
void BM_TLSStreamCarrierDown(benchmark::State& state) { runStream(state, true); }
// The argument: records to a write.
BENCHMARK(BM_TLSStreamCarrier)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_TLSStreamCarrierDown)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
