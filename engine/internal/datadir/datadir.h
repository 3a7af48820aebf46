// The engine's data directory holds its configuration, keys and state, and
// the engine and the service host run as root. Secure makes the directory
// root's own (root:root, mode 0700, no access-control list that anything
// inside could inherit) and distrusts every entry in it that another
// account could have planted or redirected: a symbolic link, a file with a
// second hard link, anything not owned by root. Such an entry is renamed
// aside with a mark (".foreign-" and the milliseconds of the move), never
// deleted, so that nothing reads it under its old name and a person can
// still inspect it. Foreign lists the entries so marked.
//
// The directory is opened without following a link in its place, and every
// change goes through that descriptor, so a rename of the path meanwhile
// cannot redirect the work.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::datadir {

inline constexpr size_t maxNamed = 64;    // names listed in a result; the rest are counted
inline constexpr int maxRenames = 64;     // names tried when moving one entry aside
inline constexpr size_t maxNameBytes = 255;
inline constexpr std::string_view mark = ".foreign-";

inline const Error ErrNotDirectory = errs::New("datadir: the data directory is not a directory");
inline const Error ErrReparsePoint = errs::New("datadir: the data directory is a symbolic link");

// The new names of the entries moved aside (at most maxNamed, then "and N
// more").
Result<std::vector<std::string>> Secure(const std::string& dir);
// The names in dir that carry the mark, listed the same way. Changes
// nothing.
Result<std::vector<std::string>> Foreign(const std::string& dir);

// Whose the directory is made, whom its entries may belong to, and the
// clock of the marks; tests replace them.
struct policy {
  uid_t owner = 0;
  gid_t group = 0;
  std::function<bool(uid_t)> trusted;  // root only when empty
  std::function<int64_t()> nowMs;      // the system's clock when empty
};
Result<std::vector<std::string>> secure(const std::string& dir, const policy& p);

// name with the mark and ms appended, name cut at a character boundary so
// that the whole stays within maxNameBytes.
std::string asideName(std::string_view name, int64_t ms);
// Whether name carries the mark: ".foreign-" and only digits after its
// last occurrence.
bool movedAside(std::string_view name);

// Appends the names, at most maxNamed of them, and "and N more".
std::vector<std::string> listed(std::vector<std::string> names);

}  // namespace vrx::datadir
