// Test lists of the geo data format: a protobuf wire writer and builders of
// site and IP lists, by hand or at random from a seed up to a target size.
// Tests and benchmarks make every list file they read with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::geo::geotest {

// Protobuf wire writer.
struct PB {
  std::string out;
  PB& Varint(uint64_t v);
  PB& Tag(uint32_t num, uint8_t wireType);
  PB& Uint(uint32_t num, uint64_t v);
  PB& Bytes(uint32_t num, std::string_view v);
  PB& Fixed64(uint32_t num, uint64_t v);
  PB& Fixed32(uint32_t num, uint32_t v);
  // Start of group num, inner's bytes, end of group num.
  PB& Group(uint32_t num, std::string_view inner);
  PB& Raw(std::string_view b);
};

struct SiteItem {
  int Type = 0;  // 0 plain, 1 regex, 2 root domain, 3 full
  std::string Value;
  std::vector<std::string> Attrs;
};
struct SiteEntry {
  std::string Code;
  std::vector<SiteItem> Items;
};
struct IPItem {
  std::string Addr;  // 4 or 16 raw bytes
  uint32_t Prefix = 0;
};
struct IPEntry {
  std::string Code;
  std::vector<IPItem> Items;
};

std::string SiteItemBytes(const SiteItem& it);
std::string IPItemBytes(const IPItem& it);
// An entry of a code and already encoded items.
std::string EntryBytes(std::string_view code, const std::vector<std::string>& items);
std::string SiteList(const std::vector<SiteEntry>& entries);
std::string IPList(const std::vector<IPEntry>& entries);
// A list of already encoded entries.
std::string ListOf(const std::vector<std::string>& entries);

// 4 raw bytes of a dotted IPv4 address, 16 of an IPv6 one.
std::string V4(std::string_view dotted);
std::string V6(std::string_view text);

// Random lists of about targetBytes in `categories` categories; the same
// seed gives the same list. Site items mix root domains, full names, a few
// plain keywords (about one in 400) and attributes; IP items mix IPv4 and
// IPv6 prefixes.
std::vector<SiteEntry> RandomSites(uint64_t seed, size_t targetBytes, size_t categories);
std::vector<IPEntry> RandomIPs(uint64_t seed, size_t targetBytes, size_t categories);

// Writes data to path (replacing it); throws on failure.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace vrx::geo::geotest
