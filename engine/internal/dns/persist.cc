/*
 * Saves the fake-IP table to a byte stream and rebuilds it from one. Save copies the entries into
 * a buffer under the lock, walking the use list from its newest end, and writes after releasing
 * it. Load reads the whole input first, then resets the table and decodes under the lock; a
 * failure of either step leaves the table empty.
 */
#include "engine/internal/dns/persist.h"

#include <zlib.h>

#include <algorithm>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/dns/msg.h"
#include "engine/internal/dns/table.h"

namespace vrx::dns {

using std::chrono::steady_clock;

namespace {

constexpr uint8_t fileMagic[4] = {'V', 'R', 'X', 'F'};

uint32_t fileCRC(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())));
}

}  // namespace

Error Table::Save(const ByteWriter& w) {
  std::vector<uint8_t> buf;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    const int n = std::min(held_, SaveMax);
    // A guess that spares regrowth: 13 fixed bytes plus a 32-byte name per entry, and 16 for the
    // head and checksum.
    buf.reserve(static_cast<size_t>(n) * 45 + 16);
    buf.insert(buf.end(), std::begin(fileMagic), std::end(fileMagic));
    // The three zero bytes after the version are padding that decode does not look at.
    buf.insert(buf.end(), {fileVersion, 0, 0, 0});
    put32(buf, static_cast<uint32_t>(n));
    const auto now = clock_.Now();
    const int64_t unixNow = clock_.UnixMilli();
    int32_t slot = newest_;
    for (int i = 0; i < n && slot != none; ++i, slot = entries_[slot].older) {
      const auto& e = entries_[slot];
      // The entry's age is subtracted from Unix time so that it survives a restart: used 5 s ago
      // at 1,000,000 ms is stored as 995,000.
      int64_t used = unixNow - std::chrono::duration_cast<std::chrono::milliseconds>(now - e.used).count();
      put32(buf, static_cast<uint32_t>(slot));
      put32(buf, static_cast<uint32_t>(static_cast<uint64_t>(used) >> 32));
      put32(buf, static_cast<uint32_t>(used));
      buf.push_back(static_cast<uint8_t>(e.name->size()));
      buf.insert(buf.end(), e.name->begin(), e.name->end());
    }
    put32(buf, fileCRC(buf));
    // Taken with the snapshot. Changes made while the writer runs get no credit for this save, and
    // a failed write leaves saved_ as it was.
    gen = gen_;
  }
  if (Error err = w(buf)) return errs::Errorf("dns: writing the fake-IP table: %w", err);
  std::lock_guard lock(mu_);
  saved_ = gen;
  return {};
}

Error Table::Load(const ByteReader& r) {
  // One byte more than the largest valid file tells an oversized one. The
  // buffer grows as bytes come: most files are far smaller than the limit.
  constexpr size_t readLimit = fileMax + 1, chunk = 64 << 10;
  std::vector<uint8_t> b;
  size_t got = 0;
  Error readErr;
  while (got < readLimit) {
    b.resize(std::min(got + chunk, readLimit));
    auto n = r(std::span<uint8_t>(b).subspan(got));
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  b.resize(got);
  std::lock_guard lock(mu_);
  // Old contents go even when reading failed, so the table never mixes two sources.
  reset();
  if (readErr) return errs::Errorf("dns: reading the fake-IP table: %w", readErr);
  // decode may fail halfway with entries already linked in, hence the second reset.
  if (Error err = decode(b)) {
    reset();
    return err;
  }
  saved_ = gen_;
  return {};
}

// Expects a freshly reset table and mu_ held, as Load provides. The checksum is tested before the
// magic and version, so a damaged file is reported as a checksum error whichever byte changed.
Error Table::decode(std::span<const uint8_t> b) {
  const int size = static_cast<int>(b.size());
  if (size > fileMax) return errs::Errorf("%w: larger than %d bytes", ErrCorrupt, fileMax);
  if (size < fileHead + 4) return errs::Errorf("%w: %d bytes", ErrCorrupt, size);
  const int crcAt = size - 4;
  if (fileCRC(b.first(crcAt)) != be32(b, crcAt)) return errs::Errorf("%w: checksum", ErrCorrupt);
  if (!std::equal(std::begin(fileMagic), std::end(fileMagic), b.begin())) {
    return errs::Errorf("%w: not a fake-IP table", ErrCorrupt);
  }
  if (b[4] != fileVersion) return errs::Errorf("%w: version %d", ErrCorrupt, b[4]);
  const uint32_t n = be32(b, 8);
  // Bounded before the count is used to reserve memory.
  if (n > SaveMax) return errs::Errorf("%w: %d entries", ErrCorrupt, n);
  const auto now = clock_.Now();
  const int64_t unixNow = clock_.UnixMilli();
  byName_.reserve(n);
  int off = fileHead;
  for (uint32_t i = 0; i < n; ++i) {
    if (crcAt - off < entryFixed) return errs::Errorf("%w: an entry runs past the file", ErrCorrupt);
    const uint32_t slot = be32(b, off);
    const int64_t used = static_cast<int64_t>(uint64_t{be32(b, off + 4)} << 32 | be32(b, off + 8));
    const int len = b[off + 12];
    off += entryFixed;
    // The length is compared with the bytes left before the checksum, so the name cannot run into
    // it.
    if (len == 0 || len > maxNameText || len > crcAt - off) {
      return errs::Errorf("%w: a name of %d bytes", ErrCorrupt, len);
    }
    std::string name(reinterpret_cast<const char*>(b.data() + off), len);
    off += len;
    if (name.back() == '.' || !ValidName(name)) return errs::Errorf("%w: name %q", ErrCorrupt, name);
    // Checked before the resize below, which would otherwise grow the table to whatever index the
    // file names.
    if (slot >= static_cast<uint32_t>(max_)) return errs::Errorf("%w: index %d beyond the pool", ErrCorrupt, slot);
    // The table was reset before decoding: a held slot was read before.
    auto [it, fresh] = byName_.try_emplace(std::move(name), static_cast<int32_t>(slot));
    if (!fresh) return errs::Errorf("%w: name %q twice", ErrCorrupt, it->first);
    if (entries_.size() > slot && entries_[slot].held) return errs::Errorf("%w: index %d twice", ErrCorrupt, slot);
    if (entries_.size() <= slot) entries_.resize(slot + 1);
    auto& e = entries_[slot];
    // Points at the key stored in the map rather than at a copy.
    e.name = &it->first;
    e.held = true;
    // An entry used "in the future" (a clock set back) counts as used now.
    e.used = now - std::chrono::milliseconds(std::max<int64_t>(unixNow - used, 0));
    ++held_;
    // Appended at the least recently used end: the file's order is the
    // use order.
    e.newer = oldest_;
    e.older = none;
    // For slots 5 then 0 in the file: 5 becomes both newest and oldest, then 0 is linked as the
    // older neighbour of 5 and becomes the oldest.
    if (oldest_ != none) entries_[oldest_].older = static_cast<int32_t>(slot);
    oldest_ = static_cast<int32_t>(slot);
    if (newest_ == none) newest_ = static_cast<int32_t>(slot);
  }
  if (off != crcAt) return errs::Errorf("%w: %d bytes after the last entry", ErrCorrupt, crcAt - off);
  return {};
}

}  // namespace vrx::dns
