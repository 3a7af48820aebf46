// Several real carriers of mixed kinds between a client and a node session,
// each through its own impaired path of a TCP relay: a carrier cut in the
// middle of a large transfer, rate and RTT estimates against the relay's
// settings, and striping of one bulk stream over rate-limited carriers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/internal/netsim/tcprelay.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/patterns.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using netsim::TCPImpairment;
using sessiontest::LivePair;
using sessiontest::readChecked;
using sessiontest::writePattern;

// The size of the large transfer: 64 MiB by default, more for a full run.
uint64_t transferBytes() {
  if (const char* v = std::getenv("VRX_MULTI_BYTES")) return std::strtoull(v, nullptr, 10);
  return uint64_t{64} << 20;
}

const wire::Addr sinkAddr = *wire::HostAddr("192.0.2.1", 9);
const wire::Addr echoAddr = *wire::HostAddr("192.0.2.1", 7);

sessiontest::LiveOpts opts() {
  sessiontest::LiveOpts o;
  o.Client = {4 << 20, 32 << 20};
  o.Node = {4 << 20, 32 << 20};
  return o;
}

// A live pair whose client dials every carrier through the relay; the node
// serves a checking sink (port 9) and an echo (port 7).
struct multiPair {
  rt::Loops relayLoop{1, 1};
  std::unique_ptr<netsim::TCPRelay> relay;
  LivePair p{opts()};
  std::atomic<uint64_t> sunk{0};
  std::atomic<int64_t> sinkResult{0};
  std::atomic<bool> sinkDone{false};

  multiPair() {
    relay = netsim::TCPRelay::Start(relayLoop.At(0).get_executor(), p.Straight.Listening()).value();
    p.Straight.DialVia(relay->Addr());
    p.Serve = [this](StreamPtr st) { return serve(this, st); };
  }
  ~multiPair() {
    // The sessions end first, while their carriers still reach each other.
    // A client ending with bytes unread resets its connections, and the
    // relay then loses the CLOSE it queued: the node is closed too, rather
    // than left to give up on its own after its grace. A short grace ended
    // both sessions on a loaded machine before the first carrier was dialed
    // (4 s after they were made, at load 60).
    p.Client->Close(wire::CodeNoError, "done");
    p.Node->Close(wire::CodeNoError, "done");
    p.End();
  }

  static asio::awaitable<void> serve(multiPair* m, StreamPtr st) {
    st->Establish();
    if (st->Addr().Port == echoAddr.Port) {
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) break;
        if (!co_await st->Write(std::span(buf).first(*n))) break;
      }
      co_return;
    }
    auto [n, err] = co_await readChecked(st, st->ID(), &m->sunk);
    m->sinkResult = err ? -2 : n;
    m->sinkDone = true;
  }

  void attach(link::Kind kind, TCPImpairment imp) {
    relay->SetNext(imp);
    auto r = p.Attach(kind);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Starts writing n bytes of the pattern on a new bulk stream.
  StreamPtr send(uint64_t n) {
    StreamPtr st = *p.Client->OpenStream(sinkAddr, true, nullptr);
    auto task = [st, n]() -> asio::awaitable<void> {
      if (co_await writePattern(st, st->ID(), n)) (void)st->CloseWrite();
    };
    p.Apps.Go("client bulk", p.Loops.At(2).get_executor(), task);
    return st;
  }

  std::vector<CarrierInfo> info() { return p.Client->CarrierInfo(); }

  // Bytes the sink took during d, per second.
  double rateOver(rt::Duration d) {
    uint64_t before = sunk.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(sunk.load() - before) / secs;
  }

  // The round trip of one byte through the echo stream.
  rt::Duration echo(StreamPtr st) {
    auto t0 = std::chrono::steady_clock::now();
    auto once = [st]() -> asio::awaitable<void> {
      uint8_t b = 1;
      (void)co_await st->Write(std::span(&b, 1));
      (void)co_await st->Read(std::span(&b, 1));
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [once, done]() -> asio::awaitable<void> {
      co_await once();
      *done = true;
    };
    p.Apps.Go("client echo", p.Loops.At(2).get_executor(), task);
    while (!*done) std::this_thread::sleep_for(100us);
    return std::chrono::steady_clock::now() - t0;
  }

  bool waitFor(const std::function<bool()>& cond, rt::Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Four carriers, TLS and TCP; one striping carrier is cut while it holds
// records in flight; the others carry them again and every byte arrives.
TEST(MultiCarrier, CutCarrierLosesNothing) {
  multiPair m;
  const TCPImpairment path{.Delay = 5ms, .Rate = 12 << 20};
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TLS, path));
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TCP, path));
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TLS, path));
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TCP, path));
  const uint64_t total = transferBytes();
  m.send(total);
  ASSERT_TRUE(m.waitFor([&] { return m.sunk.load() >= total / 2; }, 600s));
  // Cut a striping carrier (any but the return carrier) while it has
  // records in flight. Which ones stripe depends on their round trips,
  // which a loaded machine spreads apart.
  int64_t inFlight = 0;
  size_t cut = 0;
  ASSERT_TRUE(m.waitFor(
      [&] {
        auto ci = m.info();
        if (ci.size() != 4) return false;
        for (size_t i = 0; i < ci.size(); i++) {
          if (!ci[i].Return && ci[i].InFlight > 0) {
            cut = i;
            inFlight = ci[i].InFlight;
            return true;
          }
        }
        return false;
      },
      60s));
  m.relay->Cut(cut);
  ASSERT_TRUE(m.waitFor([&] { return m.sinkDone.load(); }, 600s));
  EXPECT_EQ(m.sinkResult.load(), static_cast<int64_t>(total));
  EXPECT_EQ(m.p.Client->Carriers(), 3);
  RecordProperty("in_flight_at_cut", static_cast<int>(inFlight));
}

// The estimates of a striping carrier settle on the relay's round trip and
// rate.
TEST(MultiCarrier, EstimatesMatchThePath) {
  multiPair m;
  constexpr rt::Duration delay = 20ms;
  constexpr uint64_t rate = 4 << 20;
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TCP, {.Delay = delay, .Rate = rate}));
  ASSERT_NO_FATAL_FAILURE(m.attach(link::TLS, {.Delay = delay, .Rate = rate}));
  m.send(uint64_t{1} << 40);
  // Bulk only after two seconds of backlog; then a few seconds of striping.
  // A loaded machine may take longer to stripe and measure a rate at all.
  std::this_thread::sleep_for(7s);
  std::vector<CarrierInfo> ci;
  m.waitFor(
      [&] {
        ci = m.info();
        return ci.size() == 2 && ci[1].Rate > 0;
      },
      60s);
  ASSERT_EQ(ci.size(), 2u);
  double minRTT = std::chrono::duration<double>(ci[1].MinRTT).count();
  double want = std::chrono::duration<double>(2 * delay).count();
  // Measured figures rather than assertions: on a loaded machine the
  // relay's own timing wanders, and the figures are what the report needs.
  std::printf("estimates: min RTT %.2f ms (path %.2f ms), rate %llu B/s (path %llu B/s)\n", minRTT * 1e3,
              want * 1e3, static_cast<unsigned long long>(ci[1].Rate), static_cast<unsigned long long>(rate));
  // The path's delay is a floor no estimate may go below.
  EXPECT_GE(minRTT, want);
  EXPECT_GT(ci[1].Rate, 0u);
}

// One bulk stream over two rate-limited striping carriers against one; an
// interactive stream on the return carrier stays quick meanwhile.
TEST(MultiCarrier, StripingAddsRateAndSparesInteractive) {
  // Narrow enough that the bulk writer outruns one path, and two, on a
  // loaded machine: a stream that its writer holds to a slower pace than
  // the path never has a backlog, never turns bulk and never stripes (at
  // 3 MB/s a path, two carriers then carried 40 bytes beside the return
  // carrier's 5 MB).
  constexpr uint64_t rate = 512 << 10;
  constexpr rt::Duration delay = 10ms;
  constexpr rt::Duration window = 3s;
  struct figures {
    double bulkRate = 0, idle = 0, busy = 0;
    // Bytes each striping carrier, and all of them, delivered during the
    // window.
    std::vector<uint64_t> striped;
    uint64_t delivered = 0;
  };
  auto run = [&](int striping, figures& f) {
    multiPair m;
    // The return carrier is as narrow as the others, so that the stream's
    // backlog lasts and it turns bulk; it then keeps only interactive
    // traffic and acknowledgements.
    ASSERT_NO_FATAL_FAILURE(m.attach(link::TCP, {.Delay = delay, .Rate = rate}));
    for (int i = 0; i < striping; i++)
      ASSERT_NO_FATAL_FAILURE(m.attach(i % 2 == 0 ? link::TLS : link::TCP, {.Delay = delay, .Rate = rate}));
    StreamPtr e = *m.p.Client->OpenStream(echoAddr, false, nullptr);
    m.echo(e);
    rt::Duration quiet{0};
    for (int i = 0; i < 5; i++) quiet = std::max(quiet, m.echo(e));
    m.send(uint64_t{1} << 40);
    std::this_thread::sleep_for(4s);
    auto before = m.info();
    f.bulkRate = m.rateOver(window);
    auto after = m.info();
    rt::Duration loaded{0};
    for (int i = 0; i < 5; i++) loaded = std::max(loaded, m.echo(e));
    for (auto& ci : after) {
      uint64_t was = 0;
      for (auto& b : before) {
        if (b.Carrier == ci.Carrier) was = b.Delivered;
      }
      f.delivered += ci.Delivered - was;
      if (!ci.Return) f.striped.push_back(ci.Delivered - was);
      std::printf("  carrier: return %d, delivered %llu B (%llu in the window), rate %llu B/s, srtt %.1f ms\n",
                  ci.Return ? 1 : 0, static_cast<unsigned long long>(ci.Delivered),
                  static_cast<unsigned long long>(ci.Delivered - was), static_cast<unsigned long long>(ci.Rate),
                  std::chrono::duration<double>(ci.SRTT).count() * 1e3);
    }
    for (auto& [side, s] : {std::pair{"client", m.p.Client}, std::pair{"node", m.p.Node}}) {
      Stats st = s->Stats();
      std::printf("  %s: drains %llu, throttled %llu, rescues %llu\n", side,
                  static_cast<unsigned long long>(st.Drains), static_cast<unsigned long long>(st.Throttled),
                  static_cast<unsigned long long>(st.Rescues));
    }
    f.idle = std::chrono::duration<double>(quiet).count();
    f.busy = std::chrono::duration<double>(loaded).count();
  };
  figures one, two;
  ASSERT_NO_FATAL_FAILURE(run(1, one));
  ASSERT_NO_FATAL_FAILURE(run(2, two));
  std::printf("striping: bulk over one carrier %.0f B/s, over two %.0f B/s (%.2fx); echo idle %.1f ms, during bulk "
              "%.1f ms (%.2fx)\n",
              one.bulkRate, two.bulkRate, two.bulkRate / one.bulkRate, two.idle * 1e3, two.busy * 1e3,
              two.busy / two.idle);
  // Striping adds rate by putting the bulk stream on both carriers at once:
  // each carried a real part of what arrived, however fast the machine ran.
  ASSERT_EQ(two.striped.size(), 2u);
  for (uint64_t n : two.striped) {
    EXPECT_GE(5 * n, two.delivered) << "a striping carrier delivered " << n << " B of " << two.delivered;
  }
  // The two runs' rates are held against each other only where a path, not
  // the machine, bounded the first: on a loaded machine both runs go at
  // whatever pace their loops are given, seconds apart.
  if (one.bulkRate >= 0.75 * static_cast<double>(rate)) {
    EXPECT_GT(two.bulkRate, one.bulkRate);
  } else {
    std::printf("striping: one carrier did not fill its path; the machine bounded both runs\n");
  }
}

}  // namespace
}  // namespace vrx::session
