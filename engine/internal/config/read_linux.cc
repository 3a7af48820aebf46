/*
 * Reads a regular file into memory under a size limit. Both public functions go through
 * readBounded and differ in the open flags and in which file attributes they hand back. It opens
 * first, checks type and size on the open descriptor, and only then reads, so the checks and the
 * data concern the same file even if the path is renamed meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/internal/config/read.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::config {

namespace {

const char* fileKind(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "not a regular file";
}

// Closes the descriptor on every way out of readBounded once the open has succeeded.
struct closer {
  int fd;
  ~closer() { ::close(fd); }
};

Result<std::string> readBounded(std::string_view path, size_t limit, int flags, unsigned* mode, unsigned* owner,
                                uint64_t* links) {
  const std::string p(path);
  int fd;
  do {
    // The type is still unknown here, so the flags must suit any file: O_NONBLOCK avoids waiting
    // on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::PathError(errno, "open", p);
  closer c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::PathError(errno, "stat", p);
  if (!S_ISREG(st.st_mode)) return errs::Errorf("%w: %s is %s", ErrNotRegular, p, fileKind(st.st_mode));
  // Refuses an oversized file before memory is reserved for it; a size equal to limit passes.
  if (uint64_t(st.st_size) > limit) return errs::Errorf("%w: %s is larger than %d bytes", ErrTooLarge, p, limit);
  // The outputs are set only after the checks pass, but they stay set if a later read fails.
  if (mode) *mode = unsigned(st.st_mode & 07777);
  if (owner) *owner = unsigned(st.st_uid);
  if (links) *links = uint64_t(st.st_nlink);
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::PathError(errno, "read", p);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + size_t(n) > limit) return errs::Errorf("%w: %s is larger than %d bytes", ErrTooLarge, p, limit);
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFileBounded(std::string_view path, size_t limit, unsigned* mode, unsigned* owner) {
  return readBounded(path, limit, 0, mode, owner, nullptr);
}

Result<std::string> ReadFileNoFollow(std::string_view path, size_t limit, uint64_t* links) {
  return readBounded(path, limit, O_NOFOLLOW, nullptr, nullptr, links);
}

}  // namespace vrx::config
