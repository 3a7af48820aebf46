/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target. The order is fixed: create, write, flush, close, set mode and owner, rename, flush the
 * directory. A failure after creation and up to the rename removes the temporary file, and the
 * errors returned to the caller are wrapped in ErrWrite around the failing operation and its path.
 */
#include "engine/internal/config/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::config {

namespace {

// Keeps the temporary file beside the target, since rename does not work across file systems. "a"
// gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates the temporary file exclusively, drawing another number while the
// name is taken.
Result<std::pair<int, std::string>> createTemp(std::string_view path) {
  // One generator per thread needs no lock and is seeded once.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string dir = dirOf(path), base = baseOf(path);
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string tmp = dir + "/." + base + ".tmp-" + std::to_string(rng() % 10'000'000'000ULL);
    int fd;
    do {
      // O_EXCL makes open fail on a name in use, so no other writer's file is opened. Mode 0600
      // keeps the content from other users until the final mode is set.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return errs::PathError(errno, "open", tmp);
  }
  return errs::PathError(EEXIST, "open", dir + "/." + base + ".tmp-*");
}

// write may take only part of the data, so the loop goes on with the rest: 4 of 10 bytes written
// leave 6.
Result<void> writeAll(int fd, std::span<const uint8_t> data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::PathError(errno, "write", name);
    }
    data = data.subspan(size_t(n));
  }
  return {};
}

Error closeErr(int fd, const std::string& name) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0) return errs::PathError(errno, "close", name);
  return {};
}

// The new file takes the owner, group and the nine permission bits of the
// file it replaces; nothing to do for a new file.
Result<void> keepOwner(const std::string& tmp, std::string_view target) {
  struct stat st {};
  if (::stat(std::string(target).c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errs::PathError(errno, "stat", target);
  }
  int rc;
  do {
    rc = ::chown(tmp.c_str(), st.st_uid, st.st_gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errs::PathError(errno, "chown", tmp);
  // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
  if (::chmod(tmp.c_str(), st.st_mode & 0777) != 0) return errs::PathError(errno, "chmod", tmp);
  return {};
}

// A rename is sure to survive a crash only once the directory holding the name is flushed.
Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::PathError(errno, "open", dir);
  Error syncErr;
  if (::fsync(fd) != 0) syncErr = errs::PathError(errno, "sync", dir);
  // Closes the descriptor even after a failed flush, and reports both errors.
  Error err = errs::Join({syncErr, closeErr(fd, dir)});
  if (err) return err;
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(std::string_view path, std::span<const uint8_t> data, unsigned mode,
                             std::initializer_list<WriteOption> options) {
  bool keep = false;
  for (auto o : options) keep = keep || (o & 1);

  auto created = createTemp(path);
  if (!created) return errs::Errorf("%w: %w", ErrWrite, created.error());
  auto [fd, tmp] = *created;

  Error writeErr, syncErr;
  if (auto w = writeAll(fd, data, tmp); !w) writeErr = w.error();
  // Flush and close run even after a failed write, so the descriptor is released and all errors
  // are joined. Without the flush before the rename, a crash could leave the new name on
  // incomplete data.
  if (::fsync(fd) != 0) syncErr = errs::PathError(errno, "sync", tmp);
  Error joined = errs::Join({writeErr, syncErr, closeErr(fd, tmp)});
  if (joined) {
    ::unlink(tmp.c_str());
    return errs::Errorf("%w: %w", ErrWrite, joined);
  }
  // chmod sets the mode exactly, while a mode given to open is reduced by the umask.
  if (::chmod(tmp.c_str(), mode) != 0) {
    Error e = errs::PathError(errno, "chmod", tmp);
    ::unlink(tmp.c_str());
    return errs::Errorf("%w: %w", ErrWrite, e);
  }
  // Comes after chmod, so the old file's bits replace mode; when there is no old file, mode
  // stands.
  if (keep) {
    if (auto k = keepOwner(tmp, path); !k) {
      ::unlink(tmp.c_str());
      return errs::Errorf("%w: keeping the owner of %s: %w", ErrWrite, path, k.error());
    }
  }
  if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) {
    Error e = errs::PathError(errno, "rename", tmp);
    ::unlink(tmp.c_str());
    return errs::Errorf("%w: %w", ErrWrite, e);
  }
  std::string dir = dirOf(path);
  // The rename has already happened, so there is no temporary file left to remove here.
  if (auto s = syncDir(dir); !s) return errs::Errorf("%w: syncing %s: %w", ErrWrite, dir, s.error());
  return {};
}

}  // namespace vrx::config
