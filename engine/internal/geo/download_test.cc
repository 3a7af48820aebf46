/*
 * Runs Store::download end to end against a local TLS origin that picks its answer by the request
 * path: a list, a checksum, a redirect, a stall or a large body. The fixture gives each test a
 * temporary directory, a fake clock and a store whose dialer leads to that origin whatever the URL
 * says. Tests change list and sum between downloads to alter what is published, then look at the
 * result, the file on disk and the requests counted. Further tests use a Python server, a forked
 * process that gets killed, and the URL functions alone.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/internal/geo/geotest/gen.h"
#include "engine/internal/geo/store.h"
#include "engine/internal/inbound/testorigin.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/sanitizers.h"
#include "engine/internal/rt/testing.h"

namespace vrx::geo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string hexOf(std::span<const uint8_t> d, bool upper) {
  std::string s;
  // Two digits and the terminating null that snprintf writes.
  char two[3];
  for (uint8_t b : d) {
    snprintf(two, sizeof two, upper ? "%02X" : "%02x", unsigned(b));
    s += two;
  }
  return s;
}

// The upper case form serves to show that the letter case of a published digest does not matter.
std::string sha256Hex(const std::string& data, bool upper = false) {
  std::array<uint8_t, 32> d;
  hashInto(nullptr, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, d);
  return hexOf(d, upper);
}

// The result of the write is ignored, because some tests make the client hang up before the body
// is through.
asio::awaitable<void> send(netconn::ConnPtr c, std::string_view s) {
  co_await c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// extra must hold whole header lines, each with its own line end, such as "Location: /x\r\n"; the
// blank line that closes the head is added after it.
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Connects every download to the origin, whatever the host.
DialFunc dialTo(uint16_t port) {
  // The address asked for is ignored, but the client still checks the certificate against the
  // URL's host, which is why the tests' URLs say localhost.
  return [port](rt::Context, std::string, std::string) -> asio::awaitable<Result<tcp::socket>> {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errs::FromCode(ec);
    co_return std::move(s);
  };
}

// The test's own sizes stand in for 256 MiB unless VRX_GEO_FULL_SIZE is set.
int64_t bigSize() {
  // A variable that is set but empty counts as unset, which leaves the size at 8 MiB.
  const char* full = std::getenv("VRX_GEO_FULL_SIZE");
  return full && *full ? MaxFileSize : int64_t(8) << 20;
}

class downloadFixture : public ::testing::Test {
 protected:
  downloadFixture() {
    // An array rather than a literal, since mkdtemp writes the chosen name into it.
    char t[] = "/tmp/geo-dl-XXXXXX";
    dir = mkdtemp(t);
    origin.SetHandler([this](std::string target, std::string head, netconn::ConnPtr c) {
      return serve(std::move(target), std::move(head), std::move(c));
    });
    // The tests expect the store to report three categories for this list.
    list = geotest::SiteList(geotest::RandomSites(1, 64 << 10, 3));
    store = newStore(true);
  }
  ~downloadFixture() override {
    // Stopped before anything else goes: the handler uses mu, requests and heads, which are
    // declared after origin and therefore destroyed before it.
    origin.Stop();
    fs::remove_all(dir);
  }

  // Without trustOrigin the TLS option stays null, so the downloader builds its default context
  // with the system's roots. Stores made here share one directory and clock.
  std::unique_ptr<Store> newStore(bool trustOrigin) {
    Options o;
    o.Dir = dir;
    o.Version = "1.2.3";
    o.Dial = dialTo(origin.Port());
    o.Logger = &log;
    o.Clock = &clock;
    o.Blocking = &loops.Blocking();
    if (trustOrigin) {
      o.TLS = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      const std::string& pem = origin.CertificatePEM();
      o.TLS->add_certificate_authority(asio::buffer(pem));
      o.TLS->set_verify_mode(asio::ssl::verify_peer);
    }
    auto s = std::make_unique<Store>(std::move(o));
    // Lowers the limit to the test size, so that a body of bigSize() + 1 bytes is already too
    // large.
    s->dl().maxSize = bigSize();
    return s;
  }

  // /f/<name>: the list; /f/<name>.sha256sum: the checksum text when set,
  // else 404; /r/<n>/...: n redirects, then the rest; /http: a redirect to
  // plain http; /stall: a head and then silence; /big/<n>: n bytes of a
  // valid list, /chunked/<n>: n zero bytes without a declared length.
  asio::awaitable<bool> serve(std::string target, std::string head, netconn::ConnPtr c) {
    {
      // The test's thread reads these too, so they are guarded; the lock is released before the
      // first suspension.
      std::lock_guard g(mu);
      requests[target]++;
      heads.push_back(head);
    }
    c->SetDeadline({});
    if (target.starts_with("/r/")) {
      // For /r/3/f/x the number is 3 and the rest /f/x, so the answer points to /r/2/f/x; at 1 it
      // points to /f/x itself. This branch comes before the checksum one, so checksum requests
      // under /r/ are redirected as well.
      int n = std::stoi(target.substr(3));
      std::string rest = target.substr(target.find('/', 3));
      std::string next = n > 1 ? "/r/" + std::to_string(n - 1) + rest : rest;
      co_await send(c, answer(302, "", "Location: " + next + "\r\n"));
    } else if (target == "/http/geosite.dat.sha256sum") {
      // The store asks for the checksum first, so this is where a download of /http/geosite.dat
      // meets the redirect. The exact match has to come before the general .sha256sum branch.
      co_await send(c, answer(301, "", "Location: http://localhost/geosite.dat\r\n"));
    } else if (target.ends_with(".sha256sum")) {
      // An empty sum stands for a server that publishes none, for every path that reaches this
      // branch.
      if (sum.empty())
        co_await send(c, answer(404, ""));
      else
        co_await send(c, answer(200, sum));
    } else if (target.starts_with("/f/")) {
      co_await send(c, answer(200, list));
    } else if (target.starts_with("/slow/")) {
      // Declares 10 MiB, sends 1 MiB and keeps the connection open for 3 s, so the body is still
      // unfinished during that time.
      co_await send(c, "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + std::string(1 << 20, 'x'));
      asio::steady_timer t(co_await asio::this_coro::executor, 3s);
      co_await t.async_wait(asio::use_awaitable);
    } else if (target.starts_with("/stall/")) {
      // Three of the 1000 declared bytes, then 1.5 s of silence, well beyond the 300 ms stall
      // limit its test sets.
      co_await send(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::use_awaitable);
    } else if (target.starts_with("/big/") || target.starts_with("/chunked/")) {
      bool chunked = target.starts_with("/chunked/");
      int64_t n = std::stoll(target.substr(target.find('/', 1) + 1));
      co_await streamBody(c, n, chunked);
    } else {
      // Leaves the path to the origin, which the test of /missing expects to answer with 404.
      co_return false;
    }
    co_return true;
  }

  // A valid list of exactly n bytes (one entry of repeated items and a
  // padding field), or n zero bytes in chunks, sent 1 MiB at a time.
  static asio::awaitable<void> streamBody(netconn::ConnPtr c, int64_t n, bool chunked) {
    std::string piece(1 << 20, '\0'), lead;
    if (!chunked) {
      // One encoded list item; copies of it laid end to end are still valid fields of the same
      // entry.
      std::string itemField = geotest::PB().Bytes(2, geotest::SiteItemBytes({2, "a.example", {}})).out;
      for (size_t i = 0; i + itemField.size() <= piece.size(); i += itemField.size())
        piece.replace(i, itemField.size(), itemField);
      // Cut back to a whole number of items, so pieces sent one after another never split an item.
      piece.resize(piece.size() / itemField.size() * itemField.size());
    }
    auto varintLen = [](int64_t v) { return int64_t(geotest::PB().Varint(uint64_t(v)).out.size()); };
    int64_t pieces = 0, pad = 0, P = int64_t(piece.size());
    if (!chunked) {
      // list tag, entry length, code field, items, then padding field 15.
      for (int64_t vl = 1; vl <= 5; vl++) {
        // The entry's length depends on how many bytes its own length field takes, so each width
        // is tried until it agrees. For n = 8,388,608 a width of 1 would leave 8,388,606, which
        // needs 4 bytes; a width of 4 leaves 8,388,603, which also needs 4, and fits.
        int64_t entryLen = n - 1 - vl;
        if (varintLen(entryLen) != vl) continue;
        lead = geotest::PB().Tag(1, 2).Varint(uint64_t(entryLen)).Bytes(1, "big").out;
        // The code field takes 5 bytes: its tag, its length and the three letters of "big".
        int64_t content = entryLen - 5;
        for (int64_t pl = 1; pl <= 3; pl++) {
          // The same search for the padding field, whose tag takes one byte. The padding is
          // shorter than one piece, so below 1 MiB, and three length bytes are enough.
          int64_t room = content - 1 - pl;
          pieces = room / P;
          pad = room - pieces * P;
          if (varintLen(pad) == pl) break;
        }
        break;
      }
      std::string padHead = geotest::PB().Tag(15, 2).Varint(uint64_t(pad)).out;
      // The announced length is exactly n, so a client with a lower limit can refuse it from the
      // head alone.
      co_await send(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + lead);
      for (int64_t i = 0; i < pieces; i++) co_await send(c, piece);
      co_await send(c, padHead + std::string(size_t(pad), 'p'));
      co_return;
    }
    co_await send(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    char size[32];
    for (int64_t left = n; left > 0;) {
      // A body of 8 MiB + 1 goes out as eight chunks of 1 MiB and a last one of a single byte.
      int64_t k = std::min<int64_t>(left, int64_t(piece.size()));
      snprintf(size, sizeof size, "%llx\r\n", (long long)k);
      // A failed write ends the stream quietly: the client is expected to hang up once its limit
      // is passed.
      if (!(co_await c->Write({reinterpret_cast<const uint8_t*>(size), strlen(size)}))) co_return;
      auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(piece.data()), size_t(k)});
      if (!w) co_return;
      co_await send(c, "\r\n");
      left -= k;
    }
    co_await send(c, "0\r\n\r\n");
  }

  // Blocks the test's thread while the download runs on one of the loops, for 120 s at most. A
  // null s means the fixture's own store.
  Result<bool> download(const std::string& path, Store* s = nullptr) {
    std::string url = "https://localhost:" + std::to_string(origin.Port()) + path;
    return rt::testing::RunOn(loops.At(1).get_executor(), (s ? s : store.get())->download(rt::Background(), Kind::Site, url),
                              120s);
  }
  int count(const std::string& target) {
    std::lock_guard g(mu);
    // A target never asked for is entered with 0, so absent and zero read the same.
    return requests[target];
  }
  std::string file() const { return dir + "/geosite.dat"; }
  std::string readFile() const {
    std::ifstream f(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool noTmp() const { return !fs::exists(file() + ".tmp"); }

  // Declared ahead of the origin and the store, which use it, and so destroyed after them.
  rt::Loops loops{2, 2};
  inbound::testing::Origin origin{loops, true};
  logx::CaptureLogger log;
  // Far from the real time: a file the store writes must carry the store's
  // time, or its age is misjudged and it is fetched again at once.
  rt::FakeClock clock;
  // list and sum are what the origin publishes. serve reads them without taking mu, so they may
  // change only while no download is running.
  std::string dir, list, sum;
  std::unique_ptr<Store> store;
  std::mutex mu;
  std::map<std::string, int> requests;
  std::vector<std::string> heads;
};

// Three downloads in a row build on each other: one without a checksum, one whose checksum matches
// the file in place, and one with a query in the URL.
TEST_F(downloadFixture, ChecksumsDecideWhatIsFetched) {
  // None published: downloaded and put in place without a check.
  auto r = download("/f/geosite.dat");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readFile(), list);
  EXPECT_TRUE(noTmp());
  // The store narrows its directory to the owner alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The last head seen is that of the file's own request, sent after the checksum's.
  EXPECT_NE(heads.back().find("User-Agent: vrx/1.2.3"), std::string::npos);
  EXPECT_EQ(store->Status(Kind::Site).Categories, 3u);
  // Compared with the fake clock in milliseconds, which shows that the file was stamped with the
  // store's time and not the system's.
  EXPECT_EQ(store->Status(Kind::Site).UpdatedAt,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count());
  EXPECT_EQ(log.Count("geo file replaced"), 1u);

  // Published in upper case with a file name: equal, so only touched.
  sum = sha256Hex(list, true) + "  geosite.dat\n";
  struct stat before;
  ::stat(file().c_str(), &before);
  // Sets the file's time back to second 1000, so that the refresh has something to move forward.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, file().c_str(), old, 0);
  auto st0 = store->Status(Kind::Site);
  r = download("/f/geosite.dat");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  // Still the one request of the first download: with equal digests the list itself is not asked
  // for again.
  EXPECT_EQ(count("/f/geosite.dat"), 1);
  auto st1 = store->Status(Kind::Site);
  EXPECT_GT(st1.UpdatedAt, st0.UpdatedAt);
  EXPECT_EQ(st1.Categories, 3u);
  EXPECT_EQ(log.Count("geo file up to date"), 1u);

  // A query stays behind the checksum's path.
  r = download("/f/geosite.dat?k=v");
  EXPECT_EQ(count("/f/geosite.dat.sha256sum?k=v"), 1);
}

// Each case tries to replace a good file with something that must be refused, then checks that the
// good file is unchanged and the temporary one is gone.
TEST_F(downloadFixture, BadBodiesLeaveTheFileInPlace) {
  ASSERT_TRUE(download("/f/geosite.dat"));
  std::string good = list;
  // is names the error kind to match; a null text means that the message is not compared.
  struct tc {
    std::string newList, sum, path;
    Error is;
    const char* text;
  } cases[] = {
      {geotest::SiteList(geotest::RandomSites(2, 1000, 1)), sha256Hex("other"), "/f/geosite.dat", ErrChecksum,
       "geo: checksum mismatch"},
      {"\x0a\x05", "", "/f/geosite.dat", ErrUnreadable, nullptr},
      {good, "xyz", "/f/geosite.dat", ErrChecksum, "geo: checksum mismatch: malformed checksum file"},
      {good, std::string(4097, 'a'), "/f/geosite.dat", ErrChecksum, "geo: checksum mismatch: checksum file larger than 4 KiB"},
      {good, "", "/missing", ErrHTTP, "geo: unexpected HTTP status 404"},
      {good, "", "/r/6/f/geosite.dat", ErrBadURL, "geo: invalid URL: more than 5 redirects"},
      {good, "", "/http/geosite.dat", ErrBadURL, "geo: invalid URL: not https"},
      {good, "", "/chunked/" + std::to_string(bigSize() + 1), ErrTooLarge, "geo: file larger than 256 MiB"},
      {good, "", "/big/" + std::to_string(bigSize() + 1), ErrTooLarge, "geo: file larger than 256 MiB"},
  };
  // The cases fail at different stages. A malformed or oversized checksum and the two redirect
  // cases end at the checksum request, before the list is asked for. The wrong digest and the
  // oversized bodies fail in fetch. The unreadable list has no published digest, so only the
  // indexing catches it.
  for (const auto& c : cases) {
    list = c.newList;
    sum = c.sum;
    auto r = download(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(errs::Is(r.error(), c.is)) << c.path << ": " << r.error().Message();
    if (c.text) {
      EXPECT_EQ(r.error().Message(), c.text) << c.path;
    }
    EXPECT_EQ(readFile(), good) << c.path;
    EXPECT_TRUE(noTmp()) << c.path;
  }
  // Five redirects are followed.
  list = good;
  sum = "";
  // The highest number still allowed: five redirects and a sixth request that gets the answer, for
  // the checksum and for the file alike.
  EXPECT_TRUE(download("/r/5/f/geosite.dat"));
}

#if defined(VRX_ASAN) || defined(VRX_TSAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process's heap holds now (freed blocks that a sanitizer keeps
// in quarantine not counted): what the body would take if it were held.
size_t liveHeap() {
#if defined(VRX_ASAN) || defined(VRX_TSAN)
  // Sanitizers bring their own allocator, which the C library's counters do not cover, so the
  // runtime is asked instead.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Samples the heap during one large download to show that the body is not collected in memory. The
// origin runs in the same process, so what it holds while sending counts too.
TEST_F(downloadFixture, LargeBodiesStream) {
  size_t before = liveHeap();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak after its start, so the separate load and store cannot lose
      // an update.
      peak = std::max(peak.load(), liveHeap());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = download("/big/" + std::to_string(bigSize()));
  // The sampler is stopped and joined before the first ASSERT: a failing ASSERT returns at once,
  // and destroying a thread that is still joinable ends the program.
  done = true;
  sampler.join();
  ASSERT_TRUE(r) << r.error().Message();
  // A body of exactly the limit is accepted; fetch refuses only what goes beyond it.
  EXPECT_EQ(int64_t(fs::file_size(file())), bigSize());
  EXPECT_LT(peak - before, size_t(16) << 20) << "bytes more heap during the download";
  // streamBody packs the whole body into one entry, however large it is.
  EXPECT_EQ(store->Status(Kind::Site).Categories, 1u);
}

TEST_F(downloadFixture, StallsAndUntrustedServers) {
  // The checksum request gets a quick 404, so it is the list's body that runs into this limit.
  store->dl().stall = 300ms;
  auto r = download("/stall/geosite.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "geo: download stalled: no data for 300ms");
  EXPECT_TRUE(noTmp());
  // The system's roots do not hold the test's certificate.
  auto strict = newStore(false);
  // The handshake of the checksum request fails already, so fetch is never reached and no file
  // appears.
  r = download("/f/geosite.dat", strict.get());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(fs::exists(file()));
}

// Another server than ours: Python's http.server behind its ssl module,
// serving a folder with the list and its checksum.
TEST_F(downloadFixture, IndependentServer) {
  // All of it lies under the fixture's directory and is removed with it.
  std::string www = dir + "/www", key = dir + "/key.pem", cert = dir + "/cert.pem";
  fs::create_directories(www);
  geotest::WriteFile(www + "/geosite.dat", list);
  geotest::WriteFile(www + "/geosite.dat.sha256sum", sha256Hex(list) + "  geosite.dat\n");
  // The client verifies the host name, so the certificate has to name localhost.
  std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  if (std::system(mk.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  // Port 0 lets the system pick a free port. It is printed with a flush because output to a pipe
  // would otherwise sit in Python's buffer while the test waits for it.
  std::string script =
      "import http.server, ssl, functools, sys\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The server's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // argv points into these strings, so args must not change or go away before the spawn.
  std::vector<std::string> args = {"python3", "-c", script, www, cert, key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) GTEST_SKIP() << "no python3";
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy closed, the server's exit shows up as end of file in the loop below
  // instead of an endless wait.
  close(out[1]);
  // The port, one line. The read end stays open while the server runs: a
  // server that finds it closed dies of a broken pipe.
  std::string line;
  for (char c; line.size() < 16;) {
    ssize_t n = read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // An empty or non-numeric line gives 0, and both downloads are then skipped.
  int port = atoi(line.c_str());
  // The outcomes are kept and checked only after the server is killed, so a failing ASSERT cannot
  // leave it running.
  Result<bool> first = false, second = false;
  std::string got;
  if (port > 0) {
    Options o;
    // This directory does not exist yet; the first download creates it.
    o.Dir = dir + "/geo";
    o.Dial = dialTo(uint16_t(port));
    o.Logger = &log;
    o.TLS = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The certificate is self-signed, so it serves as its own root.
    o.TLS->load_verify_file(cert);
    o.TLS->set_verify_mode(asio::ssl::verify_peer);
    Store s(std::move(o));
    std::string url = "https://localhost:" + std::to_string(port) + "/geosite.dat";
    first = rt::testing::RunOn(loops.At(1).get_executor(), s.download(rt::Background(), Kind::Site, url));
    second = rt::testing::RunOn(loops.At(1).get_executor(), s.download(rt::Background(), Kind::Site, url));
    std::ifstream f(dir + "/geo/geosite.dat", std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(f), {});
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  waitpid(pid, nullptr, 0);
  close(out[0]);
  ASSERT_GT(port, 0) << "the server wrote \"" << line << "\"";
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);  // the published checksum matches now
  EXPECT_EQ(got.size(), list.size());
  EXPECT_TRUE(got == list);
}

// A process killed in the middle of a body leaves the file in place as it
// was and a temporary file, which the next run of the scheduler removes.
TEST_F(downloadFixture, KilledMidBody) {
  ASSERT_TRUE(download("/f/geosite.dat"));
  std::string good = readFile();
  std::string url = "https://localhost:" + std::to_string(origin.Port()) + "/slow/geosite.dat";
  std::string pem = origin.CertificatePEM();
  // Only the forking thread exists in the child, so the fixture's loops do not run there. The
  // child therefore builds its own loop and store over the same directory and connects to the
  // origin in the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The child runs one download on a loop of its own.
    asio::io_context io;
    Options o;
    o.Dir = dir;
    o.Dial = dialTo(origin.Port());
    o.Logger = &logx::Discard();
    o.TLS = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    o.TLS->add_certificate_authority(asio::buffer(pem));
    Store s(std::move(o));
    asio::co_spawn(io, s.download(rt::Background(), Kind::Site, url), asio::detached);
    io.run();
    // Leaves without running destructors; the fixture's would remove the directory that the parent
    // still uses.
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  std::string tmp = file() + ".tmp";
  bool started = false;
  for (int i = 0; i < 2000 && !started; i++) {
    std::error_code ec;
    started = fs::file_size(tmp, ec) >= (1u << 20);
    if (!started) std::this_thread::sleep_for(5ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(readFile(), good);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  safe::Group g("geo store test");
  // ctx = ctx gives the lambda its own copy of the context. The group must be waited for before
  // this scope ends, as the coroutine uses the fixture's store.
  g.Go("geo store", loops.At(0).get_executor(), [this, ctx = ctx]() { return store->Run(ctx); });
  for (int i = 0; i < 2000 && !noTmp(); i++) std::this_thread::sleep_for(5ms);
  // Cancelled first, so that Run can end and the wait return.
  cancel();
  g.WaitBlocking();
  EXPECT_TRUE(noTmp());
  EXPECT_EQ(readFile(), good);
}

// The overlong address counts 20 bytes up to the first slash of the path and 2030 after it: 2050,
// just over the limit of 2048.
TEST(GeoURL, AddressRules) {
  struct tc {
    std::string url;
    const char* err;  // null: valid
  } cases[] = {
      {"https://example.org/geosite.dat", nullptr},
      {"HTTPS://example.org:8443/a?b=c", nullptr},
      {"https://[2001:db8::1]/x", nullptr},
      {"https://example.org/" + std::string(2030, 'a'), "geo: invalid URL: longer than 2048 bytes"},
      {"https://exa mple.org/", "geo: invalid URL: does not parse"},
      {"http://example.org/", "geo: invalid URL: not https"},
      {"https://u:p@example.org/", "geo: invalid URL: holds user information"},
      {"https:///path", "geo: invalid URL: no host"},
      {"https:opaque", "geo: invalid URL: no host"},
  };
  for (const auto& c : cases) {
    Error err = ValidateURL(c.url);
    if (!c.err) {
      EXPECT_FALSE(err) << c.url << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.url;
      // The particular messages share one kind, so callers can test for ErrBadURL alone.
      EXPECT_TRUE(errs::Is(err, ErrBadURL));
    }
  }
  // User information, query and fragment are dropped, while the port and the escaped path stay as
  // written.
  EXPECT_EQ(RedactURL("https://u:p@example.org:8443/a%20b?secret=1#f"), "https://example.org:8443/a%20b");
  // An address that does not parse is replaced as a whole, so none of its text reaches the log.
  EXPECT_EQ(RedactURL("::"), "[invalid URL]");
  // The suffix goes on the end of the path, ahead of the query, which is kept.
  EXPECT_EQ(checksumURL(*parseURL("https://e.org/a/geoip.dat?x=1")), "https://e.org/a/geoip.dat.sha256sum?x=1");
}

}  // namespace
}  // namespace vrx::geo
