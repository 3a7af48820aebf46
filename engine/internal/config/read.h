// Files read whole: configuration, device lists, data files. A path may
// name anything, so the file is opened without waiting (a FIFO with no
// writer would hold the program forever) and refused unless it is a
// regular file, and it is never read past a limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::config {

inline const Error ErrNotRegular = errs::New("config: not a regular file");
inline const Error ErrTooLarge = errs::New("config: file too large");

// The file at path, at most limit bytes. A path that is not a regular file
// fails with ErrNotRegular, a larger file with ErrTooLarge; a failed open
// or read with the system's error (a missing file: ENOENT). When mode is
// given it receives the file's permission bits, and owner its user id.
Result<std::string> ReadFileBounded(std::string_view path, size_t limit, unsigned* mode = nullptr,
                                    unsigned* owner = nullptr);
// The same for a file that must be path itself: a symbolic link at path is
// never followed (it fails with ELOOP). links receives the file's number of
// names.
Result<std::string> ReadFileNoFollow(std::string_view path, size_t limit, uint64_t* links);

}  // namespace vrx::config
