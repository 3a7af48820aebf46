#include "engine/internal/session/recvbuf.h"

#include <algorithm>
#include <cstring>

namespace vrx::session {

namespace {

// The size of a new buffer for n bytes: the first class that holds them all
// with at most 1 KiB to spare, else the largest class they fill.
size_t pieceClass(size_t n) {
  for (size_t c : {size_t{1024}, size_t{4096}, size_t{16384}}) {
    if (n <= c && c - n <= 1024) return c;
  }
  if (n >= 16384) return 16384;
  if (n >= 4096) return 4096;
  return 1024;
}

}  // namespace

void recvBuffer::changeHoles(int d) {
  if (d == 0) return;
  holes += d;
  if (total_) total_->fetch_add(d, std::memory_order_relaxed);
}

bool recvBuffer::insert(uint64_t off, std::span<const uint8_t> data) {
  if (!data.empty() && off + data.size() > read) {
    if (off < read) {
      data = data.subspan(static_cast<size_t>(read - off));
      off = read;
    }
    while (!data.empty()) {
      auto it = std::upper_bound(segs_.begin(), segs_.end(), off,
                                 [](uint64_t v, const segment& s) { return v < s.stop(); });
      size_t i = static_cast<size_t>(it - segs_.begin());
      if (i < segs_.size() && segs_[i].off <= off) {
        size_t skip = static_cast<size_t>(std::min<uint64_t>(segs_[i].stop() - off, data.size()));
        data = data.subspan(skip);
        off += skip;
        continue;
      }
      size_t n = data.size();
      if (i < segs_.size()) n = static_cast<size_t>(std::min<uint64_t>(segs_[i].off - off, n));
      place(i, off, data.first(n));
      data = data.subspan(n);
      off += n;
    }
  }
  return holes <= maxStreamHoles && (!total_ || total_->load(std::memory_order_relaxed) <= maxSessionHoles);
}

void recvBuffer::place(size_t i, uint64_t off, std::span<const uint8_t> p) {
  uint64_t prev = i == 0 ? read : segs_[i - 1].stop();
  int d = 0;
  if (prev < off) d++;
  if (i < segs_.size()) {
    if (off + p.size() < segs_[i].off) d++;
    if (prev < segs_[i].off) d--;
  }
  changeHoles(d);
  buffered += p.size();
  if (i > 0 && off == prev) {
    segment& s = segs_[i - 1];
    size_t n = std::min(p.size(), s.spare());
    if (n > 0) {
      std::memcpy(s.buf.data() + s.from + s.len, p.data(), n);
      s.len += n;
      p = p.subspan(n);
      off += n;
    }
    if (p.empty()) {
      merge(i);
      return;
    }
  }
  size_t at = i;
  while (!p.empty()) {
    size_t c = pieceClass(p.size());
    size_t n = std::min(p.size(), c);
    segment s;
    s.off = off;
    s.buf = bufpool::Get(c);
    s.buf.SetLen(c);
    std::memcpy(s.buf.data(), p.data(), n);
    s.len = n;
    segs_.insert(segs_.begin() + static_cast<ptrdiff_t>(at), std::move(s));
    at++;
    p = p.subspan(n);
    off += n;
  }
  merge(at);
  merge(i);
}

void recvBuffer::merge(size_t j) {
  if (j == 0 || j >= segs_.size()) return;
  segment& a = segs_[j - 1];
  segment& b = segs_[j];
  if (b.off != a.stop() || b.len > a.spare()) return;
  std::memcpy(a.buf.data() + a.from + a.len, b.buf.data() + b.from, b.len);
  a.len += b.len;
  bufpool::Put(std::move(b.buf));
  segs_.erase(segs_.begin() + static_cast<ptrdiff_t>(j));
}

size_t recvBuffer::readInto(std::span<uint8_t> p) {
  size_t got = 0;
  size_t drop = 0;
  while (got < p.size() && drop < segs_.size() && segs_[drop].off == read) {
    segment& s = segs_[drop];
    size_t n = std::min(p.size() - got, s.len);
    std::memcpy(p.data() + got, s.buf.data() + s.from, n);
    got += n;
    s.from += n;
    s.len -= n;
    s.off += n;
    read += n;
    if (s.len == 0) {
      bufpool::Put(std::move(s.buf));
      drop++;
    }
  }
  if (drop > 0) segs_.erase(segs_.begin(), segs_.begin() + static_cast<ptrdiff_t>(drop));
  buffered -= got;
  return got;
}

size_t recvBuffer::discard() {
  size_t held = buffered;
  for (auto& s : segs_) bufpool::Put(std::move(s.buf));
  segs_.clear();
  buffered = 0;
  if (total_ && holes != 0) total_->fetch_sub(holes, std::memory_order_relaxed);
  holes = 0;
  return held;
}

size_t recvBuffer::contiguous() const noexcept {
  size_t n = 0;
  uint64_t at = read;
  for (const auto& s : segs_) {
    if (s.off != at) break;
    n += s.len;
    at = s.stop();
  }
  return n;
}

}  // namespace vrx::session
