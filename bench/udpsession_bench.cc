// One stream from a client session to a node session over real UDP
// carriers on loopback (one, or --carriers N each over a path of its own),
// through the impairment relay at a set rate, loss, delay and reordering.
// Prints, every 200 ms, what the sink received, the first carrier's losses,
// PTOs, pacing rate and in-flight limit, and at the end the delivered rate
// against the relay's limit and the losses over every carrier.
//
//   bench_udpsession [--bytes N] [--mbit R] [--loss P] [--delay MS]
//                    [--reorder P] [--queue MS] [--carriers N] [--direct]
//                    [--quiet]
//
// --mbit 0 sends without a rate limit (the raw ceiling of the path); each
// path's relay applies the settings on its own. --direct (with several
// carriers) dials the node's ports past the relays, which then impair
// nothing: the ceiling without the relays' own CPU and queues. The last line, "rate MB/s",
// is for scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/internal/node/udpsessionpair.h"

namespace vrx::benchudpsession {

using namespace std::chrono_literals;

struct options {
  uint64_t bytes = uint64_t{256} << 20;
  double mbit = 200;
  double loss = 0;
  double delayMs = 2.5;
  double reorder = 0;
  double queueMs = 20;
  size_t carriers = 1;
  bool quiet = false;
  bool direct = false;
};

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (a == "--direct") {
      o.direct = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--bytes") {
      o.bytes = std::strtoull(v, nullptr, 10);
    } else if (a == "--mbit") {
      o.mbit = std::atof(v);
    } else if (a == "--loss") {
      o.loss = std::atof(v);
    } else if (a == "--delay") {
      o.delayMs = std::atof(v);
    } else if (a == "--reorder") {
      o.reorder = std::atof(v);
    } else if (a == "--queue") {
      o.queueMs = std::atof(v);
    } else if (a == "--carriers") {
      o.carriers = std::strtoull(v, nullptr, 10);
      if (o.carriers < 1 || o.carriers > 16) return false;
    } else {
      return false;
    }
  }
  return true;
}

rt::Duration millis(double ms) { return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::milli>(ms)); }

double mbitOf(double bytes, double secs) { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }

int run(const options& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  node::udptestnode::SessionPair u(1, node::udptestnode::udpLiveOpts(), o.carriers);
  u.direct = o.direct;
  if (auto a = o.carriers > 1 ? u.AttachAll() : u.Attach(); !a) {
    std::fprintf(stderr, "attach: %s\n", a.error().Message().c_str());
    return 1;
  }
  netsim::Impairment imp;
  imp.Loss = o.loss;
  // Half the round trip each way.
  imp.Delay = millis(o.delayMs / 2);
  imp.Reorder = o.reorder;
  imp.ReorderBy = millis(o.delayMs);
  imp.Rate = static_cast<uint64_t>(o.mbit * 1e6 / 8);
  imp.QueueFor = millis(o.queueMs);
  u.SetAll(imp);
  std::printf("relay: %.0f Mbit/s%s, %.1f%% loss, %.2f ms RTT, %.1f%% reordered, %.0f ms queue; %llu bytes over %zu "
              "carrier%s\n",
              o.mbit, o.mbit > 0 ? "" : " (no limit)", o.loss * 100, o.delayMs, o.reorder * 100, o.queueMs,
              static_cast<unsigned long long>(o.bytes), o.carriers, o.carriers == 1 ? "" : "s");
  uint64_t lastSunk = 0;
  double lastAt = 0;
  auto progress = [&](double at) {
    uint64_t sunk = u.sunk.load();
    if (!o.quiet) {
      auto info = u.p.Client->CarrierInfo();
      auto up = u.UpCounts();
      if (!info.empty()) {
        const auto& c = info[0].UDP;
        std::printf("%6.1f s  %7.1f Mbit/s  lost %llu (spurious %llu)  PTOs %llu  overflow %llu  srtt %.2f ms  "
                    "pacing %.1f Mbit/s  limit %lld in flight %lld  send buffer full %llu\n",
                    at, mbitOf(static_cast<double>(sunk - lastSunk), at - lastAt),
                    static_cast<unsigned long long>(c.Lost), static_cast<unsigned long long>(c.Spurious),
                    static_cast<unsigned long long>(c.PTOs), static_cast<unsigned long long>(up.Overflow),
                    std::chrono::duration<double, std::milli>(info[0].SRTT).count(),
                    static_cast<double>(c.PacingRate) * 8 / 1e6, static_cast<long long>(c.InflightLimit),
                    static_cast<long long>(info[0].InFlight),
                    static_cast<unsigned long long>(u.carrier->Inner().Stats().WouldBlock));
        for (size_t i = 1; i < info.size(); i++) {
          std::printf("          carrier %zu: srtt %.2f ms  pacing %.1f Mbit/s  limit %lld in flight %lld  lost %llu\n", i,
                      std::chrono::duration<double, std::milli>(info[i].SRTT).count(),
                      static_cast<double>(info[i].UDP.PacingRate) * 8 / 1e6,
                      static_cast<long long>(info[i].UDP.InflightLimit), static_cast<long long>(info[i].InFlight),
                      static_cast<unsigned long long>(info[i].UDP.Lost));
        }
      }
    }
    lastSunk = sunk;
    lastAt = at;
  };
  auto sent = u.Send(o.bytes, 3600s, progress);
  auto info = u.p.Client->CarrierInfo();
  auto up = u.UpCounts();
  bool exact = sent.sunk == static_cast<int64_t>(o.bytes);
  double rate = mbitOf(static_cast<double>(o.bytes), sent.seconds);
  std::printf("%s: %llu bytes in %.2f s: %.1f Mbit/s", exact ? "byte-exact" : "FAILED",
              static_cast<unsigned long long>(o.bytes), sent.seconds, rate);
  if (o.mbit > 0) std::printf(" = %.1f%% of the limit", rate / o.mbit * 100);
  uint64_t lost = 0, spurious = 0, ptos = 0;
  for (const auto& i : info) {
    lost += i.UDP.Lost;
    spurious += i.UDP.Spurious;
    ptos += i.UDP.PTOs;
  }
  std::printf("; %llu records lost (%llu spurious), %llu PTOs; relay up: %llu lost, %llu reordered, %llu overflow",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(spurious),
              static_cast<unsigned long long>(ptos), static_cast<unsigned long long>(up.Lost),
              static_cast<unsigned long long>(up.Reordered), static_cast<unsigned long long>(up.Overflow));
  uint64_t records = 0, refused = 0, back = 0;
  for (const auto& c : u.carriers) {
    auto st = c->Inner().Stats();
    records += st.Sent;
    refused += st.WouldBlock;
    back += st.Received;
  }
  std::printf("\nclient sent %llu records, %llu refused by a full send buffer, and received %llu (acknowledgements); "
              "relay up: %llu received, %llu forwarded\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(back), static_cast<unsigned long long>(up.Received),
              static_cast<unsigned long long>(up.Forwarded));
  if (!exact) {
    std::lock_guard lock(u.failMu);
    std::printf("failed: sink %s, writer %s\n", u.sinkFailure.empty() ? "-" : u.sinkFailure.c_str(),
                u.writerFailure.empty() ? "-" : u.writerFailure.c_str());
  }
  std::printf("rate %.2f MB/s\n", exact ? static_cast<double>(o.bytes) / sent.seconds / 1e6 : 0.0);
  return exact ? 0 : 1;
}

}  // namespace vrx::benchudpsession

int main(int argc, char** argv) {
  vrx::benchudpsession::options o;
  if (!vrx::benchudpsession::parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_udpsession [--bytes N] [--mbit R] [--loss P] [--delay MS] [--reorder P] [--queue MS] "
                 "[--carriers N] [--direct] [--quiet]\n");
    return 2;
  }
  return vrx::benchudpsession::run(o);
}
