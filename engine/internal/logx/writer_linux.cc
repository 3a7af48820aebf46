#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/writer.h"

namespace vrx::logx {
namespace {

bool logPathExists(const std::string& p) {
  struct stat st;
  // A look-up that fails for another reason than absence counts as
  // existing: rotation must not move a file over it.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// POSIX rename replaces its target; a rotation must never replace a file.
int renameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

Error rotateErr(int e, std::string_view op, const std::string& path) {
  return errs::Errorf("logx: rotate: %w", errs::PathError(e, op, path));
}

}  // namespace

writer::writer(std::string dir, std::string name, int64_t maxBytes, int keep,
               std::function<void(std::string_view)> console, rt::Clock& clock)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      maxBytes_(maxBytes > 0 ? maxBytes : defaultMaxBytes),
      keep_(keep > 0 ? keep : defaultKeep),
      console_(std::move(console)),
      clock_(clock) {}

writer::~writer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string writer::path(int i) const {
  std::string p = dir_ + "/" + name_ + ".log";
  if (i > 0) p += "." + std::to_string(i);
  return p;
}

Error writer::start() { return ready(0); }

bool writer::write(std::string_view record) {
  if (closed_) return false;
  bool ok = toFile(record);
  if (console_) console_(record);
  return ok;
}

bool writer::toFile(std::string_view record) {
  // The clock is read only where a failure was or is: not once per record.
  if (fd_ < 0 && clock_.Now() < retryAt_) return false;
  bool ok = !ready(record.size());
  const int64_t before = size_;
  while (ok && !record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk or a size limit may take part of a record: cut it off,
      // so that the next record does not continue a broken line.
      if (size_ > before && ::ftruncate(fd_, before) != 0) size_ = before;
      closeFile();
      ok = false;
      break;
    }
    size_ += n;
    record.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok) retryAt_ = clock_.Now() + reopenEvery;
  return ok;
}

Error writer::ready(size_t next) {
  for (int round = 0; round < 2; round++) {
    if (fd_ >= 0) {
      if (size_ == 0 || size_ + static_cast<int64_t>(next) <= maxBytes_) return {};
      closeFile();
      full_ = true;
    }
    if (full_) {
      if (auto err = rotate()) return err;
      full_ = false;
    }
    std::string p = path(0);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errs::Errorf("logx: open %s: %w", p, errs::Errno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return errs::Errorf("logx: stat %s: %w", p, errs::Errno(e));
    }
    fd_ = fd;
    size_ = st.st_size;
  }
  // A record longer than the limit goes whole into a freshly rotated file.
  return {};
}

Error writer::rotate() {
  const std::string transit = transitPath();
  if (logPathExists(transit)) {
    // An earlier rotation stopped between its renames: finish it first.
    if (auto err = shiftIn(transit)) return err;
  }
  if (renameNoReplace(path(0), transit) != 0) {
    if (errno == ENOENT) return {};
    return rotateErr(errno, "rename", path(0));
  }
  if (afterTransitRename) afterTransitRename();
  return shiftIn(transit);
}

Error writer::shiftIn(const std::string& transit) {
  if (keep_ == 1) {
    if (::unlink(transit.c_str()) != 0 && errno != ENOENT) return rotateErr(errno, "remove", transit);
    return {};
  }
  int gap = keep_ - 1;
  for (int i = 1; i <= keep_ - 2; i++) {
    if (!logPathExists(path(i))) {
      gap = i;
      break;
    }
  }
  if (gap == keep_ - 1) {
    std::string oldest = path(keep_ - 1);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return rotateErr(errno, "remove", oldest);
  }
  for (int i = gap - 1; i >= 1; i--) {
    if (renameNoReplace(path(i), path(i + 1)) != 0) return rotateErr(errno, "rename", path(i));
  }
  if (renameNoReplace(transit, path(1)) != 0) return rotateErr(errno, "rename", transit);
  return {};
}

Error writer::closeFile() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  size_ = 0;
  if (::close(fd) != 0) return errs::Errorf("logx: close: %w", errs::Errno(errno));
  return {};
}

}  // namespace vrx::logx
