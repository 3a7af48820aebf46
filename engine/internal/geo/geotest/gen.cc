/*
 * Builds protobuf wire bytes from the inside out: items are encoded to strings, entries wrap those
 * strings, and a list wraps the entries. The writer appends to its own string and returns itself,
 * so calls chain and nested messages come from temporaries. The random builders return plain
 * structures, which the list encoders then turn into bytes for writing to disk.
 */
#include "engine/internal/geo/geotest/gen.h"

#include <arpa/inet.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace vrx::geo::geotest {

// Low seven bits go first, with the high bit set on every byte but the last. 300 becomes 0xAC
// 0x02, and 0 still takes one byte.
PB& PB::Varint(uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return *this;
}
PB& PB::Tag(uint32_t num, uint8_t wireType) { return Varint(uint64_t(num) << 3 | wireType); }
PB& PB::Uint(uint32_t num, uint64_t v) { return Tag(num, 0).Varint(v); }
PB& PB::Bytes(uint32_t num, std::string_view v) {
  Tag(num, 2).Varint(v.size());
  out.append(v);
  return *this;
}
// Shifting writes the low byte first whatever the host's byte order.
PB& PB::Fixed64(uint32_t num, uint64_t v) {
  Tag(num, 1);
  for (int i = 0; i < 8; i++) out.push_back(char(v >> (8 * i)));
  return *this;
}
PB& PB::Fixed32(uint32_t num, uint32_t v) {
  Tag(num, 5);
  for (int i = 0; i < 4; i++) out.push_back(char(v >> (8 * i)));
  return *this;
}
// The end tag must repeat num, because the reader matches it against the innermost open group.
PB& PB::Group(uint32_t num, std::string_view inner) {
  Tag(num, 3);
  out.append(inner);
  return Tag(num, 4);
}
PB& PB::Raw(std::string_view b) {
  out.append(b);
  return *this;
}

std::string SiteItemBytes(const SiteItem& it) {
  PB p;
  // A left-out Type reads back as 0, since the parser starts from 0.
  if (it.Type != 0) p.Uint(1, uint64_t(it.Type));
  p.Bytes(2, it.Value);
  for (const auto& a : it.Attrs) p.Bytes(3, PB().Bytes(1, a).Uint(2, 1).out);
  return p.out;
}

std::string IPItemBytes(const IPItem& it) { return PB().Bytes(1, it.Addr).Uint(2, it.Prefix).out; }

std::string EntryBytes(std::string_view code, const std::vector<std::string>& items) {
  PB p;
  p.Bytes(1, code);
  for (const auto& i : items) p.Bytes(2, i);
  return p.out;
}

std::string ListOf(const std::vector<std::string>& entries) {
  PB p;
  for (const auto& e : entries) p.Bytes(1, e);
  return p.out;
}

std::string SiteList(const std::vector<SiteEntry>& entries) {
  PB p;
  std::vector<std::string> items;
  for (const auto& e : entries) {
    // Without the clear, each entry would also carry the items of the entries before it.
    items.clear();
    for (const auto& i : e.Items) items.push_back(SiteItemBytes(i));
    p.Bytes(1, EntryBytes(e.Code, items));
  }
  return p.out;
}

std::string IPList(const std::vector<IPEntry>& entries) {
  PB p;
  std::vector<std::string> items;
  for (const auto& e : entries) {
    items.clear();
    for (const auto& i : e.Items) items.push_back(IPItemBytes(i));
    p.Bytes(1, EntryBytes(e.Code, items));
  }
  return p.out;
}

std::string V4(std::string_view dotted) {
  std::string b(4, '\0');
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // returns 1 only on success.
  if (inet_pton(AF_INET, std::string(dotted).c_str(), b.data()) != 1) throw std::invalid_argument("V4");
  return b;
}

std::string V6(std::string_view text) {
  std::string b(16, '\0');
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) throw std::invalid_argument("V6");
  return b;
}

namespace {

std::string genLabel(std::mt19937_64& r, size_t minLen, size_t maxLen) {
  static constexpr char alpha[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t n = minLen + r() % (maxLen - minLen + 1);
  std::string s;
  // The first character comes from the 26 letters alone, so a label never starts with a digit.
  for (size_t i = 0; i < n; i++) s.push_back(alpha[r() % (i == 0 ? 26 : 36)]);
  return s;
}

std::string genCode(size_t i) { return "c" + std::to_string(i); }

}  // namespace

// Every draw comes from one generator in sequence, so adding or moving a draw changes the list a
// seed gives. categories must be at least 1 when targetBytes is above 0.
std::vector<SiteEntry> RandomSites(uint64_t seed, size_t targetBytes, size_t categories) {
  std::mt19937_64 r(seed);
  static const char* tlds[] = {"com", "net", "org", "cn", "io", "de"};
  static const char* attrs[] = {"ads", "cn", "!cn", "test"};
  std::vector<SiteEntry> out(categories);
  for (size_t i = 0; i < categories; i++) out[i].Code = genCode(i);
  size_t bytes = 0;
  while (bytes < targetBytes) {
    SiteItem it;
    uint64_t pick = r() % 400;
    if (pick == 0) {
      it.Type = 0;
      it.Value = genLabel(r, 4, 8);
    } else {
      // Of the picks 1 to 399, 133 are multiples of 3 and give full names; the other 266 give root
      // domains.
      it.Type = pick % 3 == 0 ? 3 : 2;
      it.Value = genLabel(r, 3, 12) + "." + tlds[r() % 6];
      if (r() % 3 == 0) it.Value = genLabel(r, 1, 6) + "." + it.Value;
    }
    if (r() % 8 == 0) it.Attrs.push_back(attrs[r() % 4]);
    // An estimate that leaves out the category codes. The 6 covers the tag and length of the item,
    // the Type field, and the tag and length of the value.
    bytes += it.Value.size() + 6 + (it.Attrs.empty() ? 0 : 10);
    out[r() % categories].Items.push_back(std::move(it));
  }
  return out;
}

std::vector<IPEntry> RandomIPs(uint64_t seed, size_t targetBytes, size_t categories) {
  std::mt19937_64 r(seed);
  std::vector<IPEntry> out(categories);
  for (size_t i = 0; i < categories; i++) out[i].Code = genCode(i);
  size_t bytes = 0;
  while (bytes < targetBytes) {
    IPItem it;
    if (r() % 4 != 0) {
      it.Addr.resize(4);
      for (auto& c : it.Addr) c = char(r());
      // Gives 8 to 32; the IPv6 branch gives 16 to 128. Address bits past the prefix stay random,
      // and parseCIDR clears them.
      it.Prefix = 8 + uint32_t(r() % 25);
    } else {
      it.Addr.resize(16);
      for (auto& c : it.Addr) c = char(r());
      // A first byte of 0x20 to 0x2f keeps the address from being IPv4-mapped.
      it.Addr[0] = char(0x20 | (r() % 16));
      it.Prefix = 16 + uint32_t(r() % 113);
    }
    bytes += it.Addr.size() + 6;
    out[r() % categories].Items.push_back(std::move(it));
  }
  return out;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
  // Flushing brings out errors of buffered writes, which the destructor would swallow. A failed
  // open shows here too.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace vrx::geo::geotest
