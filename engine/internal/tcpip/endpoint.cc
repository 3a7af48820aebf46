// One TCP connection's state machine: the passive open, acknowledgement
// and windows, loss detection and retransmission (by time over the SACK
// scoreboard, tail-loss probes, timeouts, NewReno without SACK),
// congestion control and the close.
#include <algorithm>
#include <cstring>

#include "engine/internal/tcpip/stack.h"

namespace vrx::tcpip {

namespace {

constexpr uint32_t maxWindow16 = 65535;
// Window shift we offer: 4 MiB fits in 16 bits at 2^7.
constexpr int8_t ourScale = 7;
constexpr int dupThresh = 3;
constexpr int quickAckSegments = 16;
constexpr Duration maxPersist = 60s;
// The longest a receiver may hold back the ACK of a lone segment.
constexpr Duration maxDelayedAck = 200ms;
constexpr Duration minProbe = 10ms;
// The payload of a packet the link cuts into segments: 64 KiB less the
// largest headers.
constexpr uint32_t maxOffloadPayload = 65535 - 60 - 60;
// The send buffer's blocks a segment's payload may span: one more than
// the largest payload fills, as it may start anywhere in the first.
constexpr size_t maxSegmentParts = (65535 + ByteQueue::blockSize - 1) / ByteQueue::blockSize + 1;

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::SynReceived: return "SYN-RECEIVED";
    case State::Established: return "ESTABLISHED";
    case State::CloseWait: return "CLOSE-WAIT";
    case State::LastAck: return "LAST-ACK";
    case State::FinWait1: return "FIN-WAIT-1";
    case State::FinWait2: return "FIN-WAIT-2";
    case State::Closing: return "CLOSING";
    case State::TimeWait: return "TIME-WAIT";
    case State::Closed: return "CLOSED";
  }
  return "?";
}

Endpoint::Endpoint(Stack& stack, const Tuple& tuple) : stack_(&stack), tuple_(tuple), rto_(stack.cfg_.initialRTO) {}

Endpoint::~Endpoint() {
  if (stack_) stack_->held_ -= heldBytes_;
}

Info Endpoint::info() const {
  Info i = stats_;
  i.sendMSS = sndMss_;
  i.sendScale = wsOk_ ? sndScale_ : -1;
  i.recvScale = wsOk_ ? rcvScale_ : -1;
  i.sack = sackOk_;
  i.timestamps = tsOk_;
  i.cwnd = cwnd_;
  i.pacingRate = rate_.PacingRate();
  i.bandwidth = rate_.Bandwidth();
  i.minRtt = rate_.MinRTT();
  i.recvBuffer = rcvBuf_;
  i.srtt = srtt_;
  i.rto = rto_;
  return i;
}

uint32_t Endpoint::tsNow(Time now) const {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - stack_->epoch_).count()) +
         stack_->tsOffset_;
}

void Endpoint::notify() {
  if (onEvent) onEvent();
}

void Endpoint::held() {
  // The records of the segments in flight count as well: at a few
  // thousand segments a window they are no small part of a connection.
  int64_t h = int64_t(sndq_.Held() + rcvq_.Held() + oooBytes_ + sent_.size() * sizeof(sentSeg));
  if (stack_) stack_->held_ += h - heldBytes_;
  heldBytes_ = h;
}

void Endpoint::startPassive(const Segment& syn, uint32_t iss, Time now) {
  const Config& cfg = stack_->cfg_;
  irs_ = syn.seq;
  rcvNxt_ = syn.seq + 1;
  rcvAdv_ = rcvNxt_;
  iss_ = iss;
  sndUna_ = iss;
  sndNxt_ = sndMax_ = iss + 1;
  uint32_t ipOverhead = tuple_.local.v6 ? 60 : 40;
  rcvMss_ = uint16_t(std::min<uint32_t>(cfg.mtu - ipOverhead, 65535));
  uint16_t peer = syn.opt.mss ? syn.opt.mss : (tuple_.local.v6 ? 1220 : 536);
  sndMss_ = std::min(peer, rcvMss_);
  wsOk_ = cfg.windowScaling && syn.opt.wscale >= 0;
  sndScale_ = wsOk_ ? syn.opt.wscale : 0;
  rcvScale_ = wsOk_ ? ourScale : 0;
  sackOk_ = cfg.sack && syn.opt.sackPermitted;
  tsOk_ = cfg.timestamps && syn.opt.ts;
  if (tsOk_) {
    tsRecent_ = syn.opt.tsVal;
    sndMss_ -= 12;
  }
  if (sndMss_ < 64) sndMss_ = 64;
  sndWnd_ = syn.window;  // never scaled on a SYN
  maxSndWnd_ = sndWnd_;
  sndWl1_ = syn.seq;
  sndWl2_ = iss;
  fack_ = rackEnd_ = rtxNext_ = sndUna_ + 1;
  rcvBuf_ = cfg.bufferDefault;
  sndBuf_ = cfg.bufferDefault;
  cwnd_ = cfg.initialWindow * sndMss_;
  rtoAt_ = now + rto_;
  waitAt_ = {};
  tuneStart_ = now;
  synAckAt_ = now;
  sendSynAck(now);
}

// ---- receiving ----

uint32_t Endpoint::rcvWindow() const {
  uint32_t used = uint32_t(std::min<size_t>(rcvq_.Size(), rcvBuf_));
  return rcvBuf_ - used;
}

// The window to put in a segment: never moves the right edge left, and
// moves it right only by a useful amount (silly-window avoidance).
uint16_t Endpoint::advertise() {
  uint32_t win = rcvWindow();
  uint32_t edge = rcvNxt_ + win;
  uint32_t old = rcvAdv_;
  if (seqLT(edge, old)) {
    edge = old;
  } else if (seqGT(edge, old) && seqGT(old, rcvNxt_)) {
    uint32_t grow = edge - old;
    if (grow < std::min<uint32_t>(rcvBuf_ / 2, rcvMss_)) edge = old;
  } else if (!seqGT(old, rcvNxt_) && win < std::min<uint32_t>(rcvBuf_ / 2, rcvMss_)) {
    edge = rcvNxt_;  // a closed window stays closed until it opens usefully
  }
  uint32_t w = edge - rcvNxt_;
  if (state_ == State::SynReceived) {
    w = std::min(w, maxWindow16);
  } else {
    // Rounded up to the scale's unit: rounded down, the edge the peer
    // reads would move left of the one it read before.
    uint32_t unit = 1u << rcvScale_;
    w = std::min<uint32_t>(uint32_t((uint64_t(w) + unit - 1) >> rcvScale_), maxWindow16);
    w = w << rcvScale_;
  }
  if (seqGT(rcvNxt_ + w, rcvAdv_) || seqLE(rcvAdv_, rcvNxt_)) rcvAdv_ = rcvNxt_ + w;
  if ((w == 0) != zeroAdvertised_) {
    zeroAdvertised_ = w == 0;
    if (zeroAdvertised_) stack_->stats_.zeroWindows++;
  }
  return uint16_t(state_ == State::SynReceived ? w : w >> rcvScale_);
}

bool Endpoint::acceptable(const Segment& seg) const {
  uint32_t wnd = seqGT(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0;
  uint32_t len = seg.Len();
  if (len == 0) {
    if (wnd == 0) return seg.seq == rcvNxt_;
    return seqLE(rcvNxt_, seg.seq) && seqLT(seg.seq, rcvNxt_ + wnd);
  }
  if (wnd == 0) return false;
  bool first = seqLE(rcvNxt_, seg.seq) && seqLT(seg.seq, rcvNxt_ + wnd);
  uint32_t last = seg.seq + len - 1;
  bool end = seqLE(rcvNxt_, last) && seqLT(last, rcvNxt_ + wnd);
  return first || end;
}

void Endpoint::input(const Segment& seg, Time now) {
  auto keep = shared_from_this();
  if (state_ == State::Closed) return;

  if (state_ == State::SynReceived && (seg.flags & flagSYN) && !(seg.flags & (flagACK | flagRST))) {
    if (seg.seq == irs_) sendSynAck(now);  // the peer did not hear ours yet
    return;
  }

  // RST: exactly at rcvNxt resets, elsewhere in the window earns a
  // challenge ACK, outside it is ignored.
  if (seg.flags & flagRST) {
    uint32_t wnd = std::max<uint32_t>(seqGT(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0, 1);
    if (seg.seq == rcvNxt_) {
      if (state_ == State::TimeWait) {
        finish({});
      } else {
        finish(ErrReset);
      }
    } else if (seqLT(rcvNxt_, seg.seq) && seqLT(seg.seq, rcvNxt_ + wnd)) {
      sendAck(now);
    }
    return;
  }

  if (tsOk_ && seg.opt.ts && state_ != State::SynReceived && int32_t(seg.opt.tsVal - tsRecent_) < 0) {
    // An old duplicate (PAWS).
    sendAck(now);
    return;
  }

  if (!acceptable(seg)) {
    if (state_ == State::SynReceived && (seg.flags & flagACK)) {
      // fall through to the ACK check, which resets a bad one
    } else {
      sendAck(now);
      return;
    }
  }

  if (seg.flags & flagSYN) {
    // A SYN on a synchronised connection: challenge, never reset.
    sendAck(now);
    return;
  }
  if (!(seg.flags & flagACK)) return;

  if (state_ == State::SynReceived) {
    if (!(seqLT(sndUna_, seg.ack) && seqLE(seg.ack, sndNxt_))) {
      Segment rst;
      rst.tuple = tuple_;
      rst.seq = seg.ack;
      rst.flags = flagRST;
      stack_->emit(rst, {});
      stack_->stats_.resetsSent++;
      return;
    }
    sndUna_ = seg.ack;
    sndWnd_ = uint32_t(seg.window) << sndScale_;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    sndWl1_ = seg.seq;
    sndWl2_ = seg.ack;
    rtoAt_ = {};
    // The handshake's round trip sets the first pacing rate; a repeated
    // SYN-ACK leaves it unknown.
    Duration connect = retries_ == 0 ? now - synAckAt_ : Duration{};
    retries_ = 0;
    waitAt_ = {};
    if (tsOk_ && seg.opt.ts && seg.opt.tsEcr) {
      int32_t ms = int32_t(tsNow(now) - seg.opt.tsEcr);
      rttSample(std::chrono::milliseconds(ms));
      connect = ms >= 0 ? Duration(std::chrono::milliseconds(ms)) : Duration{};
    }
    rate_.Init(sndMss_, connect, uint64_t(iss_) << 32 | irs_, now);
    setState(State::Established, now);
    notify();  // the handshake's end
  }

  if (tsOk_ && seg.opt.ts && seqLE(seg.seq, rcvNxt_)) tsRecent_ = seg.opt.tsVal;

  processAck(seg, now);
  if (state_ == State::Closed) return;

  if (!seg.payload.empty()) {
    if (closed_ && state_ != State::TimeWait) {
      // Data for a connection its owner closed: nobody will read it.
      Abort(now);
      return;
    }
    processData(seg, now);
  }
  if (seg.flags & flagFIN) {
    uint32_t fin = seg.seq + uint32_t(seg.payload.size());
    if (!finReceived_) {
      finPending_ = true;
      finSeq_ = fin;
    }
  }
  if (finPending_ && !finReceived_ && finSeq_ == rcvNxt_ && ooo_.empty()) processFin(now);
  else if ((seg.flags & flagFIN) && finReceived_ && state_ == State::TimeWait) {
    sendAck(now);  // the peer missed our ACK of its FIN
    waitAt_ = now + stack_->cfg_.timeWait;
  }
  output(now);
  held();
  stack_->reschedule(*this);
}

void Endpoint::processAck(const Segment& seg, Time now) {
  uint32_t ack = seg.ack;
  if (seqGT(ack, sndMax_)) {
    sendAck(now);  // acknowledges what we never sent
    return;
  }
  uint32_t prevWnd = sndWnd_;
  // Window update from newer segments only.
  if (seqLT(sndWl1_, seg.seq) || (sndWl1_ == seg.seq && seqLE(sndWl2_, ack))) {
    sndWnd_ = uint32_t(seg.window) << sndScale_;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    sndWl1_ = seg.seq;
    sndWl2_ = ack;
    if (sndWnd_ > 0) {
      persistAt_ = {};
      persistBackoff_ = 0;
    }
  }
  // Bytes this ACK newly reports delivered, acknowledged or selectively.
  uint32_t deliveredBefore = sndUna_ + sackedBytes_;
  // The cumulative part first: a segment it covers is no reordering
  // evidence against the blocks of the same ACK.
  bool newAck = seqGT(ack, sndUna_);
  bool progress = newAck;
  if (newAck) {
    onNewAck(ack - sndUna_, seg, now);
    if (state_ == State::Closed) return;
  }
  if (sackOk_ && seg.opt.nsack) {
    stack_->stats_.sackedAcks++;
    if (updateSack(seg, now)) progress = true;
  }

  if (!newAck && ack == sndUna_ && seg.payload.empty() && !(seg.flags & flagFIN) && sndWnd_ == prevWnd &&
             sndMax_ != sndUna_) {
    dupAcks_++;
    if (inRecovery_) {
      if (!sackOk_) cwnd_ += sndMss_;  // NewReno inflation
    } else if (!sackOk_ && dupAcks_ >= dupThresh && sentHead_ < sent_.size() && !rtoRecovery_) {
      markLost(sent_[sentHead_], now);
    }
    // Without SACK a lost retransmission of the first hole would wait for
    // a timeout, and after a timeout every segment goes again, one of
    // which is as likely lost: timeouts chain. Duplicates arriving more
    // than a round trip after the hole went again were sent after it, so
    // it was lost again.
    if (!sackOk_ && (inRecovery_ || rtoRecovery_) && dupAcks_ >= dupThresh && sentHead_ < sent_.size()) {
      sentSeg& h = sent_[sentHead_];
      if (h.rtx && !h.lost && srtt_ > Duration{} && now - h.xmit > srtt_ + srtt_ / 4) markLost(h, now);
    }
  }
  if (progress) {
    probing_ = false;
    detectLoss(now);
  }
  int32_t newly = int32_t(sndUna_ + sackedBytes_ - deliveredBefore);
  uint32_t delivered = newly > 0 ? uint32_t(newly) : 0;
  rate_.Acked(delivered, pipe(), now);
  if (lostBytes_ > 0 && !inRecovery_ && !rtoRecovery_) enterRecovery(now);
  updateWindow(delivered);
  if (progress) armProbe(now);
}

void Endpoint::onNewAck(uint32_t acked, const Segment& seg, Time now) {
  // Bytes of data acknowledged; the FIN takes a sequence number but no byte.
  uint32_t dataAcked = std::min<uint32_t>(acked, uint32_t(sndq_.Size()));
  // The FIN is the last sequence number: an ACK beyond the data covers it.
  if (finQueued_ && acked > sndq_.Size()) finAcked_ = true;
  sndq_.Consume(dataAcked);
  sndUna_ = seg.ack;
  if (seqLT(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
  retries_ = 0;
  dupAcks_ = 0;
  // Off the scoreboard; the newest segment delivered by its first
  // transmission times the round trip.
  Time timed{};
  while (sentHead_ < sent_.size()) {
    sentSeg& s = sent_[sentHead_];
    if (seqGT(s.seq + s.len, sndUna_)) {
      if (seqLT(s.seq, sndUna_)) {  // acknowledged in part
        uint32_t cut = sndUna_ - s.seq;
        if (s.sacked) sackedBytes_ -= cut;
        if (s.lost) lostBytes_ -= cut;
        s.seq = sndUna_;
        s.len -= cut;
      }
      break;
    }
    if (s.sacked) {
      sackedBytes_ -= s.len;
    } else {
      if (s.lost) {
        lostBytes_ -= s.len;
        if (s.counted) rate_.NotLost(s.len);
      }
      delivered(s, now);
      if (!s.rtx) timed = s.xmit;
    }
    sentHead_++;
  }
  if (sentHead_ == sent_.size()) {
    sentHead_ = 0;
    // An idle connection keeps room for a short flight's records only.
    if (sent_.capacity() > 16) std::vector<sentSeg>().swap(sent_);
    else sent_.clear();
  } else if (sentHead_ >= 64 && 2 * sentHead_ >= sent_.size()) {
    sent_.erase(sent_.begin(), sent_.begin() + ptrdiff_t(sentHead_));
    sentHead_ = 0;
  }

  // RTT.
  Duration measured{};
  if (timed != Time{}) {
    measured = now - timed;
    rttSample(measured);
  } else if (tsOk_ && seg.opt.ts && seg.opt.tsEcr) {
    rttSample(std::chrono::milliseconds(int32_t(tsNow(now) - seg.opt.tsEcr)));
  }

  if (rtoRecovery_ && seqGE(sndUna_, recover_)) {
    rtoRecovery_ = false;
    cwnd_ = std::max(cwnd_, std::min(priorCwnd_, rate_.Window()));
  }
  if (inRecovery_) {
    if (seqGE(seg.ack, recover_)) {
      inRecovery_ = false;
      cwnd_ = std::max(cwnd_, std::min(priorCwnd_, rate_.Window()));
    } else if (!sackOk_ && sentHead_ < sent_.size()) {
      // Partial ACK: the next hole is lost too.
      cwnd_ = cwnd_ > dataAcked ? cwnd_ - dataAcked + sndMss_ : sndMss_;
      if (!sent_[sentHead_].lost) markLost(sent_[sentHead_], now);
    }
  }
  // The send buffer follows the congestion window so a fast path is never
  // starved by it.
  const Config& cfg = stack_->cfg_;
  if (sndBuf_ < cfg.bufferMax && 2 * uint64_t(cwnd_) > sndBuf_ && stack_->held_ < cfg.memoryCap)
    sndBuf_ = uint32_t(std::min<uint64_t>(cfg.bufferMax, 2 * uint64_t(cwnd_)));

  if (sndUna_ == sndMax_) {
    rtoAt_ = {};
  } else {
    rtoAt_ = now + rto_;
  }
  if (finAcked_) {
    switch (state_) {
      case State::FinWait1:
        setState(State::FinWait2, now);
        break;
      case State::Closing:
        setState(State::TimeWait, now);
        break;
      case State::LastAck:
        finish({});
        return;
      default:
        break;
    }
  }
  notify();
}

// Marks the segments the blocks cover; true when any was new.
bool Endpoint::updateSack(const Segment& seg, Time now) {
  bool any = false;
  for (int i = 0; i < seg.opt.nsack; i++) {
    SackBlock b = seg.opt.sack[i];
    if (!seqLT(b.left, b.right) || seqGT(b.right, sndMax_)) continue;  // nonsense
    // A duplicate is reported below the acknowledgement, or as a first
    // block inside the second.
    bool dup = seqLE(b.right, sndUna_) ||
               (i == 0 && seg.opt.nsack > 1 && seqLE(seg.opt.sack[1].left, b.left) && seqLE(b.right, seg.opt.sack[1].right));
    if (dup) {
      // Something was sent again needlessly, or the path duplicates.
      // Either way loss waits longer, by one more quarter round trip at
      // most once a round trip.
      duplicateReported(b, now);
      reordering_ = true;
      if (now - reorderWiden_ > srtt_ && reorderSteps_ < 16) {
        reorderSteps_++;
        reorderWiden_ = now;
      }
      recoveriesSinceWiden_ = 0;
      continue;
    }
    if (seqLT(b.left, sndUna_)) b.left = sndUna_;
    for (size_t j = sentAt(b.left); j < sent_.size(); j++) {
      sentSeg& s = sent_[j];
      if (seqGT(s.seq + s.len, b.right)) break;
      if (s.sacked) continue;
      s.sacked = true;
      sackedBytes_ += s.len;
      if (s.lost) {
        s.lost = false;
        lostBytes_ -= s.len;
        if (s.counted) rate_.NotLost(s.len);
      }
      delivered(s, now);
      any = true;
    }
  }
  return any;
}

// Once every retransmission of the last recovery came back reported as a
// duplicate, nothing was lost: the original segments were only late, and
// the window, threshold and curve go back to what they were before it.
void Endpoint::duplicateReported(const SackBlock& b, Time now) {
  if (undoRetrans_ <= 0 || seqLT(b.left, undoFrom_)) return;
  if (seqGT(b.right, sndUna_)) {
    // Still on the scoreboard: only a copy we sent again counts, not one
    // the path duplicated.
    size_t j = sentAt(b.left);
    if (j == sent_.size() || !sent_[j].rtx || sent_[j].seq != b.left) return;
  }
  int32_t segs = int32_t((b.right - b.left + sndMss_ - 1) / sndMss_);
  undoRetrans_ = std::max(0, undoRetrans_ - std::max(segs, 1));
  if (undoRetrans_ > 0 || lostBytes_ > 0) return;
  undoRetrans_ = -1;
  cwnd_ = std::max(cwnd_, priorCwnd_);
  rate_.Spurious(now);
  inRecovery_ = false;
  stats_.undone++;
}

size_t Endpoint::sentAt(uint32_t seq) const {
  auto it = std::lower_bound(sent_.begin() + ptrdiff_t(sentHead_), sent_.end(), seq,
                             [](const sentSeg& s, uint32_t q) { return seqLT(s.seq, q); });
  return size_t(it - sent_.begin());
}

// A segment reached the peer: the latest-sent such segment sets the mark
// that older, undelivered ones are measured against.
void Endpoint::delivered(const sentSeg& s, Time now) {
  Duration rtt = now - s.xmit;
  uint32_t end = s.seq + s.len;
  rate_.Delivered(s.rate, s.xmit, s.rtx ? Duration{} : rtt, s.clean, now);
  // Something sent since the recovery began arrived: a round trip of
  // recovery has passed.
  if (conserving_ && s.xmit >= recoveryAt_) conserving_ = false;
  // Faster than any round trip: it was the first transmission that
  // arrived, not this one.
  if (s.rtx && minRtt_ != Duration::max() && rtt < minRtt_) return;
  if (!s.rtx) {
    minRtt_ = std::min(minRtt_, rtt);
    if (seqLT(end, fack_)) reordering_ = true;  // overtaken by later data
  }
  if (seqGT(end, fack_)) fack_ = end;
  if (s.xmit > rackXmit_ || (s.xmit == rackXmit_ && seqGT(end, rackEnd_))) {
    rackXmit_ = s.xmit;
    rackEnd_ = end;
    rackRtt_ = rtt;
  }
}

// How long a segment may trail one sent after it before it counts as
// lost: a quarter of the path's round trip, one more for each step the
// peer's duplicate reports added, at most a smoothed round trip; none once
// enough later data arrived (or while recovering) on a path that never
// reordered.
Duration Endpoint::reorderWindow() const {
  if (!reordering_ && (inRecovery_ || sackedBytes_ >= uint32_t(dupThresh) * sndMss_)) return {};
  if (minRtt_ == Duration::max()) return {};
  Duration w = minRtt_ * reorderSteps_ / 4;
  if (srtt_ > Duration{}) w = std::min(w, srtt_);
  return w;
}

void Endpoint::detectLoss(Time now) {
  reorderAt_ = {};
  // Without SACK only the cumulative acknowledgement tells what arrived:
  // segments beyond it sent before a retransmission that was delivered
  // may well sit in the peer's queue, and marking them lost by time would
  // send the whole flight again. Duplicate and partial acknowledgements
  // find the holes there, one a round trip.
  if (!sackOk_ || rackXmit_ == Time{}) return;
  Duration reo = reorderWindow();
  for (size_t i = sentHead_; i < sent_.size(); i++) {
    sentSeg& s = sent_[i];
    if (s.sacked || s.lost) continue;
    bool before = s.xmit < rackXmit_ || (s.xmit == rackXmit_ && seqLT(s.seq + s.len, rackEnd_));
    if (!before) {
      // First transmissions leave in sequence order, and a retransmission
      // leaves after its first: nothing further on was sent earlier.
      if (!s.rtx) break;
      continue;
    }
    Time due = s.xmit + rackRtt_ + reo;
    if (due <= now) {
      markLost(s, now);
    } else if (reorderAt_ == Time{} || due < reorderAt_) {
      reorderAt_ = due;
    }
  }
}

void Endpoint::markLost(sentSeg& s, Time now, bool detected) {
  if (lostBytes_ == 0 || seqLT(s.seq, rtxNext_)) rtxNext_ = s.seq;
  s.lost = true;
  lostBytes_ += s.len;
  s.counted = detected;
  if (detected) {
    lostNow_ += s.len;
    rate_.Lost(s.rate, s.num, s.len, pipe(), now);
  }
}

void Endpoint::enterRecovery(Time now) {
  priorCwnd_ = cwnd_;
  undoFrom_ = sndUna_;
  undoRetrans_ = 0;
  inRecovery_ = true;
  recover_ = sndMax_;
  // For the first round trip the flight stays what it is: a segment
  // leaves for each one delivered, none for those lost.
  conserving_ = true;
  recoveryAt_ = now;
  cwnd_ = std::max(pipe(), uint32_t(sndMss_));
  lostNow_ = 0;
  stats_.fastRecoveries++;
  // Sixteen recoveries without a needless retransmission: the path may
  // have stopped reordering so much.
  if (++recoveriesSinceWiden_ >= 16) {
    reorderSteps_ = 1;
    recoveriesSinceWiden_ = 0;
  }
  // The first lost segment goes at once, whatever the pipe says.
  sendOne(now, true);
  armProbe(now);
}

// The window follows the model's in-flight limit, growing toward it by
// what each acknowledgement reports delivered and dropping to it at once.
// In the first round trip of a recovery it holds the flight instead:
// losses take from it, deliveries let as much go again.
void Endpoint::updateWindow(uint32_t delivered) {
  uint32_t lost = std::exchange(lostNow_, 0);
  if (inRecovery_ && conserving_) {
    uint32_t kept = cwnd_ > lost ? cwnd_ - lost : 0;
    cwnd_ = std::max(kept, pipe() + delivered);
  } else {
    cwnd_ = std::min(cwnd_ + delivered, rate_.Window());
  }
  cwnd_ = std::max(cwnd_, uint32_t(sndMss_));
}

// Bytes in flight as the sender estimates them: sent, neither
// acknowledged nor selectively acknowledged, and not counted lost.
uint32_t Endpoint::pipe() const {
  uint32_t out = sndMax_ - sndUna_;
  return out - std::min(out, sackedBytes_ + lostBytes_);
}

void Endpoint::processData(const Segment& seg, Time now) {
  if (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2) return;
  uint32_t seq = seg.seq;
  auto data = seg.payload;
  // Trim what we have already.
  if (seqLT(seq, rcvNxt_)) {
    uint32_t dup = rcvNxt_ - seq;
    if (dup >= data.size()) {
      scheduleAck(true, now);
      return;
    }
    data = data.subspan(dup);
    seq = rcvNxt_;
  }
  // Trim what lies beyond the window.
  uint32_t wnd = seqGT(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0;
  uint32_t off = seq - rcvNxt_;
  if (off >= wnd) {
    scheduleAck(true, now);
    return;
  }
  if (data.size() > wnd - off) data = data.first(wnd - off);

  if (off == 0) {
    rcvq_.Append(data);
    rcvNxt_ += uint32_t(data.size());
    rcvBase_ += data.size();
    bool hadHoles = !ooo_.empty();
    deliverInOrder();
    ackUrgent_ = ackUrgent_ || hadHoles;
    scheduleAck(hadHoles, now);
    notify();
  } else {
    uint64_t at = rcvBase_ + off;
    // A segment that only extends a range held already changes nothing a
    // batch's ACK will not tell (its first block is the newest range); a
    // new range is told at once.
    auto next = ooo_.lower_bound(at);
    bool extends = next != ooo_.begin() && std::prev(next)->first + std::prev(next)->second.size() == at;
    if (!extends) ackUrgent_ = true;
    auto it = ooo_.find(at);
    if (it == ooo_.end() || it->second.size() < data.size()) {
      // A segment of 9 KB takes a 16 KiB block: the blocks may take twice
      // the window before in-window data is dropped.
      if (oooBytes_ + data.size() <= 2 * size_t(rcvBuf_)) {
        auto buf = bufpool::Get(data.size());
        std::memcpy(buf.data(), data.data(), data.size());
        if (it != ooo_.end()) {
          oooBytes_ -= it->second.capacity();
          bufpool::Put(std::move(it->second));
          it->second = std::move(buf);
        } else {
          ooo_.emplace(at, std::move(buf));
        }
        oooBytes_ += ooo_[at].capacity();
      }
    }
    lastOOO_ = at;
    scheduleAck(true, now);  // out of order: tell the sender at once
  }
}

void Endpoint::deliverInOrder() {
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    uint64_t start = it->first;
    if (start > rcvBase_) break;
    uint64_t end = start + it->second.size();
    if (end > rcvBase_) {
      size_t skip = size_t(rcvBase_ - start);
      rcvq_.Append(it->second.Span().subspan(skip));
      rcvNxt_ += uint32_t(end - rcvBase_);
      rcvBase_ = end;
    }
    oooBytes_ -= it->second.capacity();
    bufpool::Put(std::move(it->second));
    ooo_.erase(it);
  }
}

void Endpoint::processFin(Time now) {
  finReceived_ = true;
  finPending_ = false;
  rcvNxt_ += 1;
  switch (state_) {
    case State::Established:
      setState(State::CloseWait, now);
      break;
    case State::FinWait1:
      setState(finAcked_ ? State::TimeWait : State::Closing, now);
      break;
    case State::FinWait2:
      setState(State::TimeWait, now);
      break;
    default:
      break;
  }
  scheduleAck(true, now);
  notify();
}

void Endpoint::scheduleAck(bool quick, Time now) {
  unacked_++;
  if (quick || quickAcks_ > 0 || unacked_ >= 2) {
    if (quickAcks_ > 0) quickAcks_--;
    ackAt_ = now;  // sent by output() below
  } else if (ackAt_ == Time{}) {
    ackAt_ = now + stack_->cfg_.delayedAck;
  }
}

void Endpoint::autotune(Time now) {
  const Config& cfg = stack_->cfg_;
  Duration rtt = srtt_ > Duration{} ? srtt_ : Duration(100ms);
  Duration elapsed = now - tuneStart_;
  if (elapsed < rtt) return;
  // What the reader took in one round trip: a reader that drains slowly
  // over several round trips earns nothing by its total.
  uint64_t perRtt = uint64_t(double(tuneCopied_) * double(rtt.count()) / double(elapsed.count()));
  // The reader drained a good part of the buffer within one round trip:
  // a larger window lets the sender go faster.
  if (perRtt * 2 > rcvBuf_ && rcvBuf_ < cfg.bufferMax && stack_->held_ < cfg.memoryCap) {
    rcvBuf_ = uint32_t(std::min<uint64_t>(cfg.bufferMax, std::max<uint64_t>(2 * uint64_t(rcvBuf_), 2 * perRtt)));
  }
  tuneStart_ = now;
  tuneCopied_ = 0;
}

std::span<const uint8_t> Endpoint::Peek() { return rcvq_.Front(); }

void Endpoint::Consume(size_t n, Time now) {
  n = std::min(n, rcvq_.Size());
  if (n == 0) return;
  rcvq_.Consume(n);
  // What arrived before the connection ended stays readable after it.
  if (!stack_) return;
  tuneCopied_ += n;
  autotune(now);
  maybeWindowUpdate(now);
  held();
  stack_->reschedule(*this);
}

void Endpoint::maybeWindowUpdate(Time now) {
  if (state_ == State::Closed || state_ == State::TimeWait || state_ == State::SynReceived) return;
  uint32_t adv = seqGT(rcvAdv_, rcvNxt_) ? rcvAdv_ - rcvNxt_ : 0;
  uint32_t win = rcvWindow();
  // Tell the sender when the window opened by two segments or half the
  // buffer.
  if (win > adv && (win - adv >= 2u * rcvMss_ || win - adv >= rcvBuf_ / 2)) sendAck(now);
}

// ---- sending ----

size_t Endpoint::WriteRoom() const noexcept {
  if (finQueued_ || state_ == State::Closed || !stack_) return 0;
  return sndq_.Size() >= sndBuf_ ? 0 : sndBuf_ - sndq_.Size();
}

size_t Endpoint::Append(std::span<const uint8_t> b) {
  if (state_ != State::Established && state_ != State::CloseWait) return 0;
  size_t n = std::min(b.size(), WriteRoom());
  if (n > 0) sndq_.Append(b.first(n));
  return n;
}

void Endpoint::Flush(Time now) {
  if (!stack_ || state_ == State::Closed) return;
  output(now);
  held();
  stack_->reschedule(*this);
}

size_t Endpoint::Write(std::span<const uint8_t> b, Time now) {
  size_t n = Append(b);
  if (n > 0) Flush(now);
  return n;
}

void Endpoint::CloseWrite(Time now) {
  if (finQueued_ || state_ == State::Closed || !stack_) return;
  // Only a writer waits on this change: for room, which it will now never
  // get. A reader waits for the peer; waking it would only send it back to
  // sleep.
  const bool writerMayWait = WriteRoom() == 0;
  finQueued_ = true;
  if (state_ == State::Established) setState(State::FinWait1, now);
  else if (state_ == State::CloseWait) setState(State::LastAck, now);
  else if (state_ == State::SynReceived) {
    Abort(now);
    return;
  }
  if (writerMayWait) notify();
  output(now);
  held();  // the FIN's record
  stack_->reschedule(*this);
}

void Endpoint::Close(Time now) {
  if (closed_ || !stack_) return;
  closed_ = true;
  if (state_ == State::Closed) return;
  if (linger_ == 0 || !rcvq_.Empty() || !ooo_.empty() || state_ == State::SynReceived) {
    Abort(now);
    return;
  }
  CloseWrite(now);
  if (state_ == State::FinWait2) waitAt_ = now + stack_->cfg_.finWait2;
  stack_->reschedule(*this);
}

void Endpoint::Abort(Time now) {
  if (state_ == State::Closed || !stack_) return;
  if (state_ != State::TimeWait) sendReset(now);
  aborted_ = true;
  finish(ErrAborted);
}

void Endpoint::sendReset(Time now) {
  Segment rst;
  rst.tuple = tuple_;
  rst.seq = sndNxt_;
  rst.ack = rcvNxt_;
  rst.flags = flagRST | flagACK;
  stack_->emit(rst, {});
  stack_->stats_.resetsSent++;
}

void Endpoint::sendSynAck(Time now) {
  Segment s;
  s.tuple = tuple_;
  s.seq = iss_;
  s.ack = rcvNxt_;
  s.flags = flagSYN | flagACK;
  s.window = advertise();
  s.opt.mss = rcvMss_;
  if (wsOk_) s.opt.wscale = rcvScale_;
  s.opt.sackPermitted = sackOk_;
  if (tsOk_) {
    s.opt.ts = true;
    s.opt.tsVal = tsNow(now);
    s.opt.tsEcr = tsRecent_;
  }
  stack_->emit(s, {});
}

void Endpoint::sendSegment(uint32_t seq, size_t len, uint8_t flags, Time now) {
  Segment s;
  s.tuple = tuple_;
  s.seq = seq;
  s.ack = rcvNxt_;
  s.flags = flags | flagACK;
  s.window = advertise();
  if (tsOk_) {
    s.opt.ts = true;
    s.opt.tsVal = tsNow(now);
    s.opt.tsEcr = tsRecent_;
  }
  if (sackOk_ && !ooo_.empty()) {
    // The block holding the latest arrival first, then the rest in order.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto& [at, buf] : ooo_) {
      uint64_t end = at + buf.size();
      if (!ranges.empty() && at <= ranges.back().second) ranges.back().second = std::max(ranges.back().second, end);
      else ranges.emplace_back(at, end);
    }
    int room = tsOk_ ? 3 : 4;
    auto put = [&](std::pair<uint64_t, uint64_t> r) {
      if (s.opt.nsack >= room) return;
      s.opt.sack[s.opt.nsack++] = {uint32_t(rcvNxt_ + (r.first - rcvBase_)), uint32_t(rcvNxt_ + (r.second - rcvBase_))};
    };
    for (auto& r : ranges) {
      if (r.first <= lastOOO_ && lastOOO_ < r.second) {
        put(r);
        break;
      }
    }
    for (auto& r : ranges) {
      if (!(r.first <= lastOOO_ && lastOOO_ < r.second)) put(r);
    }
  }
  std::array<std::span<const uint8_t>, maxSegmentParts> parts;
  size_t nparts = 0;
  size_t off = seq - sndUna_;
  size_t got = 0;
  while (got < len && nparts < parts.size()) {
    auto p = sndq_.At(off + got, len - got);
    if (p.empty()) break;
    parts[nparts++] = p;
    got += p.size();
  }
  stack_->outSegment_ = sndMss_;
  stack_->emit(s, {parts.data(), nparts});
  unacked_ = 0;
  ackAt_ = {};
  ackUrgent_ = false;
}

// Sends one segment if the windows allow, a lost one before new data;
// true when one left.
bool Endpoint::sendOne(Time now, bool force) {
  if (finAcked_) return false;
  uint32_t mss = sndMss_;
  if (lostBytes_ > 0) {
    if (!force && pipe() >= cwnd_) return false;
    for (size_t i = sentAt(rtxNext_); i < sent_.size(); i++) {
      if (sent_[i].lost) {
        rtxNext_ = sent_[i].seq;
        if (!force && !paced(sent_[i].len, now)) return false;
        retransmit(sent_[i], now);
        return true;
      }
    }
  }
  uint32_t dataEnd = sndUna_ + uint32_t(sndq_.Size());
  uint32_t avail = seqLT(sndNxt_, dataEnd) ? dataEnd - sndNxt_ : 0;
  uint32_t wndEdge = sndUna_ + sndWnd_;
  uint32_t wnd = seqLT(sndNxt_, wndEdge) ? wndEdge - sndNxt_ : 0;
  uint32_t cw = cwnd_;
  if (!inRecovery_ && dupAcks_ > 0 && dupAcks_ < dupThresh) cw += uint32_t(dupAcks_) * mss;  // limited transmit
  uint32_t p = pipe();
  uint32_t room = p < cw ? cw - p : 0;
  if (force && room < mss) room = mss;
  // Where the link cuts segments itself, one packet carries as many whole
  // segments as fit; not with SACK blocks, which would make each too long.
  uint32_t most = mss;
  if (stack_->cfg_.segmentOffload && ooo_.empty()) most = std::max(mss, maxOffloadPayload / mss * mss);
  uint32_t n = std::min({avail, most, wnd, room});
  bool finSent = seqGT(sndNxt_, dataEnd);
  bool finNow = finQueued_ && !finSent && sndNxt_ + n == dataEnd && (n > 0 || room > 0);
  if (n == 0 && !finNow) return false;
  // Sender silly-window avoidance: a small segment only when it carries
  // everything queued, or the window will not get any bigger.
  if (n > 0 && n < mss && n < avail && n < maxSndWnd_ / 2 && !force) return false;
  uint32_t len = n + (finNow ? 1u : 0u);
  if (!force && !paced(len, now)) return false;
  uint8_t flags = n ? flagPSH : 0;
  if (finNow) flags |= flagFIN;
  sendSegment(sndNxt_, n, flags, now);
  bool clean = sndUna_ == sndMax_;
  sent_.push_back({.seq = sndNxt_, .len = len, .xmit = now, .fin = finNow, .clean = clean, .num = segNum_++});
  sndNxt_ += len;
  sndMax_ = seqMax(sndMax_, sndNxt_);
  sent_.back().rate = rate_.Sent(len, pipe(), now);
  if (rtoAt_ == Time{}) rtoAt_ = now + rto_;
  return true;
}

// Whether the pacer lets a segment of len bytes go now; if not, the
// sender's timer wakes it when it may.
bool Endpoint::paced(uint32_t len, Time now) {
  auto r = rate_.Ready(len, now);
  if (r.ok) return true;
  paceAt_ = now + r.wait;
  return false;
}

void Endpoint::retransmit(sentSeg& s, Time now) {
  uint32_t n = s.len - (s.fin ? 1 : 0);
  sendSegment(s.seq, n, uint8_t((n ? flagPSH : 0) | (s.fin ? flagFIN : 0)), now);
  if (s.lost) {
    s.lost = false;
    lostBytes_ -= s.len;
  }
  s.rtx = true;
  s.clean = false;
  s.xmit = now;
  s.rate = rate_.Sent(s.len, pipe(), now);
  if (undoRetrans_ >= 0) undoRetrans_++;
  stats_.retransmits++;
  stack_->stats_.retransmits++;
  if (rtoAt_ == Time{}) rtoAt_ = now + rto_;
}

// A tail-loss probe waits two round trips after the last send or
// delivery: if the last segments of a flight were lost, nothing else
// would reveal it before the retransmission timeout. While recovering too:
// a lost retransmission with everything sent after it lost as well leaves
// the pipe full of segments no acknowledgement will ever clear.
void Endpoint::armProbe(Time now) {
  probeAt_ = {};
  if (!sackOk_ || probing_ || rtoRecovery_ || srtt_ == Duration{} || sndUna_ == sndMax_ ||
      state_ == State::SynReceived)
    return;
  Duration pto = std::max<Duration>(2 * srtt_, minProbe);
  if (sndMax_ - sndUna_ <= sndMss_) pto += maxDelayedAck;
  Time at = now + pto;
  if (rtoAt_ != Time{} && at >= rtoAt_) return;
  probeAt_ = at;
}

// Sends a segment counted lost or new data if the windows take it, else
// the last segment again: its acknowledgement shows what was lost before
// it.
void Endpoint::probe(Time now) {
  probeAt_ = {};
  probing_ = true;
  stats_.probes++;
  if (sendOne(now, true)) {
    rtoAt_ = now + rto_;
    return;
  }
  for (size_t i = sent_.size(); i > sentHead_; i--) {
    if (!sent_[i - 1].sacked) {
      retransmit(sent_[i - 1], now);
      break;
    }
  }
  rtoAt_ = now + rto_;
}

void Endpoint::output(Time now) {
  if (state_ == State::Closed || state_ == State::SynReceived || state_ == State::TimeWait) {
    if (state_ == State::TimeWait && ackAt_ != Time{} && ackAt_ <= now) sendAck(now);
    return;
  }
  bool sent = false;
  uint32_t max = sndMax_;
  if (paceAt_ != Time{} && paceAt_ <= now) paceAt_ = {};
  for (int i = 0; i < 1024 && paceAt_ == Time{}; i++) {
    if (!sendOne(now, false)) break;
    sent = true;
  }
  // Neither the window nor the pacer held the sender back, so it has
  // less to send than the path takes (or the peer's window holds it):
  // the rates sampled meanwhile are no measure of the path.
  if (paceAt_ == Time{} && lostBytes_ == 0 && pipe() + sndMss_ <= cwnd_) rate_.AppLimited(pipe());
  if (sndMax_ != max && probeAt_ == Time{}) armProbe(now);
  if (!sent && ackAt_ != Time{} && ackAt_ <= now) {
    if (stack_->batching_ && !ackUrgent_) stack_->holdAck(*this);
    else sendAck(now);
  }
  // Zero window with data waiting and nothing in flight: probe.
  uint32_t dataEnd = sndUna_ + uint32_t(sndq_.Size());
  if (sndWnd_ == 0 && sndUna_ == sndMax_ && (seqLT(sndNxt_, dataEnd) || (finQueued_ && !finAcked_)) &&
      persistAt_ == Time{}) {
    Duration d = std::max(rto_, stack_->cfg_.minRTO);
    persistAt_ = now + d;
    rtoAt_ = {};
  }
}

void Endpoint::rttSample(Duration r) {
  if (r < Duration{}) return;
  if (r < 1ms) r = 1ms;
  if (srtt_ == Duration{}) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  const Config& cfg = stack_->cfg_;
  // The floor bounds the variance term, not the sum: on a path whose
  // round trip hardly varies, a timeout just past it fires as soon as a
  // queue adds a few milliseconds, and then every segment goes again.
  rto_ = std::min(srtt_ + std::max<Duration>(cfg.minRTO, 4 * rttvar_), cfg.maxRTO);
}

void Endpoint::retransmitTimeout(Time now) {
  const Config& cfg = stack_->cfg_;
  stats_.timeouts++;
  if (++retries_ > (state_ == State::SynReceived ? cfg.synAckRetries : cfg.maxRetries)) {
    if (state_ != State::SynReceived) sendReset(now);
    finish(ErrTimeout);
    return;
  }
  rto_ = std::min(rto_ * 2, cfg.maxRTO);
  rtoAt_ = now + rto_;
  if (state_ == State::SynReceived) {
    sendSynAck(now);
    return;
  }
  // The window starts over from one segment and grows back by what is
  // delivered, to the model's limit, or to what it was once the timed-out
  // flight is repaired.
  if (retries_ == 1 && !inRecovery_) priorCwnd_ = cwnd_;
  undoRetrans_ = -1;
  cwnd_ = sndMss_;
  lostNow_ = 0;
  inRecovery_ = false;
  dupAcks_ = 0;
  rtoRecovery_ = true;
  recover_ = sndMax_;
  probeAt_ = reorderAt_ = {};
  probing_ = false;
  // Everything not selectively acknowledged is lost; after a second
  // timeout in a row the peer may have dropped what it acknowledged so.
  for (size_t i = sentHead_; i < sent_.size(); i++) {
    sentSeg& s = sent_[i];
    if (retries_ > 1 && s.sacked) {
      s.sacked = false;
      sackedBytes_ -= s.len;
    }
    if (!s.sacked && !s.lost) markLost(s, now, false);
  }
  sendOne(now, true);
}

void Endpoint::timer(Time now) {
  auto keep = shared_from_this();
  if (waitAt_ != Time{} && waitAt_ <= now) {
    waitAt_ = {};
    if (state_ == State::TimeWait) {
      finish({});
      return;
    }
    if (state_ == State::FinWait2) {
      sendReset(now);
      finish(ErrTimeout);
      return;
    }
  }
  if (rtoAt_ != Time{} && rtoAt_ <= now) {
    rtoAt_ = {};
    retransmitTimeout(now);
    if (state_ == State::Closed) return;
  }
  if (reorderAt_ != Time{} && reorderAt_ <= now) {
    detectLoss(now);
    if (lostBytes_ > 0 && !inRecovery_ && !rtoRecovery_) enterRecovery(now);
    updateWindow(0);
  }
  if (paceAt_ != Time{} && paceAt_ <= now) paceAt_ = {};
  if (probeAt_ != Time{} && probeAt_ <= now) probe(now);
  if (persistAt_ != Time{} && persistAt_ <= now) {
    // A segment just below the window's left edge makes the peer answer
    // with its current window.
    sendSegment(sndUna_ - 1, 0, 0, now);
    persistBackoff_ = std::min(persistBackoff_ + 1, 12);
    Duration d = std::min<Duration>(std::max(rto_, stack_->cfg_.minRTO) * (1 << persistBackoff_), maxPersist);
    persistAt_ = now + d;
  }
  if (ackAt_ != Time{} && ackAt_ <= now) sendAck(now);
  output(now);
}

Time Endpoint::nextTimer() const {
  Time t{};
  for (Time x : {rtoAt_, ackAt_, persistAt_, waitAt_, reorderAt_, probeAt_, paceAt_}) {
    if (x != Time{} && (t == Time{} || x < t)) t = x;
  }
  return t;
}

void Endpoint::setState(State s, Time now) {
  state_ = s;
  if (s == State::TimeWait) {
    rtoAt_ = persistAt_ = reorderAt_ = probeAt_ = paceAt_ = {};
    waitAt_ = now + stack_->cfg_.timeWait;
  } else if (s == State::FinWait2 && closed_) {
    waitAt_ = now + stack_->cfg_.finWait2;
  }
}

void Endpoint::finish(Error err) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (!err_) err_ = err;
  rtoAt_ = ackAt_ = persistAt_ = waitAt_ = reorderAt_ = probeAt_ = paceAt_ = {};
  if (stack_) stack_->remove(*this);
  notify();
}

}  // namespace vrx::tcpip
