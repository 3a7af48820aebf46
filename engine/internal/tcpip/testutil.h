// A packet-script driver for the stack's tests. One line per step:
//
//   < S win=65535 mss=1460 ws=7 sack ts=100,0   a segment from the peer
//   > SA ack=1 mss=1460 ws=7 sack               the next segment the stack sends
//   > nothing                                   the stack sent nothing
//   accept | refuse | write 100 | read 50 | closewrite | close | abort
//   linger 0 | wait 200 | state ESTABLISHED | err reset | stackclose | drain
//   pending 1 (requests awaiting a decision)
//
// Flags are letters (S A F R P; F and P imply A) or "." for a bare ACK. Sequence numbers are
// relative: the peer's start at 0 for its SYN, the stack's at 0 for its
// SYN-ACK. A peer segment's seq and ack default to what both sides sent so
// far; its window to 65535. An expected segment is checked only in the
// fields the line names, plus its flags.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "engine/internal/tcpip/stack.h"

namespace vrx::tcpip::testutil {

inline IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr x;
  x.b[0] = a, x.b[1] = b, x.b[2] = c, x.b[3] = d;
  return x;
}

// An unknown letter records a failure and is skipped, so the letters after it still count. "SA"
// gives SYN and ACK, "F" gives FIN and ACK.
inline uint8_t ParseFlags(const std::string& f) {
  uint8_t fl = 0;
  for (char c : f) {
    switch (c) {
      case 'S': fl |= flagSYN; break;
      case 'A': case '.': fl |= flagACK; break;
      case 'F': fl |= flagFIN | flagACK; break;
      case 'R': fl |= flagRST; break;
      case 'P': fl |= flagPSH | flagACK; break;
      default: ADD_FAILURE() << "unknown flag " << c;
    }
  }
  return fl;
}

// Both directions share one bookkeeping: Inject feeds peer packets to the stack, whose replies
// gather in out_ until an expected line takes one through Next. peerNext_ and stackNext_ follow
// the two streams so that later lines can leave out seq and ack.
class Script {
 public:
  explicit Script(Config cfg = {}, bool v6 = false, uint32_t peerISN = 1000000) : cfg_(cfg), peerISN_(peerISN) {
    tuple_.remote = V4(10, 0, 0, 2);
    tuple_.local = V4(93, 184, 216, 34);
    if (v6) {
      tuple_.remote = IPAddr{true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
      tuple_.local = IPAddr{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    }
    tuple_.remotePort = 40000;
    tuple_.localPort = 443;
    cfg_.isnSecret[0] = 1;
    // Both callbacks capture this, so a Script has to stay at one address while its stack lives.
    // Each packet is copied into out_, so the queue doesn't depend on the stack's buffer.
    stack_ = std::make_unique<Stack>(
        cfg_, [this](std::span<const uint8_t> p) { out_.emplace_back(p.begin(), p.end()); },
        [this](const Tuple& t) { requests_.push_back(t); }, now_);
  }

  Stack& stack() { return *stack_; }
  std::shared_ptr<Endpoint>& ep() { return ep_; }
  std::deque<std::vector<uint8_t>>& out() { return out_; }
  std::vector<Tuple>& requests() { return requests_; }
  Time& now() { return now_; }
  Tuple& tuple() { return tuple_; }
  uint32_t peerIRS() const { return peerISN_; }

  // Sends one segment from the peer, with absolute numbers.
  void Inject(Segment s, std::span<const uint8_t> payload = {}) {
    // tuple_ is written from the stack's side, so the ends are swapped here to make a packet that
    // comes from the peer.
    Segment w = s;
    w.tuple.local = tuple_.remote;
    w.tuple.remote = tuple_.local;
    w.tuple.localPort = tuple_.remotePort;
    w.tuple.remotePort = tuple_.localPort;
    std::vector<uint8_t> pkt(HeaderLen(tuple_.local.v6, s.opt) + payload.size());
    std::span<const uint8_t> parts[1] = {payload};
    size_t n = BuildSegment(pkt, w, {parts, payload.empty() ? 0u : 1u}, 7);
    pkt.resize(n);
    stack_->Input(pkt, now_);
  }

  // The next segment the stack sent, parsed; fails the test when none.
  Segment Next() {
    if (out_.empty()) {
      ADD_FAILURE() << "the stack sent nothing";
      return {};
    }
    // Moving the packet into last_ keeps its bytes alive after the pop, so whatever in the
    // returned segment points into them holds until the next call of Next.
    last_ = std::move(out_.front());
    out_.pop_front();
    auto s = ParseSegment(last_);
    if (!s) {
      ADD_FAILURE() << "the stack sent a bad packet: " << s.error().Message();
      return {};
    }
    return *s;
  }

  void Run(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      SCOPED_TRACE(line);
      step(line.substr(first));
      // A failed ASSERT only returns from step, so the script has to be stopped here. Failed
      // EXPECTs let the following lines run.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  struct fields {
    std::string flags;
    std::vector<std::pair<std::string, std::string>> kv;
    bool has(const std::string& k) const {
      for (auto& [a, b] : kv)
        if (a == k) return true;
      return false;
    }
    std::string get(const std::string& k) const {
      for (auto& [a, b] : kv)
        if (a == k) return b;
      return {};
    }
    // Throws when the key is absent or has no value, so callers ask has() first.
    int64_t num(const std::string& k) const { return std::stoll(get(k)); }
  };

  // "SA ack=1 ts=100,0 sack" becomes the flags "SA" and the pairs ack with 1, ts with 100,0 and
  // sack with an empty value.
  static fields parse(std::istringstream& in) {
    fields f;
    in >> f.flags;
    std::string w;
    while (in >> w) {
      auto eq = w.find('=');
      if (eq == std::string::npos) f.kv.emplace_back(w, "");
      else f.kv.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    return f;
  }

  // Offsets are added to base, the start of the stream being acknowledged: "1-101,201-301" gives
  // two blocks, base+1 to base+101 and base+201 to base+301.
  static void sacks(const std::string& v, Options& o, uint32_t base) {
    std::istringstream in(v);
    std::string b;
    o.nsack = 0;
    while (std::getline(in, b, ',')) {
      auto d = b.find('-');
      o.sack[o.nsack++] = {base + uint32_t(std::stoul(b.substr(0, d))), base + uint32_t(std::stoul(b.substr(d + 1)))};
    }
  }

  void step(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "<") return inbound(parse(in));
    if (cmd == ">") return outbound(parse(in));
    std::string arg;
    in >> arg;
    if (cmd == "accept") {
      auto r = stack_->Accept(tuple_, now_);
      ASSERT_TRUE(r) << r.error().Message();
      ep_ = *r;
    } else if (cmd == "accept-fails") {
      EXPECT_FALSE(stack_->Accept(tuple_, now_));
    } else if (cmd == "refuse") {
      stack_->Refuse(tuple_, now_);
    } else if (cmd == "write") {
      std::vector<uint8_t> b(std::stoul(arg));
      // The pattern runs on across writes: byte k of the stream is k modulo 256, so a second write
      // of 100 starts with value 100.
      for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(written_ + i);
      size_t n = ep_->Write(b, now_);
      EXPECT_EQ(n, b.size());
      written_ += n;
    } else if (cmd == "read") {
      size_t want = std::stoul(arg);
      size_t before = ep_->Readable();
      size_t got = 0;
      // Peek may hand out less than is buffered, so the loop takes piece after piece until want is
      // met or nothing is left. With 80 readable, "read 50" must leave 30.
      while (got < want) {
        auto v = ep_->Peek();
        if (v.empty()) break;
        size_t n = std::min(v.size(), want - got);
        ep_->Consume(n, now_);
        got += n;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(ep_->Readable(), before - std::min(before, want)) << "read bytes stayed in the buffer";
    } else if (cmd == "closewrite") {
      ep_->CloseWrite(now_);
    } else if (cmd == "close") {
      ep_->Close(now_);
    } else if (cmd == "abort") {
      ep_->Abort(now_);
    } else if (cmd == "linger") {
      ep_->SetLinger(std::stoi(arg));
    } else if (cmd == "wait") {
      Time until = now_ + std::chrono::milliseconds(std::stoll(arg));
      // Time jumps from one timer to the next instead of straight to the end, so a timer that is
      // set again inside the wait still fires on time. With timers due after 40 and then 120 ms,
      // "wait 200" advances the stack at 40, 120 and 200.
      while (true) {
        Time t = stack_->NextTimer();
        if (t == Time{} || t > until) break;
        now_ = t;
        stack_->Advance(now_);
      }
      now_ = until;
      stack_->Advance(now_);
    } else if (cmd == "state") {
      ASSERT_TRUE(ep_);
      EXPECT_STREQ(StateName(ep_->state()), arg.c_str());
    } else if (cmd == "err") {
      ASSERT_TRUE(ep_);
      // A word not listed below leaves want as the default Error, and the endpoint is then
      // expected to hold that.
      Error want;
      if (arg == "reset") want = ErrReset;
      if (arg == "timeout") want = ErrTimeout;
      if (arg == "stackclosed") want = ErrStackClosed;
      if (arg == "aborted") want = ErrAborted;
      EXPECT_EQ(ep_->err(), want) << arg << " != " << ep_->err().Message();
    } else if (cmd == "stackclose") {
      stack_->Close(now_);
    } else if (cmd == "drain") {
      out_.clear();
    } else if (cmd == "pending") {
      EXPECT_EQ(stack_->Pending(), std::stoul(arg));
    } else {
      FAIL() << "unknown command " << cmd;
    }
  }

  void inbound(const fields& f) {
    Segment s;
    s.flags = ParseFlags(f.flags);
    s.seq = f.has("seq") ? peerISN_ + uint32_t(f.num("seq")) : peerISN_ + peerNext_;
    s.ack = f.has("ack") ? iss_ + uint32_t(f.num("ack")) : (s.flags & flagACK ? iss_ + stackNext_ : 0);
    s.window = uint16_t(f.has("win") ? f.num("win") : 65535);
    if (f.has("mss")) s.opt.mss = uint16_t(f.num("mss"));
    if (f.has("ws")) s.opt.wscale = int8_t(f.num("ws"));
    if (f.has("sack")) s.opt.sackPermitted = true;
    if (f.has("ts")) {
      auto v = f.get("ts");
      auto c = v.find(',');
      s.opt.ts = true;
      s.opt.tsVal = uint32_t(std::stoul(v.substr(0, c)));
      s.opt.tsEcr = c == std::string::npos ? 0 : uint32_t(std::stoul(v.substr(c + 1)));
    }
    if (f.has("sacks")) sacks(f.get("sacks"), s.opt, iss_);
    std::vector<uint8_t> payload(f.has("len") ? size_t(f.num("len")) : 0);
    // Bytes follow from the stream position, less one for the SYN: seq=101 starts with value 100.
    // A resent range therefore carries the same bytes again.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(s.seq - peerISN_ - 1 + i);
    uint32_t end = s.seq - peerISN_ + uint32_t(payload.size()) + ((s.flags & flagSYN) ? 1 : 0) +
                   ((s.flags & flagFIN) ? 1 : 0);
    // The signed difference moves the default seq only forward and survives wraparound, so a
    // resend doesn't pull it back. A segment sent ahead does move it: after 101, "seq=201 len=100"
    // makes it 301, and filling the gap needs an explicit seq.
    if (int32_t(end - peerNext_) > 0) peerNext_ = end;
    Inject(s, payload);
  }

  void outbound(const fields& f) {
    if (f.flags == "nothing") {
      EXPECT_TRUE(out_.empty()) << out_.size() << " segments sent";
      // Leftovers are dropped so that one surprise doesn't fail the lines after it too.
      out_.clear();
      return;
    }
    Segment s = Next();
    if (::testing::Test::HasFailure() && s.flags == 0) return;
    // Has to come before the relative numbers below, which are counted from iss_.
    if (s.flags & flagSYN) iss_ = s.seq;
    // PSH is masked on both sides, so "> ." also matches a pushed segment, and "P" doesn't demand
    // one.
    EXPECT_EQ(s.flags & ~flagPSH, ParseFlags(f.flags) & ~flagPSH) << "flags";
    uint32_t rseq = s.seq - iss_;
    uint32_t end = rseq + s.Len();
    // Resets are left out because their number need not continue the stack's stream; resends don't
    // move the end back.
    if (!(s.flags & flagRST) && int32_t(end - stackNext_) > 0) stackNext_ = end;
    if (f.has("seq")) {
      EXPECT_EQ(rseq, uint32_t(f.num("seq"))) << "seq";
    }
    if (f.has("ack")) {
      EXPECT_EQ(s.ack - peerISN_, uint32_t(f.num("ack"))) << "ack";
    }
    // Compared with the raw header field, before any window scaling.
    if (f.has("win")) {
      EXPECT_EQ(s.window, f.num("win")) << "window";
    }
    if (f.has("len")) {
      EXPECT_EQ(s.payload.size(), size_t(f.num("len"))) << "len";
    }
    if (f.has("mss")) {
      EXPECT_EQ(s.opt.mss, f.num("mss")) << "mss";
    }
    if (f.has("ws")) {
      EXPECT_EQ(s.opt.wscale, f.num("ws")) << "window scale";
    }
    if (f.has("nows")) {
      EXPECT_EQ(s.opt.wscale, -1) << "window scale";
    }
    if (f.has("sack")) {
      EXPECT_TRUE(s.opt.sackPermitted) << "sack permitted";
    }
    if (f.has("nosack")) {
      EXPECT_FALSE(s.opt.sackPermitted) << "sack permitted";
    }
    if (f.has("ts")) {
      EXPECT_TRUE(s.opt.ts) << "timestamps";
    }
    if (f.has("tsecr")) {
      EXPECT_EQ(s.opt.tsEcr, uint32_t(f.num("tsecr"))) << "timestamp echo";
    }
    if (f.has("nots")) {
      EXPECT_FALSE(s.opt.ts) << "timestamps";
    }
    if (f.has("sacks")) {
      std::string got;
      // Built in the script's own notation and compared as text, so the order of the blocks counts
      // as well.
      for (int i = 0; i < s.opt.nsack; i++) {
        if (i) got += ",";
        got += std::to_string(s.opt.sack[i].left - peerISN_) + "-" + std::to_string(s.opt.sack[i].right - peerISN_);
      }
      EXPECT_EQ(got, f.get("sacks")) << "sack blocks";
    }
  }

  Config cfg_;
  uint32_t peerISN_;
  Tuple tuple_;
  // Starts away from Time{}, which "wait" reads as no timer pending.
  Time now_ = Time(std::chrono::hours(1));
  std::unique_ptr<Stack> stack_;
  std::shared_ptr<Endpoint> ep_;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<uint8_t> last_;
  std::vector<Tuple> requests_;
  uint32_t peerNext_ = 0;
  uint32_t iss_ = 0;
  uint32_t stackNext_ = 0;
  size_t written_ = 0;
};

}  // namespace vrx::tcpip::testutil
