// Sending datagrams: the interactive queue that the datagram carrier drains
// into records, and the FLOW_CLOSE frames still to be sent. Datagrams are
// never sent again: one not sent within datagramTTL of queuing is dropped
// and counted.
#include <cstring>

#include "engine/internal/session/session.h"

namespace vrx::session {

Result<void> Session::SendDatagram(uint64_t flow, const wire::Addr& addr, std::span<const uint8_t> payload) {
  if (auto v = addr.Validate(); !v) return v.error();
  if (flow > wire::MaxVarint || payload.size() > cfg_.MaxDatagram) return ErrDatagram;
  int64_t n = wire::DatagramLen(flow, addr, static_cast<int64_t>(payload.size()));
  if (n <= 0 || n > maxDatagramFrame) return ErrDatagram;
  // The two spare bytes let the frame be numbered in place later.
  datagram d;
  d.flow = flow;
  d.frame = bufpool::Get(static_cast<size_t>(n) + seqLen);
  {
    wire::Buf b(d.frame.Whole());
    if (auto w = wire::AppendDatagram(b, flow, addr, payload); !w) {
      bufpool::Put(std::move(d.frame));
      return w.error();
    }
    d.frame.SetLen(b.Len());
  }
  bool reserved = budget_->TryReserveKeeping(static_cast<int64_t>(d.frame.capacity()), 0);
  std::lock_guard lock(mu_);
  if (isClosing_) {
    if (reserved) budget_->Release(static_cast<int64_t>(d.frame.capacity()));
    bufpool::Put(std::move(d.frame));
    return closeErr_;
  }
  if (!reserved) {
    bufpool::Put(std::move(d.frame));
    stats_.DatagramsNoBudget++;
    return ErrBudget;
  }
  rt::TimePoint now = clock_.Now();
  pruneDatagrams(now);
  d.deadline = now + datagramTTL;
  if (dgrams_.size() >= maxDatagramQueue) {
    freeDatagram(dgrams_.front());
    dgrams_.pop_front();
    stats_.DatagramsDisplaced++;
  }
  dgrams_.push_back(std::move(d));
  if (carrierState* dc = pick()) dc->wake.Notify();
  return {};
}

void Session::CloseFlow(uint64_t flow) {
  if (flow > wire::MaxVarint) return;
  std::lock_guard lock(mu_);
  if (isClosing_) return;
  dropFlowDatagrams(flow);
  queueFlowClose(flow);
}

void Session::queueFlowClose(uint64_t flow) {
  if (flowCloses_.size() >= maxFlowCloses) {
    flowCloses_.pop_front();
    stats_.FlowClosesDropped++;
  }
  flowCloses_.push_back(flow);
  if (ret_) {
    ret_->wake.Notify();
  } else {
    for (auto& cs : carriers_) cs->wake.Notify();
  }
}

void Session::freeDatagram(datagram& d) {
  budget_->Release(static_cast<int64_t>(d.frame.capacity()));
  bufpool::Put(std::move(d.frame));
}

void Session::pruneDatagrams(rt::TimePoint now) {
  while (!dgrams_.empty() && dgrams_.front().deadline < now) {
    freeDatagram(dgrams_.front());
    dgrams_.pop_front();
    stats_.DatagramsExpired++;
  }
}

void Session::dropFlowDatagrams(uint64_t flow) {
  std::deque<datagram> keep;
  for (auto& d : dgrams_) {
    if (d.flow == flow) {
      freeDatagram(d);
      stats_.DatagramsFlowClosed++;
    } else {
      keep.push_back(std::move(d));
    }
  }
  dgrams_.swap(keep);
}

void Session::freeDatagrams() {
  for (auto& d : dgrams_) freeDatagram(d);
  dgrams_.clear();
}

bool Session::addDatagrams(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                           rt::TimePoint now) {
  pruneDatagrams(now);
  int64_t added = 0;
  bool flush = false;
  while (!dgrams_.empty() && static_cast<int64_t>(b.Len()) <= room) {
    datagram& d = dgrams_.front();
    int64_t need = static_cast<int64_t>(d.frame.size());
    if (room < need + static_cast<int64_t>(b.Len())) {
      if (b.Len() > 2) break;
      // Not even an otherwise empty record of this carrier takes it: it
      // waits for another carrier or its deadline.
      if (whole < need + 2) {
        flush = true;
        break;
      }
    }
    std::memcpy(b.Grow(d.frame.size()), d.frame.data(), d.frame.size());
    added += need;
    r.dgrams++;
    freeDatagram(d);
    dgrams_.pop_front();
  }
  r.dgram += added;
  return flush;
}

void Session::addFlowCloses(wire::Buf& b, int64_t room, sentRecord& r) {
  while (!flowCloses_.empty()) {
    uint64_t flow = flowCloses_.front();
    size_t need = 1 + static_cast<size_t>(wire::VarintLen(flow));
    if (static_cast<int64_t>(b.Len() + need) > room) return;
    (void)wire::AppendFlowClose(b, flow);
    flowCloses_.pop_front();
    sentItem it;
    it.kind = wire::FrameFlowClose;
    it.id = flow;
    r.items.push_back(std::move(it));
  }
}

}  // namespace vrx::session
