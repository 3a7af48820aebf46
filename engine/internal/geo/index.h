// The index of one data file: its size, time and digest, and per category
// what it holds and what compiling it would cost.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/geo/list.h"
#include "engine/internal/geo/mapfile.h"

namespace vrx::geo {

// The end of the caller's context as an error, or none while it runs.
using CancelCheck = std::function<Error()>;

struct Attr {
  std::string Name;  // lower case
  uint64_t Count = 0;
  uint64_t Words = 0;  // plain keywords among Count
};

struct Category {
  std::string Name;  // the entry's code in lower case
  uint64_t Count = 0;
  uint64_t Words = 0;
  uint64_t Skipped = 0;
  std::vector<Attr> Attrs;  // by Name; geosite only
};

struct Index {
  geo::Kind Kind = geo::Kind::Site;
  int64_t Size = 0;
  FileTime ModTime{};
  std::array<uint8_t, 32> SHA256{};
  std::vector<Category> Categories;  // by Name, byte order
  uint64_t Duplicates = 0;
  uint64_t BadCodes = 0;
  uint64_t SkippedAttrs = 0;

  // The category of that name, in any letter case.
  const Category* Lookup(std::string_view name) const noexcept;
  // The count of the attribute (or of the category without one).
  std::optional<uint64_t> Cost(std::string_view category, std::string_view attr) const noexcept;
  uint64_t Words(std::string_view category, std::string_view attr) const noexcept;
  bool Has(std::string_view category, std::string_view attr) const noexcept;

  // Indexes the entries of bytes into this index.
  Error walk(const CancelCheck& cancel, Bytes bytes);

 private:
  const void* find(std::string_view category, std::string_view attr, bool& isAttr) const noexcept;
};

// The index of a mapped file, read under the fault guard. A malformed list
// is "geo: file unreadable: ..."; the end of the context its own error.
Result<Index> buildIndex(const CancelCheck& cancel, Kind kind, const mapping& m);

// SHA-256 of bytes in steps of 4 MiB, checking cancel before each.
Error hashInto(const CancelCheck& cancel, Bytes bytes, std::array<uint8_t, 32>& digest);

}  // namespace vrx::geo
