/*
 * Takes over the data directory on Linux and moves suspicious entries aside. secure makes the path
 * absolute, creates what is missing and calls reset, which holds the directory by one descriptor,
 * corrects its owner, mode and access-control lists, and only then lists, classifies and renames
 * the entries. Secure is the same with the default policy. Foreign changes nothing and picks
 * marked entries by name alone.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "engine/internal/datadir/datadir.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::datadir {

namespace {

Error sysErr(int e) { return errs::FromCode(std::error_code(e, std::generic_category())); }

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in the directory at fd, "." and ".." left out.
Result<std::vector<std::string>> names(int fd) {
  // The caller's descriptor is O_PATH and cannot be read, so the directory is opened again through
  // it; closedir closes this second one.
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return sysErr(errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return sysErr(e);
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  // Saved first, since closedir may change errno.
  int e = errno;
  ::closedir(d);
  if (e) return sysErr(e);
  return out;
}

// Whether the entry could have been planted or redirected by someone else;
// gone when it vanished meanwhile.
struct verdict {
  bool foreign = false, gone = false;
};
verdict classify(int dirfd, const std::string& name, const policy& p) {
  struct stat st {};
  // An entry that cannot be examined counts as foreign, unless it has vanished.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? verdict{false, true} : verdict{true, false};
  if (S_ISLNK(st.st_mode)) return {true, false};
  // Directories are exempt: their link count normally exceeds 1 through "." and their
  // subdirectories.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return {true, false};
  bool trusted = p.trusted ? p.trusted(st.st_uid) : st.st_uid == 0;
  return {!trusted, false};
}

Result<std::string> moveAside(int dirfd, const std::string& name, int64_t ms) {
  for (int k = 0; k < maxRenames; k++) {
    std::string to = asideName(name, ms + k);
    // RENAME_NOREPLACE fails with EEXIST rather than overwrite an entry of that name; the next try
    // uses ms + 1, and so on up to ms + 63.
    if (::renameat2(dirfd, name.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return errs::Errorf("moving %s aside: %w", name, sysErr(errno));
  }
  return errs::Errorf("moving %s aside: %w", name, sysErr(EEXIST));
}

// The directory made root's alone, then every foreign entry moved aside.
Result<std::vector<std::string>> reset(const std::string& dir, const policy& p) {
  // With O_PATH, O_NOFOLLOW yields a descriptor for a link itself instead of failing, which lets
  // fstat tell a link from a file.
  fdCloser d{::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return sysErr(errno);
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return sysErr(errno);
  if (S_ISLNK(st.st_mode)) return ErrReparsePoint;
  if (!S_ISDIR(st.st_mode)) return ErrNotDirectory;
  // A descriptor opened with O_PATH cannot be changed through itself; its
  // entry under /proc names the same directory without a lookup by path.
  std::string self = "/proc/self/fd/" + std::to_string(d.fd);
  // Owner, mode and lists change before the entries are read; otherwise another account could
  // still add one after the listing.
  if (::fchownat(d.fd, "", p.owner, p.group, AT_EMPTY_PATH) != 0)
    return errs::Errorf("security: %w", sysErr(errno));
  if (::chmod(self.c_str(), 0700) != 0) return errs::Errorf("security: %w", sysErr(errno));
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // No such list, or a file system without them, is as good as one removed.
    if (::removexattr(self.c_str(), acl) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
      return errs::Errorf("security: %w", sysErr(errno));
  }
  auto all = names(d.fd);
  if (!all) return all.error();
  int64_t ms = p.nowMs ? p.nowMs()
                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::vector<std::string> moved;
  for (const auto& n : *all) {
    // An entry already marked is left alone, or each pass would add another mark.
    if (movedAside(n)) continue;
    auto v = classify(d.fd, n, p);
    if (!v.foreign || v.gone) continue;
    auto to = moveAside(d.fd, n, ms);
    if (!to) return to.error();
    moved.push_back(std::move(*to));
  }
  return listed(std::move(moved));
}

}  // namespace

Result<std::vector<std::string>> secure(const std::string& dir, const policy& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return errs::Errorf("datadir: %s: %w", dir, errs::FromCode(ec));
  std::string path = abs.lexically_normal().string();
  // A trailing slash would make parent_path return the directory itself and make open follow a
  // link despite O_NOFOLLOW.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return errs::Errorf("datadir: %w", errs::FromCode(ec));
  }
  if (::mkdir(path.c_str(), 0700) == 0) {
    // New: nothing inside to check; the owner and mode are set as for an
    // old one, whatever the process's umask.
  } else if (errno != EEXIST) {
    return errs::Errorf("datadir: %s: %w", path, sysErr(errno));
  }
  auto r = reset(path, p);
  if (r) return r;
  // Wrapped first, so that callers can still match these two errors with errs::Is.
  if (r.error() == ErrReparsePoint || r.error() == ErrNotDirectory) return errs::Errorf("%w: %s", r.error(), path);
  return errs::Errorf("datadir: %s: %w", path, r.error());
}

Result<std::vector<std::string>> Secure(const std::string& dir) { return secure(dir, policy{}); }

Result<std::vector<std::string>> Foreign(const std::string& dir) {
  fdCloser d{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return errs::Errorf("datadir: %w", sysErr(errno));
  auto all = names(d.fd);
  if (!all) return errs::Errorf("datadir: %s: %w", dir, all.error());
  std::vector<std::string> marked;
  for (auto& n : *all)
    if (movedAside(n)) marked.push_back(std::move(n));
  return listed(std::move(marked));
}

}  // namespace vrx::datadir
