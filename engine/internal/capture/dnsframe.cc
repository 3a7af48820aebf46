#include "engine/internal/capture/dnsframe.h"

namespace vrx::capture {

namespace {
constexpr size_t keptMessage = 1024;
}

std::span<uint8_t> dnsFramer::Space() {
  if (done_) return {};
  if (nlen_ < 2) return {len_ + nlen_, 2 - nlen_};
  return {msg_.data() + have_, want_ - have_};
}

dnsFramer::status dnsFramer::Filled(size_t n) {
  if (done_) return want_ == 0 ? framingZero : framingMessage;
  if (nlen_ < 2) {
    nlen_ += n;
    if (nlen_ < 2) return framingMore;
    want_ = size_t(len_[0]) << 8 | len_[1];
    have_ = 0;
    if (want_ == 0) {
      done_ = true;
      return framingZero;
    }
    // Grown only to the largest message seen; never beyond 65,535 bytes.
    if (msg_.size() < want_) msg_.resize(want_);
    return framingMore;
  }
  have_ += n;
  if (have_ < want_) return framingMore;
  done_ = true;
  return framingMessage;
}

void dnsFramer::Next() {
  nlen_ = 0;
  want_ = 0;
  have_ = 0;
  done_ = false;
  // A rare large message does not stay with the connection.
  if (msg_.size() > keptMessage) msg_ = {};
}

}  // namespace vrx::capture
