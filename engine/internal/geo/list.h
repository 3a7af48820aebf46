// Reading the published geo lists: one protobuf message per file, walked in
// place in its wire form. Values, codes and attribute names point into the
// caller's bytes; only a domain item's normalised name is copied, into the
// item's own buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::geo {

using Bytes = std::span<const uint8_t>;

enum class Kind : uint8_t { Site = 0, IP = 1 };
inline constexpr size_t Kinds = 2;

// "site" or "ip".
std::string_view String(Kind k) noexcept;
// "geosite.dat" or "geoip.dat".
std::string_view FileName(Kind k) noexcept;
// "geosite:" or "geoip:".
std::string_view prefix(Kind k) noexcept;

inline const Error ErrUnreadable = errs::New("geo: file unreadable");
inline const Error ErrTooLarge = errs::New("geo: file larger than 256 MiB");
inline const Error errMalformed = errs::New("malformed protobuf");

inline constexpr int64_t MaxFileSize = 268'435'456;
inline constexpr size_t MaxCategories = 16384;
inline constexpr size_t maxCodeLen = 64;
inline constexpr size_t maxAttrLen = 32;
inline constexpr size_t maxAttrsPerDomain = 16;
inline constexpr size_t maxAttrsPerCat = 1024;
inline constexpr size_t maxAttrPairs = 65'536;
inline constexpr size_t maxUnicodeName = 1024;
inline constexpr size_t checkEvery = 65'536;
// Groups are skipped with a stack of their field numbers, never by recursion.
inline constexpr size_t maxGroupDepth = 10'000;

// Field numbers of the list format.
inline constexpr uint32_t fieldListEntry = 1;
inline constexpr uint32_t fieldEntryCode = 1;
inline constexpr uint32_t fieldEntryItems = 2;
inline constexpr uint32_t fieldDomainType = 1;
inline constexpr uint32_t fieldDomainValue = 2;
inline constexpr uint32_t fieldDomainAttr = 3;
inline constexpr uint32_t fieldAttrKey = 1;
inline constexpr uint32_t fieldCIDRIP = 1;
inline constexpr uint32_t fieldCIDRPrefix = 2;

inline constexpr int32_t typePlain = 0;
inline constexpr int32_t typeRegex = 1;
inline constexpr int32_t typeRootDomain = 2;
inline constexpr int32_t typeFull = 3;

// One field of a message. Varint values land in varint, length-delimited
// ones in bytes; the other wire types (groups included) are skipped.
struct field {
  uint32_t num = 0;
  uint8_t wt = 0;
  uint64_t varint = 0;
  Bytes bytes;
};

// Reads the field at pos and moves pos past it; false when the field is
// malformed (a bad tag, field number 0, wire type 6 or 7, a truncated
// value, a group that does not end or nests too deep, a stray group end).
bool readField(Bytes b, size_t& pos, field& f) noexcept;

// Calls fn with every entry of the list in file order; stops at fn's first
// error. A malformed field: "malformed protobuf at byte N".
Error walkList(Bytes list, const std::function<Error(Bytes entry)>& fn);

// The entry's code (the last one counts; empty when there is none); false
// when a field of the entry is malformed.
bool entryCode(Bytes entry, Bytes& code) noexcept;

// The items of one entry, in order.
struct items {
  Bytes rest;
  bool next(Bytes& item) noexcept;
};

// A domain item, parsed and normalised in a buffer reused for every item.
struct domain {
  int32_t typ = 0;
  Bytes value;
  std::array<Bytes, maxAttrsPerDomain> attrs{};
  size_t nattrs = 0;
  size_t attrsSkipped = 0;
  std::array<char, 254> buf{};
  std::string_view norm;

  // False when the item is malformed.
  bool parse(Bytes item) noexcept;
  // False when the item cannot be used; norm holds the name when it can.
  bool normalize();
  // A kept attribute equals name, ASCII letters compared without case.
  bool hasAttr(std::string_view name) const noexcept;
  // An attribute before position i equals attribute i in that sense.
  bool repeatsAttr(size_t i) const noexcept;
};

// The attribute's name (the last one counts); false when malformed.
bool attrKey(Bytes attr, Bytes& name) noexcept;

// A prefix: the address with the bits after bits cleared. IPv4 in the
// first four bytes of addr.
struct cidr {
  bool v4 = false;
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;
};

// valid: the item makes a prefix; wellFormed: its fields read.
// An IPv4-mapped IPv6 prefix of 96 bits or more becomes IPv4.
void parseCIDR(Bytes item, cidr& out, bool& valid, bool& wellFormed) noexcept;

// The IDNA lookup form (non-transitional, STD3 rules) of a name of at most
// 1024 bytes, one trailing dot dropped; false when it does not convert.
bool toASCII(std::string_view value, std::string& out);
// Only digits and dots, and an IPv4 literal.
bool isIPv4(std::string_view name) noexcept;

inline std::string_view asText(Bytes b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline char lowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
void lowerInPlace(std::string& s) noexcept;
bool equalFold(std::string_view a, std::string_view b) noexcept;

}  // namespace vrx::geo
