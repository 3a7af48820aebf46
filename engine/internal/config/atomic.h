// Files replaced in one step: a reader or a crash sees the old content or the
// new one, never a mix.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::config {

inline const Error ErrWrite = errs::New("config: atomic write failed");

using WriteOption = unsigned;
// Give the new file the owner, group and permission bits of the file it
// replaces, so a file rewritten by root stays the service account's.
inline constexpr WriteOption KeepOwner = 1;

// Writes data to path through a temporary file in the same directory
// (".<name>.tmp-<digits>"), flushed, given mode (or the old file's owner and
// bits with KeepOwner) and renamed over path; the directory is flushed after
// the rename. On failure path is unchanged and no temporary file remains,
// except when only the directory flush failed: the new file is then in place.
Result<void> WriteFileAtomic(std::string_view path, std::span<const uint8_t> data, unsigned mode,
                             std::initializer_list<WriteOption> options = {});
inline Result<void> WriteFileAtomic(std::string_view path, std::string_view data, unsigned mode,
                                    std::initializer_list<WriteOption> options = {}) {
  return WriteFileAtomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                         mode, options);
}

}  // namespace vrx::config
