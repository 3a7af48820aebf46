/*
 * Names and opens crash files and deletes old diagnostics. Prune has collect gather candidates
 * from two folders, sorts them newest first and gives those beyond the limits to RemoveTree. The
 * walks go through open directory descriptors, and since listDir consumes the one it gets, its
 * callers first dup another for work on the entries. Failed deletions are gathered and joined, so
 * one of them does not stop the rest.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/crash.h"

namespace vrx::logx {
namespace {

// A candidate for deletion, either a file or a whole folder. For a folder, size sums the regular
// files below it, while mod is the folder's own time and not that of its newest content.
struct pruneEntry {
  std::string path;
  struct timespec mod;
  int64_t size;
};

// A regular file or a real folder: never a link or a special file.
bool isPlain(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Names in dir, or the error of listing it; a missing folder has none.
Result<std::vector<std::string>> listDir(int dirfd) {
  // Takes ownership of dirfd: closedir closes it after a listing, and the failure branch closes it
  // by hand, saving errno first because close may change it.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    return errs::Errno(e);
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

int openDirNoFollow(int at, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link, so a folder swapped for one after an earlier fstatat
  // is not entered.
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The regular files below a folder, without entering links.
int64_t treeSize(int at, const std::string& name) {
  int fd = openDirNoFollow(at, name);
  // A folder that cannot be opened counts as 0 bytes, which lowers the total but does not fail the
  // prune.
  if (fd < 0) return 0;
  int64_t total = 0;
  int keep = ::dup(fd);
  auto names = listDir(fd);
  if (names && keep >= 0) {
    for (const auto& n : *names) {
      struct stat st;
      if (::fstatat(keep, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // st_size is the file's length, not the disk space it takes, so a sparse file counts in
      // full.
      if (S_ISREG(st.st_mode)) total += st.st_size;
      else if (S_ISDIR(st.st_mode)) total += treeSize(keep, n);
    }
  }
  if (keep >= 0) ::close(keep);
  return total;
}

// Deletes name under at: a real folder with everything in it, anything
// else (a link included) as itself; depth counts the folders above name.
Error removeTree(int at, const std::string& name, const std::string& shown, int depth, int maxDepth) {
  // path itself has depth 0, so a maxDepth of 1 reaches its direct entries and refuses those one
  // level further down. Each level keeps a descriptor open while its entries are deleted, so this
  // bounds descriptors as well as the stack.
  if (depth > maxDepth) return errs::Errorf("%w: %s", ErrTooDeep, shown);
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errs::PathError(errno, "lstat", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = openDirNoFollow(at, name);
    if (fd < 0) return errs::PathError(errno, "open", shown);
    int keep = ::dup(fd);
    auto names = listDir(fd);
    if (!names || keep < 0) {
      if (keep >= 0) ::close(keep);
      return errs::PathError(names ? errno : EIO, "readdir", shown);
    }
    std::vector<Error> failed;
    for (const auto& n : *names) {
      if (auto err = removeTree(keep, n, shown + "/" + n, depth + 1, maxDepth)) failed.push_back(err);
    }
    ::close(keep);
    // With an entry left behind the folder could not be removed either, so only the underlying
    // causes are reported.
    if (!failed.empty()) return errs::Join(std::move(failed));
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return errs::PathError(errno, "remove", shown);
    return {};
  }
  if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return errs::PathError(errno, "remove", shown);
  return {};
}

}  // namespace

// AT_FDCWD resolves a relative path against the working directory; an absolute path ignores it.
Error RemoveTree(const std::string& path, int maxDepth) { return removeTree(AT_FDCWD, path, path, 0, maxDepth); }

namespace {

Error pruneErr(const Error& err) { return errs::Errorf("logx: prune: %w", err); }

// Adds the plain entries of folder (those whose name starts with prefix) to out.
void collect(const std::string& folder, std::string_view prefix, std::span<const FileID> inUse,
             std::vector<pruneEntry>& out, std::vector<Error>& failed) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) failed.push_back(pruneErr(errs::PathError(errno, "open", folder)));
    return;
  }
  int keep = ::dup(fd);
  auto names = listDir(fd);
  if (!names || keep < 0) {
    failed.push_back(pruneErr(names ? errs::Errno(EMFILE) : errs::Wrap(names.error(), "readdir " + folder)));
    if (keep >= 0) ::close(keep);
    return;
  }
  for (const auto& n : *names) {
    if (!n.starts_with(prefix)) continue;
    struct stat st;
    std::string path = folder + "/" + n;
    if (::fstatat(keep, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failed.push_back(pruneErr(errs::PathError(errno, "lstat", path)));
      continue;
    }
    if (!isPlain(st)) continue;
    // Entries in use drop out before the limits are applied, so they take up neither a place in
    // keep nor bytes of maxBytes.
    if (std::find(inUse.begin(), inUse.end(), FileID{st.st_dev, st.st_ino}) != inUse.end()) continue;
    int64_t size = S_ISDIR(st.st_mode) ? treeSize(keep, n) : st.st_size;
    out.push_back(pruneEntry{path, st.st_mtim, size});
  }
  ::close(keep);
}

}  // namespace

Result<FileID> FileIDOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errs::Errno(errno);
  return FileID{st.st_dev, st.st_ino};
}

Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error{} : errs::PathError(ENOTDIR, "mkdir", dir);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then "b"
  // and "c" are made on the way back. The test slash > 0 keeps it from asking for an empty path
  // above the root.
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errs::PathError(errno, "mkdir", dir);
  return {};
}

std::string CrashFileName(rt::WallTime start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Before 1970 the remainder is negative: -1 ms splits into second 0 and -1 ms, which becomes
  // second -1 and 999 ms, the last millisecond of 1969.
  if (frac < 0) {
    frac += 1000;
    secs--;
  }
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "engine-%04d%02d%02d-%02d%02d%02d.%03d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, frac);
  return buf;
}

Result<int> CrashFile(const std::string& dataDir, rt::WallTime start) {
  std::string folder = dataDir + "/crash";
  if (auto err = makeDirs(folder)) return errs::Errorf("logx: crash file: %w", err);
  std::string path = folder + "/" + CrashFileName(start);
  // Without O_EXCL a second start in the same millisecond opens the same file, and O_APPEND makes
  // both add at its end instead of overwriting each other.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Errorf("logx: crash file: %w", errs::PathError(errno, "open", path));
  return fd;
}

Error Prune(const std::string& dataDir, size_t keep, int64_t maxBytes, std::span<const FileID> inUse) {
  std::vector<pruneEntry> entries;
  std::vector<Error> failed;
  collect(dataDir + "/crash", "", inUse, entries, failed);
  collect(dataDir + "/logs", "diag-", inUse, entries, failed);
  std::sort(entries.begin(), entries.end(), [](const pruneEntry& x, const pruneEntry& y) {
    if (x.mod.tv_sec != y.mod.tv_sec) return x.mod.tv_sec > y.mod.tv_sec;
    if (x.mod.tv_nsec != y.mod.tv_nsec) return x.mod.tv_nsec > y.mod.tv_nsec;
    // The path breaks ties so that the order does not depend on the listing; between crash files
    // of equal time the later start, having the greater name, counts as newer.
    return x.path > y.path;
  });
  int64_t total = 0;
  bool deleting = false;
  for (size_t i = 0; i < entries.size(); i++) {
    total += entries[i].size;
    // Once set, deleting stays set. With a bound of 100 and sizes 60, 30, 30 and 5, the third
    // entry brings the total to 120 and goes, and so does the fourth, although 60, 30 and 5 would
    // fit.
    deleting = deleting || i >= keep || total > maxBytes;
    if (!deleting) continue;
    if (auto err = RemoveTree(entries[i].path)) failed.push_back(pruneErr(err));
  }
  return errs::Join(std::move(failed));
}

}  // namespace vrx::logx
