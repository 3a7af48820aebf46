// The stack around the connections: demultiplexing, the pending requests
// of deferred handshakes, resets for segments nobody owns, timers, and
// packets out.
#include "engine/internal/tcpip/stack.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace vrx::tcpip {

Stack::Stack(Config cfg, Output out, OnRequest onRequest, Time now)
    : cfg_(cfg), out_(std::move(out)), onRequest_(std::move(onRequest)), epoch_(now) {
  if (cfg_.isnSecret == std::array<uint8_t, 16>{}) RAND_bytes(cfg_.isnSecret.data(), int(cfg_.isnSecret.size()));
  std::memcpy(&tsOffset_, cfg_.isnSecret.data() + 4, 4);
  scratch_.resize(std::max<size_t>(cfg_.mtu, 128) + 128);
}

Stack::~Stack() {
  for (auto& [t, ep] : eps_) {
    ep->stack_->held_ -= ep->heldBytes_;
    ep->heldBytes_ = 0;
    ep->stack_ = nullptr;
    ep->state_ = State::Closed;
    if (!ep->err_) ep->err_ = ErrStackClosed;
  }
}

// Initial sequence numbers: a clock ticking every 4 µs plus a keyed hash
// of the connection's addresses, so they are unpredictable from outside
// and still grow for a reused tuple.
uint32_t Stack::isn(const Tuple& t, Time now) const {
  uint8_t in[16 + 16 + 16 + 4];
  size_t n = 0;
  std::memcpy(in, cfg_.isnSecret.data(), 16);
  n = 16;
  std::memcpy(in + n, t.local.b.data(), 16);
  n += 16;
  std::memcpy(in + n, t.remote.b.data(), 16);
  n += 16;
  in[n++] = uint8_t(t.localPort >> 8);
  in[n++] = uint8_t(t.localPort);
  in[n++] = uint8_t(t.remotePort >> 8);
  in[n++] = uint8_t(t.remotePort);
  // The digest is looked up once and each thread hashes in a context of
  // its own: a lookup and a context per connection (what SHA256() does)
  // cost more than the hash.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t h[SHA256_DIGEST_LENGTH];
  unsigned hn = 0;
  if (!sha256 || !hctx || !EVP_DigestInit_ex2(hctx.get(), sha256, nullptr) || !EVP_DigestUpdate(hctx.get(), in, n) ||
      !EVP_DigestFinal_ex(hctx.get(), h, &hn)) {
    SHA256(in, n, h);
  }
  uint32_t f;
  std::memcpy(&f, h, 4);
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return f + uint32_t(ticks);
}

void Stack::emit(const Segment& seg, std::span<const std::span<const uint8_t>> payload) {
  size_t plen = 0;
  for (auto p : payload) plen += p.size();
  size_t need = HeaderLen(seg.tuple.local.v6, seg.opt) + plen;
  if (scratch_.size() < need) scratch_.resize(need);
  size_t n = BuildSegment(scratch_, seg, payload, ipID_++, cfg_.checksumOffload);
  if (out_) out_({scratch_.data(), n});
}

void Stack::resetFor(const Segment& seg) {
  if (seg.flags & flagRST) return;
  Segment r;
  r.tuple = seg.tuple;
  if (seg.flags & flagACK) {
    r.seq = seg.ack;
    r.flags = flagRST;
  } else {
    r.seq = 0;
    r.ack = seg.seq + seg.Len();
    r.flags = flagRST | flagACK;
  }
  emit(r, {});
  stats_.resetsSent++;
}

void Stack::Input(std::span<const uint8_t> pkt, Time now, bool checked) {
  auto ip = ParseIP(pkt);
  if (!ip) {
    stats_.malformed++;
    return;
  }
  if (ip->proto != protoTCP) {
    stats_.malformed++;
    return;
  }
  if (ip->fragment) {
    std::vector<uint8_t> whole;
    if (!reasm_.Add(*ip, pkt, now, whole)) return;
    auto seg = ParseSegment(whole);
    if (!seg) {
      stats_.malformed++;
      return;
    }
    inputSegment(*seg, now);
    return;
  }
  auto seg = ParseTCP(*ip, pkt, checked);
  if (!seg) {
    stats_.malformed++;
    return;
  }
  inputSegment(*seg, now);
}

void Stack::inputSegment(const Segment& seg, Time now) {
  if (seg.tuple.localPort == 0 || seg.tuple.remotePort == 0) {
    stats_.malformed++;
    return;
  }
  if (auto it = eps_.find(seg.tuple); it != eps_.end()) {
    auto ep = it->second;
    // A new SYN for a tuple in TIME-WAIT starts a new connection when it
    // is clearly newer than the old one.
    if (ep->state_ == State::TimeWait && (seg.flags & flagSYN) && !(seg.flags & (flagACK | flagRST))) {
      bool newer = seqGT(seg.seq, ep->rcvNxt_) ||
                   (ep->tsOk_ && seg.opt.ts && int32_t(seg.opt.tsVal - ep->tsRecent_) > 0);
      if (newer) {
        ep->finish({});
        newRequest(seg, now);
        return;
      }
    }
    ep->input(seg, now);
    return;
  }
  if (auto it = pending_.find(seg.tuple); it != pending_.end()) {
    // Nothing was sent for a pending request: a repeated SYN is swallowed,
    // a reset withdraws it, anything else waits for the owner.
    if ((seg.flags & flagRST) && seg.seq == it->second.syn.seq + 1) pending_.erase(it);
    return;
  }
  if ((seg.flags & flagSYN) && !(seg.flags & (flagACK | flagRST))) {
    newRequest(seg, now);
    return;
  }
  resetFor(seg);
}

void Stack::newRequest(const Segment& seg, Time now) {
  if (closed_) {
    resetFor(seg);
    return;
  }
  if (pending_.size() >= cfg_.maxPending) {
    stats_.synDropped++;
    return;
  }
  pending p{seg, now};
  p.syn.payload = {};  // data on a SYN is not taken
  pending_.emplace(seg.tuple, p);
  if (onRequest_) onRequest_(seg.tuple);
}

Result<std::shared_ptr<Endpoint>> Stack::Accept(const Tuple& t, Time now) {
  if (closed_) return ErrStackClosed;
  auto it = pending_.find(t);
  if (it == pending_.end()) return ErrNoRequest;
  Segment syn = it->second.syn;
  pending_.erase(it);
  auto ep = std::make_shared<Endpoint>(*this, t);
  eps_.emplace(t, ep);
  ep->startPassive(syn, isn(t, now), now);
  reschedule(*ep);
  return ep;
}

void Stack::Refuse(const Tuple& t, Time now) {
  auto it = pending_.find(t);
  if (it == pending_.end()) return;
  Segment syn = it->second.syn;
  pending_.erase(it);
  resetFor(syn);
}

void Stack::Close(Time now) {
  if (closed_) return;
  closed_ = true;
  std::vector<Tuple> req;
  for (auto& [t, p] : pending_) req.push_back(t);
  for (auto& t : req) Refuse(t, now);
  std::vector<std::shared_ptr<Endpoint>> all;
  for (auto& [t, ep] : eps_) all.push_back(ep);
  for (auto& ep : all) {
    if (ep->state_ == State::TimeWait) {
      ep->finish({});
    } else {
      ep->sendReset(now);
      ep->finish(ErrStackClosed);
    }
  }
}

void Stack::reschedule(Endpoint& ep) {
  Time next = ep.state_ == State::Closed ? Time{} : ep.nextTimer();
  if (next == ep.scheduled_) return;
  if (ep.scheduled_ != Time{}) timers_.erase({ep.scheduled_, &ep});
  ep.scheduled_ = next;
  if (next != Time{}) timers_.insert({next, &ep});
}

void Stack::remove(Endpoint& ep) {
  if (ep.scheduled_ != Time{}) timers_.erase({ep.scheduled_, &ep});
  ep.scheduled_ = {};
  auto it = eps_.find(ep.tuple_);
  if (it != eps_.end() && it->second.get() == &ep) {
    auto keep = std::move(it->second);
    eps_.erase(it);
    ep.sndq_.Clear();
    ep.ooo_.clear();
    ep.oooBytes_ = 0;
    // What the owner has yet to read no longer counts against the stack.
    held_ -= ep.heldBytes_;
    ep.heldBytes_ = 0;
    ep.stack_ = nullptr;
  }
}

void Stack::Advance(Time now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Endpoint* ep = timers_.begin()->second;
    timers_.erase(timers_.begin());
    ep->scheduled_ = {};
    auto keep = ep->shared_from_this();
    ep->timer(now);
    if (ep->stack_) {
      ep->held();
      reschedule(*ep);
    }
  }
  reasm_.Expire(now);
  stats_.fragmentsDropped = reasm_.Dropped();
}

void Stack::holdAck(Endpoint& ep) {
  if (ep.ackHeld_) return;
  ep.ackHeld_ = true;
  ackDue_.push_back(ep.shared_from_this());
}

void Stack::EndBatch(Time now) {
  batching_ = false;
  // An endpoint's ACK may have left with data meanwhile (its time is then
  // cleared), or the connection ended.
  for (auto& ep : ackDue_) {
    ep->ackHeld_ = false;
    if (!ep->stack_ || ep->state_ == State::Closed) continue;
    if (ep->ackAt_ != Time{} && ep->ackAt_ <= now) ep->sendAck(now);
    reschedule(*ep);
  }
  ackDue_.clear();
}

Time Stack::NextTimer() const { return timers_.empty() ? Time{} : timers_.begin()->first; }

}  // namespace vrx::tcpip
