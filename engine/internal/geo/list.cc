/*
 * Decodes protobuf wire bytes in place and turns list items into normalised names and prefixes.
 * One field reader sits at the bottom; each message level loops over it, picks fields by number
 * and wire type, and passes over the rest. Entries, items and attribute names are views into the
 * input, which must outlive them. A domain has to be parsed before it is normalised, and both
 * steps overwrite what the previous item left there.
 */
#include "engine/internal/geo/list.h"

#include <idn2.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"

namespace vrx::geo {

std::string_view String(Kind k) noexcept { return k == Kind::IP ? "ip" : "site"; }
std::string_view FileName(Kind k) noexcept { return k == Kind::IP ? "geoip.dat" : "geosite.dat"; }
std::string_view prefix(Kind k) noexcept { return k == Kind::IP ? "geoip:" : "geosite:"; }

// Changes only A to Z, so UTF-8 bytes stay intact and the locale plays no part.
void lowerInPlace(std::string& s) noexcept {
  for (char& c : s) c = lowerASCII(c);
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

namespace {

bool readVarint(Bytes b, size_t& pos, uint64_t& v) noexcept {
  v = 0;
  // 0xAC 0x02 gives 0x2C plus 2 << 7, which is 300. At the tenth byte shift is 63, so only that
  // byte's lowest bit lands in v.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) return false;
    uint8_t c = b[pos++];
    v |= uint64_t(c & 0x7f) << shift;
    if (c < 0x80) return true;
  }
  return false;  // more than ten bytes
}

bool readTag(Bytes b, size_t& pos, uint32_t& num, uint8_t& wt) noexcept {
  uint64_t tag;
  if (!readVarint(b, pos, tag)) return false;
  wt = uint8_t(tag & 7);
  uint64_t n = tag >> 3;
  // The range is checked before narrowing, or a huge number could wrap into a valid one.
  // 0x1fffffff is the largest field number protobuf allows.
  if (n == 0 || n > 0x1fffffff || wt > 5) return false;
  num = uint32_t(n);
  return true;
}

bool skipFixed(Bytes b, size_t& pos, size_t n) noexcept {
  if (b.size() - pos < n) return false;
  pos += n;
  return true;
}

bool readLen(Bytes b, size_t& pos, Bytes& out) noexcept {
  uint64_t n;
  // Comparing with the bytes left avoids pos + n, which could wrap for a huge n. pos never passes
  // the end, so the subtraction cannot go below zero.
  if (!readVarint(b, pos, n) || n > b.size() - pos) return false;
  out = b.subspan(pos, size_t(n));
  pos += size_t(n);
  return true;
}

// Skips the rest of a group whose start tag (field num) was just read.
// The open groups are kept on a stack, so depth costs memory, not frames.
bool skipGroup(Bytes b, size_t& pos, uint32_t num) noexcept {
  // The innermost open group is last. Input that ends while a group is open fails in readTag.
  std::vector<uint32_t> open{num};
  Bytes ignored;
  uint64_t v;
  while (!open.empty()) {
    uint32_t n;
    uint8_t wt;
    if (!readTag(b, pos, n, wt)) return false;
    switch (wt) {
      case 0: if (!readVarint(b, pos, v)) return false; break;
      case 1: if (!skipFixed(b, pos, 8)) return false; break;
      case 2: if (!readLen(b, pos, ignored)) return false; break;
      case 5: if (!skipFixed(b, pos, 4)) return false; break;
      case 3:
        if (open.size() >= maxGroupDepth) return false;
        open.push_back(n);
        break;
      case 4:
        // Groups must close in reverse order: start 1, start 2, end 1 is malformed.
        if (open.back() != n) return false;
        open.pop_back();
        break;
    }
  }
  return true;
}

}  // namespace

// Only the member that fits the wire type is set; varint and bytes otherwise keep values of
// earlier fields. Callers must check wt before using either.
bool readField(Bytes b, size_t& pos, field& f) noexcept {
  if (!readTag(b, pos, f.num, f.wt)) return false;
  switch (f.wt) {
    case 0: return readVarint(b, pos, f.varint);
    case 1: return skipFixed(b, pos, 8);
    case 2: return readLen(b, pos, f.bytes);
    case 5: return skipFixed(b, pos, 4);
    case 3: return skipGroup(b, pos, f.num);
    default: return false;  // an end of group that no start opened
  }
}

Error walkList(Bytes list, const std::function<Error(Bytes)>& fn) {
  size_t pos = 0;
  field f;
  while (pos < list.size()) {
    // Kept because readField moves pos even when it fails; the error names where the bad field
    // begins.
    size_t start = pos;
    if (!readField(list, pos, f)) return errs::Errorf("%w at byte %d", errMalformed, start);
    if (f.num == fieldListEntry && f.wt == 2)
      if (Error err = fn(f.bytes)) return err;
  }
  return {};
}

bool entryCode(Bytes entry, Bytes& code) noexcept {
  code = {};
  size_t pos = 0;
  field f;
  while (pos < entry.size()) {
    if (!readField(entry, pos, f)) return false;
    // Reading on to the end lets the last code win and checks every field of the entry.
    if (f.num == fieldEntryCode && f.wt == 2) code = f.bytes;
  }
  return true;
}

// Each call starts at the front of rest and cuts off what it consumed. item is left alone when the
// result is false.
bool items::next(Bytes& item) noexcept {
  size_t pos = 0;
  field f;
  while (pos < rest.size()) {
    // A malformed field ends the items just as the real end does. Index::walk runs entryCode over
    // the entry first, which catches such a field.
    if (!readField(rest, pos, f)) break;
    if (f.num == fieldEntryItems && f.wt == 2) {
      item = f.bytes;
      rest = rest.subspan(pos);
      return true;
    }
  }
  rest = {};
  return false;
}

bool attrKey(Bytes attr, Bytes& name) noexcept {
  name = {};
  size_t pos = 0;
  field f;
  while (pos < attr.size()) {
    if (!readField(attr, pos, f)) return false;
    if (f.num == fieldAttrKey && f.wt == 2) name = f.bytes;
  }
  return true;
}

// Stale views may remain in attrs, so only the first nattrs of them count.
bool domain::parse(Bytes item) noexcept {
  typ = 0;
  value = {};
  nattrs = 0;
  attrsSkipped = 0;
  norm = {};
  size_t taken = 0;
  size_t pos = 0;
  field f;
  while (pos < item.size()) {
    if (!readField(item, pos, f)) return false;
    if (f.num == fieldDomainType && f.wt == 0) {
      // Keeps the low 32 bits, so a varint of 2^32 + 2 reads as type 2.
      typ = int32_t(uint32_t(f.varint));
    } else if (f.num == fieldDomainValue && f.wt == 2) {
      value = f.bytes;
    } else if (f.num == fieldDomainAttr && f.wt == 2) {
      Bytes name;
      // Comes before the limit test, so a malformed attribute fails the item even past the
      // sixteenth.
      if (!attrKey(f.bytes, name)) return false;
      if (taken >= maxAttrsPerDomain) continue;  // read, neither kept nor counted
      // Counts kept and skipped attributes alike, which also keeps nattrs within the array.
      taken++;
      if (name.empty() || name.size() > maxAttrLen)
        attrsSkipped++;
      else
        attrs[nattrs++] = name;
    }
  }
  return true;
}

// norm points into this object's own buf: the next normalize overwrites it, and a copy of the
// domain would still refer to the original's buffer.
bool domain::normalize() {
  if (typ != typePlain && typ != typeRootDomain && typ != typeFull) return false;
  std::string_view v = asText(value);
  std::string converted;
  // Keywords are not converted, so one with non-ASCII letters fails the character test below.
  if (typ != typePlain) {
    bool ascii = true;
    for (unsigned char c : v)
      if (c >= 0x80) ascii = false;
    if (!ascii) {
      if (!toASCII(v, converted)) return false;
      v = converted;
    }
  }
  // buf has room for 253 characters and a trailing dot. A name of 254 passes only if its last
  // character is that dot.
  if (v.size() > buf.size()) return false;
  size_t n = v.size();
  for (size_t i = 0; i < n; i++) buf[i] = lowerASCII(v[i]);
  if (n > 0 && buf[n - 1] == '.') n--;
  if (n == 0 || n > 253) return false;
  std::string_view name(buf.data(), n);
  // A keyword may be a fragment such as "-ads", so only its characters are checked. The other
  // types must be whole domain names and not IPv4 literals.
  if (typ == typePlain) {
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  } else if (!wire::ValidDomain(name) || isIPv4(name)) {
    return false;
  }
  norm = name;
  return true;
}

bool domain::hasAttr(std::string_view name) const noexcept {
  for (size_t i = 0; i < nattrs; i++)
    if (equalFold(asText(attrs[i]), name)) return true;
  return false;
}

// The first of several equal names is not a repeat: in "ads", "cn", "ADS" only position 2 is. i
// must be below nattrs.
bool domain::repeatsAttr(size_t i) const noexcept {
  for (size_t j = 0; j < i; j++)
    if (equalFold(asText(attrs[j]), asText(attrs[i]))) return true;
  return false;
}

// out is written only once the length and prefix have passed, so it means nothing unless valid is
// set. An item without a prefix field gets 0 bits.
void parseCIDR(Bytes item, cidr& out, bool& valid, bool& wellFormed) noexcept {
  valid = false;
  wellFormed = false;
  Bytes ip;
  uint32_t bits = 0;
  size_t pos = 0;
  field f;
  while (pos < item.size()) {
    if (!readField(item, pos, f)) return;
    if (f.num == fieldCIDRIP && f.wt == 2) ip = f.bytes;
    if (f.num == fieldCIDRPrefix && f.wt == 0) bits = uint32_t(f.varint);
  }
  wellFormed = true;
  if (ip.size() != 4 && ip.size() != 16) return;
  size_t width = ip.size() * 8;
  if (bits > width) return;
  out = cidr{};
  std::memcpy(out.addr.data(), ip.data(), ip.size());
  for (size_t i = bits; i < width; i++) out.addr[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
  out.v4 = ip.size() == 4;
  out.bits = uint8_t(bits);
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!out.v4 && bits >= 96 && std::memcmp(out.addr.data(), mapped, 12) == 0) {
    std::memmove(out.addr.data(), out.addr.data() + 12, 4);
    // Leaves the same zero tail that a four-byte address gets.
    std::memset(out.addr.data() + 4, 0, 12);
    out.v4 = true;
    out.bits = uint8_t(bits - 96);
  }
  valid = true;
}

bool toASCII(std::string_view value, std::string& out) {
  if (value.size() > maxUnicodeName) return false;
  if (!value.empty() && value.back() == '.') value.remove_suffix(1);
  // The library takes a terminated string, which a view does not promise.
  std::string in(value);
  char* res = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), reinterpret_cast<uint8_t**>(&res),
                          IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK) return false;
  // The library allocated res, so it is copied out before being freed. out is untouched on
  // failure.
  out.assign(res);
  idn2_free(res);
  return true;
}

bool isIPv4(std::string_view name) noexcept {
  for (char c : name)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return wire::IP::ParseIPv4(name).has_value();
}

}  // namespace vrx::geo
