// How many zero bytes each record gets, so that record sizes say less about
// what they carry; and the random gaps of the session's timers.
#include <algorithm>

#include "engine/internal/session/session.h"

namespace vrx::session {

// Charges one start to each stream with start frames in this record and tells whether the record
// counts as a start. The loop goes on after a hit, so that every such stream is charged; an item
// without a stream counts without a charge.
bool Session::startRecord(sentRecord& r) {
  uint64_t mark = ++pads_.mark;
  bool start = false;
  for (auto& it : r.items) {
    bool isStart = it.kind == wire::FrameOpen || it.kind == wire::FrameEstablished ||
                   ((it.kind == wire::FrameStream || it.kind == wire::FrameStreamFin) && it.off < startBytes) ||
                   (it.kind == wire::FrameReset && it.final == 0);
    if (!isStart) continue;
    Stream* st = it.stream.get();
    if (!st) {
      start = true;
      continue;
    }
    // Several frames of one stream in the same record cost it one start, since the first leaves
    // the record's mark behind.
    if (st->startMark_ == mark || st->startLeft_ <= 0) continue;
    st->startMark_ = mark;
    st->startLeft_--;
    start = true;
  }
  return start;
}

// A size of 300 becomes 900 to 1400, a size of 1000 becomes 1000 to 1255, ends included.
int64_t Session::startTarget(int64_t size) {
  padRand& rng = pads_.get();
  if (size < startLow) return startLow + static_cast<int64_t>(rng.below(startHigh - startLow + 1));
  return size + static_cast<int64_t>(rng.below(startExtra + 1));
}

void Session::padRecord(carrierState* cs, wire::Buf& b, padShape shape, sentRecord& r, int64_t limit) {
  int64_t content = static_cast<int64_t>(b.Len()) - 2;
  int64_t target = content;
  if (startRecord(r)) {
    target = startTarget(content);
  } else if (shape == padHeartbeat && cs->c->MaxRecord() == tlsRecord) {
    target = content + static_cast<int64_t>(pads_.get().below(heartbeatPad + 1));
  }
  // If limit - 2 is below content, no padding is added and the record stays as it is.
  target = std::min(target, limit - 2);
  if (target > content) wire::AppendPadding(b, target - content);
}

// Gives the hold's end and true while the open has to wait. Once the open is sent, the time is
// reached or there is a source, the hold is cleared and later calls return at once.
std::pair<rt::TimePoint, bool> Session::openHeld(Stream& st, rt::TimePoint now) {
  if (st.openHold_ == rt::TimePoint{}) return {{}, false};
  bool source;
  {
    std::lock_guard lock(st.mu_);
    source = st.hasSourceLocked();
  }
  if (!st.openSent_ && now < st.openHold_ && !source) return {st.openHold_, true};
  st.openHold_ = {};
  return {{}, false};
}

rt::Duration Session::statusGap() {
  return rt::Duration(static_cast<int64_t>(pads_.get().between(
      static_cast<uint64_t>(rt::Duration(statusLow).count()), static_cast<uint64_t>(rt::Duration(statusHigh).count()))));
}

rt::Duration Session::idleGap(carrierState*) {
  return rt::Duration(static_cast<int64_t>(pads_.get().between(
      static_cast<uint64_t>(rt::Duration(idleLow).count()), static_cast<uint64_t>(rt::Duration(idleHigh).count()))));
}

}  // namespace vrx::session
