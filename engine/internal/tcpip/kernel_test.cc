// The stack against the kernel's own TCP: a TUN device moved into a network
// namespace, curl inside it, and a small HTTP server on the stack outside
// it. Every row of the kernel's option matrix, IPv4 and IPv6, downloads and
// uploads byte-exact; an impairing link in between loses, repeats,
// reorders and delays packets in either direction.
//
// Sizes are small for CI; VRX_STACK_BYTES (bytes per transfer) and
// VRX_STACK_IMPAIRED_BYTES run them at full size, VRX_STACK_ZERO_WINDOW_MS
// holds the zero window longer. VRX_STACK_TRACE names a file that gets a
// line per packet, with what the impairing link did to it, and the
// impaired runs then print the kernel's counters.
#include <fcntl.h>
// The C library's interface header before the kernel's: the kernel's then
// leaves out the definitions both have, and the stack's headers bring the
// former in through the event loop's.
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/tcpip/stack.h"

namespace vrx::tcpip {
namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v && *v ? size_t(std::strtoull(v, nullptr, 10)) : def;
}

// The bytes every transfer carries: a pseudo-random block of prime length,
// repeated, so a byte that lands at the wrong offset changes the digest.
constexpr size_t patternLen = 65521;
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(patternLen);
    std::mt19937 r(7);
    for (auto& b : v) b = uint8_t(r());
    return v;
  }();
  return p;
}

std::string hex(const uint8_t* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += x[d[i] >> 4], s += x[d[i] & 15];
  return s;
}

// A running SHA-256 of a stream, in hex at its end.
struct sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  void Init() { EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string Hex() {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return hex(d, n);
  }
};

std::string patternDigest(size_t n) {
  sha256 c;
  c.Init();
  for (size_t off = 0; off < n;) {
    size_t k = std::min(patternLen, n - off);
    c.Update(pattern().data(), k);
    off += k;
  }
  return c.Hex();
}

// A burst of losses ends after this long whatever the packets' count: on
// a real link a burst is a spell of time (a queue overflowing, a radio
// fade), and a packet sent after a pause meets the link as it is then.
// Counted per packet alone, a burst would catch a lone retransmission
// sent hundreds of milliseconds later with the burst's own chance.
constexpr Duration burstSpan = 5ms;

constexpr uint16_t discardPort = 9;
constexpr uint16_t chargenPort = 19;

// What the link does to packets in one direction.
struct Impairment {
  double loss = 0;         // chance a packet is lost
  double burst = 0;        // chance that each following packet is lost too, within burstSpan
  double reorder = 0;      // chance a packet is held back behind later ones
  double duplicate = 0;    // chance a packet arrives twice
  Duration delay{};        // added to every packet
};

// The stack, the TUN device and the servers, run on one thread: HTTP on
// port 80, discard on 9 (the digest of what arrived, once the peer ends)
// and chargen on 19 (the pattern until the peer goes).
class Harness {
 public:
  struct Served {
    Info info;
    size_t bytes = 0;
  };

  Harness(int fd, uint32_t mtu) : fd_(fd) {
    if (const char* t = std::getenv("VRX_STACK_TRACE"); t && *t) trace_ = std::fopen(t, "w");
    start_ = std::chrono::steady_clock::now();
    Config cfg;
    cfg.mtu = mtu;
    stack_ = std::make_unique<Stack>(
        cfg, [this](std::span<const uint8_t> p) { send(p); }, [this](const Tuple& t) { requests_.push_back(t); },
        std::chrono::steady_clock::now());
  }

  void Start() { thread_ = std::thread([this] { run(); }); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Harness() {
    Stop();
    if (trace_) std::fclose(trace_);
  }

  void Impair(Impairment toKernel, Impairment toStack, uint32_t seed) {
    std::lock_guard l(mu_);
    dir_[0] = {toKernel, {}, std::mt19937(seed), false, {}};
    dir_[1] = {toStack, {}, std::mt19937(seed + 1), false, {}};
  }
  Served Last() {
    std::lock_guard l(mu_);
    return last_;
  }
  // The digest of what the discard port received on the connection that
  // ended last, once one has.
  std::string Discarded() {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard l(mu_);
        if (!discarded_.empty()) return std::exchange(discarded_, "");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // What the connection of the request line `request` negotiated, once it
  // has ended: curl may exit before the stack has seen the end.
  std::optional<Info> InfoOf(const std::string& request) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard l(mu_);
        if (auto it = byTarget_.find(request); it != byTarget_.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  Stats stats() {
    std::lock_guard l(mu_);
    return stack_->stats();
  }
  uint64_t Retransmits() {
    std::lock_guard l(mu_);
    return stack_->stats().retransmits;
  }
  uint64_t ZeroWindows() {
    std::lock_guard l(mu_);
    return stack_->stats().zeroWindows;
  }
  uint64_t SackedAcks() {
    std::lock_guard l(mu_);
    return stack_->stats().sackedAcks;
  }

 private:
  struct conn {
    std::shared_ptr<Endpoint> ep;
    std::string head;
    bool headDone = false;
    size_t toSend = 0;     // chargen bytes left
    size_t sent = 0;
    std::string reply;     // a reply to send once the body is in
    size_t bodyLeft = 0;
    size_t bodyGot = 0;
    sha256 sha;
    Time pauseUntil{};
    bool finished = false;
  };
  struct direction {
    Impairment imp;
    std::multimap<Time, std::vector<uint8_t>> held;
    std::mt19937 rng;
    bool inBurst = false;
    Time burstEnd{};
  };

  // One line per packet when VRX_STACK_TRACE names a file: when, what
  // happened to it ("<" arrived at the stack, ">" reached the kernel, "x"
  // lost on the way), and its TCP header.
  void trace(char what, int d, std::span<const uint8_t> p) {
    if (!trace_) return;
    auto seg = ParseSegment(p);
    if (!seg) return;
    const Segment& s = *seg;
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count();
    std::fprintf(trace_, "%lld %c%c seq=%u ack=%u len=%zu fl=%02x win=%u", us, d ? 'K' : 'S', what, s.seq, s.ack,
                 s.payload.size(), s.flags, s.window);
    if (s.opt.ts) std::fprintf(trace_, " ts=%u/%u", s.opt.tsVal, s.opt.tsEcr);
    for (int i = 0; i < s.opt.nsack; i++) std::fprintf(trace_, " sack=%u-%u", s.opt.sack[i].left, s.opt.sack[i].right);
    std::fputc('\n', trace_);
  }

  // Through the impairment of one direction; false when the packet is lost.
  void pass(int d, std::span<const uint8_t> p, Time now) {
    direction& x = dir_[d];
    std::uniform_real_distribution<double> u(0, 1);
    if (x.inBurst) {
      x.inBurst = now < x.burstEnd && u(x.rng) < x.imp.burst;
      if (x.inBurst) return trace('x', d, p);
    }
    if (x.imp.loss > 0 && u(x.rng) < x.imp.loss) {
      x.inBurst = x.imp.burst > 0;
      x.burstEnd = now + burstSpan;
      return trace('x', d, p);
    }
    int copies = (x.imp.duplicate > 0 && u(x.rng) < x.imp.duplicate) ? 2 : 1;
    Duration delay = x.imp.delay;
    if (x.imp.reorder > 0 && u(x.rng) < x.imp.reorder) delay += 3ms;
    for (int i = 0; i < copies; i++) x.held.emplace(now + delay, std::vector<uint8_t>(p.begin(), p.end()));
  }

  void toKernel(std::span<const uint8_t> p) {
    trace('>', 0, p);
    if (::write(fd_, p.data(), p.size()) != ssize_t(p.size())) {
      writeErrors_++;
      if (trace_) std::fprintf(trace_, "write failed: %s\n", std::strerror(errno));
    }
  }
  void toStack(std::span<const uint8_t> p) {
    trace('<', 1, p);
    stack_->Input(p, now_);
  }

  void send(std::span<const uint8_t> p) {
    if (dir_[0].imp.loss || dir_[0].imp.reorder || dir_[0].imp.duplicate || dir_[0].imp.delay.count()) {
      pass(0, p, now_);
      return;
    }
    toKernel(p);
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      Time now = std::chrono::steady_clock::now();
      int timeout = 20;
      {
        std::lock_guard l(mu_);
        Time next = stack_->NextTimer();
        for (auto& d : dir_)
          if (!d.held.empty() && (next == Time{} || d.held.begin()->first < next)) next = d.held.begin()->first;
        for (auto& c : conns_)
          if (c.pauseUntil != Time{} && (next == Time{} || c.pauseUntil < next)) next = c.pauseUntil;
        if (next != Time{}) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
          timeout = int(std::clamp<int64_t>(ms, 0, 20));
        }
      }
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, timeout);
      std::lock_guard l(mu_);
      now_ = std::chrono::steady_clock::now();
      for (int i = 0; i < 256 && (pfd.revents & POLLIN); i++) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        std::span<const uint8_t> p(buf.data(), size_t(n));
        if (dir_[1].imp.loss || dir_[1].imp.reorder || dir_[1].imp.duplicate || dir_[1].imp.delay.count()) {
          pass(1, p, now_);
        } else {
          toStack(p);
        }
      }
      for (int d = 0; d < 2; d++) {
        auto& h = dir_[d].held;
        while (!h.empty() && h.begin()->first <= now_) {
          auto pkt = std::move(h.begin()->second);
          h.erase(h.begin());
          if (d == 0) toKernel(pkt);
          else toStack(pkt);
        }
      }
      stack_->Advance(now_);
      for (auto& t : requests_) {
        auto ep = stack_->Accept(t, now_);
        if (!ep) continue;
        conn& c = conns_.emplace_back();
        c.ep = *ep;
        if (t.localPort == discardPort) {
          c.headDone = true;
          c.bodyLeft = SIZE_MAX;
          c.sha.Init();
        } else if (t.localPort == chargenPort) {
          c.headDone = true;
          c.toSend = SIZE_MAX;
        }
      }
      requests_.clear();
      for (auto& c : conns_) serve(c);
      std::erase_if(conns_, [](const conn& c) { return c.finished; });
    }
  }

  void serve(conn& c) {
    Endpoint& ep = *c.ep;
    if (ep.state() == State::Closed) {
      c.finished = true;
      return;
    }
    if (ep.state() == State::SynReceived) return;
    if (c.pauseUntil != Time{}) {
      if (now_ < c.pauseUntil) return;
      c.pauseUntil = {};

    }
    // Read.
    while (true) {
      auto v = ep.Peek();
      if (v.empty()) break;
      size_t take = v.size();
      if (!c.headDone) {
        size_t n = std::min<size_t>(take, 4096);
        c.head.append(reinterpret_cast<const char*>(v.data()), n);
        ep.Consume(n, now_);
        auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string rest = c.head.substr(end + 4);
        c.head.resize(end);
        c.headDone = true;
        startRequest(c);
        if (!rest.empty()) body(c, {reinterpret_cast<const uint8_t*>(rest.data()), rest.size()});
        if (c.pauseUntil != Time{}) return;
        continue;
      }
      take = std::min(take, c.bodyLeft);
      if (take == 0) break;
      body(c, v.first(take));
      ep.Consume(take, now_);
    }
    // Write.
    if (!c.reply.empty()) {
      size_t n = ep.Write({reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size()}, now_);
      c.reply.erase(0, n);
      if (c.reply.empty() && c.toSend == 0) ep.CloseWrite(now_);
    }
    while (c.reply.empty() && c.toSend > 0) {
      size_t off = c.sent % patternLen;
      size_t k = std::min(c.toSend, patternLen - off);
      size_t n = ep.Write({pattern().data() + off, k}, now_);
      c.sent += n;
      c.toSend -= n;
      if (c.toSend == 0) ep.CloseWrite(now_);
      if (n < k) break;
    }
    if (ep.ReadEnded() && c.toSend == 0 && c.reply.empty() && ep.WriteDrained()) {
      if (ep.tuple().localPort == discardPort) {
        discarded_ = c.sha.Hex();
      }
      last_.info = ep.info();
      byTarget_[c.head.substr(0, c.head.find("\r\n"))] = last_.info;
      ep.Close(now_);
    }
  }

  void startRequest(conn& c) {
    // "GET /bytes/N" sends N bytes; "PUT /upload" answers the body's digest;
    // "?pause=MS" stops reading for that long first.
    auto sp = c.head.find(' ');
    auto sp2 = c.head.find(' ', sp + 1);
    std::string method = c.head.substr(0, sp);
    std::string path = c.head.substr(sp + 1, sp2 - sp - 1);
    if (auto q = path.find("?pause="); q != std::string::npos) {
      c.pauseUntil = now_ + std::chrono::milliseconds(std::stoll(path.substr(q + 7)));
      path.resize(q);
    }
    if (method == "GET" && path.rfind("/bytes/", 0) == 0) {
      c.toSend = std::stoull(path.substr(7));
      last_.bytes = c.toSend;
      c.reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.toSend) + "\r\nConnection: close\r\n\r\n";
      return;
    }
    if (method == "PUT") {
      auto cl = c.head.find("Content-Length: ");
      if (cl == std::string::npos) cl = c.head.find("content-length: ");
      c.bodyLeft = cl == std::string::npos ? 0 : std::stoull(c.head.substr(cl + 16));
      c.sha.Init();
      if (c.bodyLeft == 0) finishUpload(c);
      return;
    }
    c.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  void body(conn& c, std::span<const uint8_t> b) {
    b = b.first(std::min(b.size(), c.bodyLeft));
    c.sha.Update(b.data(), b.size());
    c.bodyLeft -= b.size();
    c.bodyGot += b.size();
    if (c.bodyLeft == 0) finishUpload(c);
  }

  void finishUpload(conn& c) {
    last_.bytes = c.bodyGot;
    std::string h = c.sha.Hex();
    c.reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(h.size()) + "\r\nConnection: close\r\n\r\n" + h;
  }

  int fd_;
  FILE* trace_ = nullptr;
  uint64_t writeErrors_ = 0;
  Time start_{};
  std::unique_ptr<Stack> stack_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Time now_{};
  std::vector<Tuple> requests_;
  std::deque<conn> conns_;
  direction dir_[2];
  Served last_;
  std::map<std::string, Info> byTarget_;  // by request line, as each connection ended
  std::string discarded_;
};

class Kernel : public ::testing::Test {
 protected:
  static constexpr uint32_t mtu = 1500;

  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) GTEST_SKIP() << "no TUN device: " << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "vrxst%d", int(::getpid() % 100000));
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) GTEST_SKIP() << "cannot create a TUN device: " << std::strerror(errno);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    std::string tun = ifr.ifr_name;
    auto ns = netnstest::Namespace::New("stack");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    // The device keeps its descriptor when it moves into the namespace.
    ASSERT_TRUE(netnstest::Sh("ip link set " + tun + " netns " + ns_->Name()));
    for (std::string cmd : {"link set " + tun + " mtu " + std::to_string(mtu) + " up",
                            "addr add 10.77.0.1/24 dev " + tun, "-6 addr add fd77::1/64 dev " + tun + " nodad"}) {
      auto r = ns_->IP(cmd);
      ASSERT_TRUE(r) << r.error().Message();
    }
    h_ = std::make_unique<Harness>(fd_, mtu);
    h_->Start();
  }

  void TearDown() override {
    if (h_) h_->Stop();
    h_.reset();
    ns_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  void Sysctl(int sack, int ts, int ws) {
    auto r = ns_->Run("sysctl -qw net.ipv4.tcp_sack=" + std::to_string(sack) + " net.ipv4.tcp_timestamps=" +
                      std::to_string(ts) + " net.ipv4.tcp_window_scaling=" + std::to_string(ws) +
                      " net.ipv4.tcp_ecn=1");
    ASSERT_TRUE(r) << r.error().Message();
  }

  static std::string Host(bool v6) { return v6 ? "[fd77::2]" : "10.77.0.2"; }

  // curl downloads n bytes; the digest of what it got.
  std::string Download(bool v6, size_t n, const std::string& extra = "", const std::string& query = "") {
    auto r = ns_->Run("curl -sSf --max-time 600 " + extra + " 'http://" + Host(v6) + "/bytes/" + std::to_string(n) +
                      query + "' | sha256sum");
    if (!r) return r.error().Message();
    return r->substr(0, 64);
  }

  // A file of n bytes of the pattern, to send from the namespace.
  static std::string PatternFile(size_t n) {
    std::string file = "/tmp/vrx-stack-upload-" + std::to_string(::getpid());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    for (size_t off = 0; off < n;) {
      size_t k = std::min(patternLen, n - off);
      f.write(reinterpret_cast<const char*>(pattern().data()), std::streamsize(k));
      off += k;
    }
    return file;
  }

  // curl uploads n bytes; the digest the server computed.
  std::string Upload(bool v6, size_t n, const std::string& query = "") {
    std::string file = PatternFile(n);
    auto r = ns_->Run("curl -sSf --max-time 600 -H 'Expect:' -T " + file + " http://" + Host(v6) + "/upload" + query);
    ::unlink(file.c_str());
    if (!r) return r.error().Message();
    return *r;
  }

  uint64_t KernelRetransmits() {
    auto r = ns_->Run("cat /proc/net/snmp");
    if (!r) return 0;
    // The second "Tcp:" line holds the values; RetransSegs is the 13th field.
    std::istringstream in(*r);
    std::string line, names, values;
    while (std::getline(in, line)) {
      if (line.rfind("Tcp:", 0) != 0) continue;
      if (names.empty()) names = line;
      else values = line;
    }
    std::istringstream n(names), v(values);
    std::string a, b;
    while (n >> a && v >> b)
      if (a == "RetransSegs") return std::stoull(b);
    return 0;
  }

  int fd_ = -1;
  std::unique_ptr<netnstest::Namespace> ns_;
  std::unique_ptr<Harness> h_;
};

TEST_F(Kernel, OptionMatrix) {
  size_t n = envSize("VRX_STACK_BYTES", size_t(2) << 20);
  std::string want = patternDigest(n);
  for (int row = 0; row < 8; row++) {
    int sack = row & 1, ts = (row >> 1) & 1, ws = (row >> 2) & 1;
    Sysctl(sack, ts, ws);
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "sack=" << sack << " timestamps=" << ts << " window scaling=" << ws
                                      << (v6 ? " IPv6" : " IPv4"));
      // A tag tells this download's connection from the others.
      std::string tag = "?row=" + std::to_string(row) + (v6 ? "v6" : "v4");
      EXPECT_EQ(Download(v6, n, "", tag), want);
      auto seen = h_->InfoOf("GET /bytes/" + std::to_string(n) + tag + " HTTP/1.1");
      ASSERT_TRUE(seen) << "the download's connection never ended";
      Info got = *seen;
      EXPECT_EQ(got.sack, bool(sack));
      EXPECT_EQ(got.timestamps, bool(ts));
      EXPECT_EQ(got.sendScale >= 0, bool(ws));
      EXPECT_EQ(got.sendMSS, (v6 ? 1440 : 1460) - (ts ? 12 : 0));
      EXPECT_EQ(Upload(v6, n), want);
    }
  }
}

TEST_F(Kernel, KernelSeesWhatWasNegotiated) {
  Sysctl(1, 1, 1);
  // A slow download keeps the connection open while ss looks at it.
  std::thread dl([&] { Download(false, 4 << 20, "--limit-rate 2M"); });
  std::string seen;
  for (int i = 0; i < 40 && seen.find("wscale") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    auto r = ns_->Run("ss -tni dst 10.77.0.2");
    if (r) seen = *r;
  }
  dl.join();
  // The window shift we offered, and timestamps in the segment size
  // (1460 less their 12 bytes). This kernel's ss leaves out the ts and
  // sack flags even between two of its own sockets, so SACK shows in the
  // recovery tests instead.
  EXPECT_NE(seen.find("wscale:7,"), std::string::npos) << seen;
  EXPECT_NE(seen.find(" mss:1448 "), std::string::npos) << seen;
}

TEST_F(Kernel, ImpairedLinks) {
  size_t n = envSize("VRX_STACK_IMPAIRED_BYTES", size_t(1) << 20);
  std::string want = patternDigest(n);
  struct row {
    const char* name;
    Impairment imp;
    bool sack = true;  // the kernel offers SACK
  };
  const row rows[] = {
      {"1% loss", {0.01, 0, 0, 0, 1ms}},
      {"5% loss", {0.05, 0, 0, 0, 1ms}},
      {"burst loss", {0.01, 0.6, 0, 0, 1ms}},
      {"reordering and duplicates", {0, 0, 0.05, 0.02, 1ms}},
      // Without SACK both ends recover from duplicate and partial
      // acknowledgements alone.
      {"1% loss, no SACK", {0.01, 0, 0, 0, 1ms}, false},
      {"burst loss, no SACK", {0.01, 0.6, 0, 0, 1ms}, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Sysctl(r.sack, 1, 1);
    uint64_t kernelBefore = KernelRetransmits();
    uint64_t stackBefore = h_->Retransmits();
    auto start = std::chrono::steady_clock::now();
    h_->Impair(r.imp, r.imp, 42);
    std::string tag = "?row=" + std::to_string(&r - rows);
    EXPECT_EQ(Download(false, n, "", tag), want);
    double down = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Info sent = h_->InfoOf("GET /bytes/" + std::to_string(n) + tag + " HTTP/1.1").value_or(Info{});
    EXPECT_EQ(Upload(false, n), want);
    h_->Impair({}, {}, 0);
    // The kernel's selective acknowledgements reached the stack.
    if (r.imp.loss > 0 && r.sack) EXPECT_GT(h_->SackedAcks(), 0u);
    EXPECT_EQ(sent.sack, r.sack);
    std::printf("%-26s %zu bytes down in %.1f s, up in %.1f s: kernel retransmitted %llu segments, the stack %llu\n",
                r.name, n, down, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - down,
                (unsigned long long)(KernelRetransmits() - kernelBefore),
                (unsigned long long)(h_->Retransmits() - stackBefore));
    std::printf("%-26s the stack sending: %llu timeouts, %llu recoveries (%llu taken back), %llu probes\n", "",
                (unsigned long long)sent.timeouts, (unsigned long long)sent.fastRecoveries,
                (unsigned long long)sent.undone, (unsigned long long)sent.probes);
    if (std::getenv("VRX_STACK_TRACE")) {
      // The kernel's own counters, for reading beside the trace.
      auto c = ns_->Run("nstat -n; nstat -az | awk '$2 > 0'");
      if (c) std::printf("%s", c->c_str());
    }
  }
}

TEST_F(Kernel, DiscardAndChargen) {
  Sysctl(1, 1, 1);
  size_t n = envSize("VRX_STACK_BYTES", size_t(2) << 20);
  std::string want = patternDigest(n);
  std::string file = PatternFile(n);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::string host = v6 ? "fd77::2" : "10.77.0.2";
    // The shell's own sockets: write a file and close; read n bytes and go.
    auto sent = ns_->Run("bash -c 'cat " + file + " > /dev/tcp/" + host + "/9'");
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(h_->Discarded(), want);
    auto got = ns_->Run("bash -c 'exec 3<>/dev/tcp/" + host + "/19; head -c " + std::to_string(n) +
                        " <&3 | sha256sum'");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->substr(0, 64), want);
  }
  ::unlink(file.c_str());
}

TEST_F(Kernel, ZeroWindowHeldThenCompletes) {
  Sysctl(1, 1, 1);
  size_t pause = envSize("VRX_STACK_ZERO_WINDOW_MS", 1500);
  size_t n = size_t(8) << 20;  // well past the receive buffer
  EXPECT_EQ(Upload(false, n, "?pause=" + std::to_string(pause)), patternDigest(n));
  EXPECT_GT(h_->ZeroWindows(), 0u);
}

}  // namespace
}  // namespace vrx::tcpip
