/*
 * Finds out which accounts other than root own or may write the program folder, its files or the
 * folders above, and puts that into words. checkLocation calls checkPath once per object;
 * checkPath combines stat with the access list from readAcl and collects accounts through add,
 * which drops repeats. The findings then go as a plain list to warn, which looks up account names
 * and prints, or to logLocation, which logs the raw ids. Both add a closing warning when exposed
 * finds a kind that lets someone replace the engine.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/service/location.h"

namespace vrx::service {

namespace {

// The kernel's form of a POSIX access list (system.posix_acl_access): a
// version word, then entries of tag, permission bits and id.
constexpr uint32_t aclVersion = 2;
constexpr uint16_t aclUser = 0x02, aclGroupObj = 0x04, aclGroup = 0x08, aclMask = 0x10;
constexpr uint16_t aclWrite = 0x2;

struct aclEntry {
  uint16_t tag, perm;
  uint32_t id;
};

// The named user and group entries of path's access list and its owning
// group's entry; none when it has no list beyond the permission bits.
Result<std::vector<aclEntry>> readAcl(const std::string& path, uint16_t* mask) {
  // Room for the 4-byte version and 64 entries of 8 bytes, 516 bytes in all. On ERANGE it grows
  // fourfold, to 2064, then 8256, and so on; the sixth growth passes 1 MiB and gives E2BIG.
  std::vector<char> buf(4 + 8 * 64);
  ssize_t n;
  for (;;) {
    n = ::getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
    if (n >= 0) break;
    // With no list, or a file system that has none, the permission bits decide alone, so this is
    // no error and the caller's mask stays as it was.
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<aclEntry>{};
    if (errno != ERANGE) return errs::PathError(errno, "getxattr", path);
    buf.resize(buf.size() * 4);
    if (buf.size() > (1 << 20)) return errs::PathError(E2BIG, "getxattr", path);
  }
  std::vector<aclEntry> out;
  uint32_t version = 0;
  // Three entries take 4 + 3 * 8 = 28 bytes; a length that ends inside an entry is rejected before
  // the loop could read past it. The version is copied only after the length tests, so its 4 bytes
  // are there.
  if (n < 4 || (n - 4) % 8 != 0 || (std::memcpy(&version, buf.data(), 4), version != aclVersion)) {
    return errs::PathError(EINVAL, "access list of", path);
  }
  for (ssize_t off = 4; off < n; off += 8) {
    aclEntry e;
    std::memcpy(&e.tag, buf.data() + off, 2);
    std::memcpy(&e.perm, buf.data() + off + 2, 2);
    std::memcpy(&e.id, buf.data() + off + 4, 4);
    if (e.tag == aclMask) *mask = e.perm;
    if (e.tag == aclUser || e.tag == aclGroup || e.tag == aclGroupObj) out.push_back(e);
  }
  return out;
}

// Adds a finding unless the same kind and account is already listed, and stops at maxAccounts per
// kind. out belongs to one path, so an account that can write two folders is reported for each.
void add(std::vector<finding>& out, const std::string& path, problem kind, const std::string& account) {
  size_t same = 0;
  for (const auto& f : out) {
    if (f.kind != kind) continue;
    if (f.account == account) return;
    same++;
  }
  if (same < maxAccounts) out.push_back({.path = path, .kind = kind, .account = account});
}

}  // namespace

std::vector<finding> checkPath(const std::string& path, bool parent) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {{.path = path, .kind = problem::missing}};
    return {{.path = path, .kind = problem::unreadable, .err = errs::PathError(errno, "stat", path)}};
  }
  std::vector<finding> out;
  // Comes before the sticky test, because a folder's owner may rename or delete its entries
  // despite the sticky bit.
  if (st.st_uid != 0) add(out, path, problem::foreignOwner, "uid " + std::to_string(st.st_uid));
  // A folder above the program's with the sticky bit lets others add
  // entries but not rename or delete those of root.
  if (parent && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return out;
  const problem kind = parent ? problem::renamable : problem::writable;
  // All three bits set, so without a mask entry the later & with it changes nothing.
  uint16_t mask = 07;
  auto acl = readAcl(path, &mask);
  if (!acl) return {{.path = path, .kind = problem::unreadable, .err = acl.error()}};
  // With an access list the mode's group bits are its mask; the owning
  // group's own rights are in its entry.
  bool groupWrites = st.st_mode & S_IWGRP;
  for (const auto& e : *acl) {
    // For example, an entry of rwx (7) under a mask of r-x (5) gives 7 & 5 & 2 = 0, so the group
    // cannot write.
    if (e.tag == aclGroupObj) groupWrites = (e.perm & mask & aclWrite) != 0;
  }
  if (groupWrites && st.st_gid != 0) add(out, path, kind, "gid " + std::to_string(st.st_gid));
  for (const auto& e : *acl) {
    // The owning group was dealt with above, and id 0, root or its group, is not reported.
    if (e.tag == aclGroupObj || !(e.perm & mask & aclWrite) || e.id == 0) continue;
    add(out, path, kind, std::string(e.tag == aclUser ? "uid " : "gid ") + std::to_string(e.id));
  }
  if (st.st_mode & S_IWOTH) add(out, path, kind, "everyone");
  return out;
}

std::vector<finding> checkLocation(const std::string& folder) {
  std::vector<finding> out = checkPath(folder, false);
  for (auto name : locationFiles) {
    auto more = checkPath(folder + "/" + std::string(name), false);
    out.insert(out.end(), more.begin(), more.end());
  }
  // Every folder above, nearest first, up to the root.
  std::string p = folder;
  // For /opt/vrx this visits /opt and then /, and ends once p is a single character. A slash at
  // index 0 needs its own case, since substr would give an empty path.
  while (p.size() > 1) {
    auto slash = p.rfind('/');
    p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
    auto more = checkPath(p, true);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// missing and unreadable do not count, as neither shows that an account has access.
bool exposed(const std::vector<finding>& fs) {
  for (const auto& f : fs) {
    if (f.kind == problem::foreignOwner || f.kind == problem::writable || f.kind == problem::renamable) return true;
  }
  return false;
}

std::string accountName(const std::string& account) {
  // An entry too large for this buffer makes the lookup fail, and the text then comes back
  // unchanged, as for an unknown id.
  char buf[4096];
  if (account.starts_with("uid ")) {
    passwd pw{}, *res = nullptr;
    uid_t uid = uid_t(std::strtoul(account.c_str() + 4, nullptr, 10));
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return std::string(res->pw_name) + " (" + account + ")";
  } else if (account.starts_with("gid ")) {
    group gr{}, *res = nullptr;
    gid_t gid = gid_t(std::strtoul(account.c_str() + 4, nullptr, 10));
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res) {
      return "group " + std::string(res->gr_name) + " (" + account + ")";
    }
  }
  return account;
}

std::string describe(const finding& f, const std::function<std::string(const std::string&)>& name) {
  switch (f.kind) {
    case problem::foreignOwner:
      return gofmt::Sprintf("%s is owned by %s, not by root", f.path, name(f.account));
    case problem::writable:
      return gofmt::Sprintf("%s can be written, deleted or have its permissions or owner changed by %s", f.path,
                            name(f.account));
    case problem::renamable:
      return gofmt::Sprintf("%s, or what it holds, can be renamed or deleted by %s", f.path, name(f.account));
    case problem::missing:
      return gofmt::Sprintf("%s is missing", f.path);
    case problem::unreadable:
      break;
  }
  return gofmt::Sprintf("%s: its security could not be read: %v", f.path, f.err);
}

void warn(std::FILE* out, const std::vector<finding>& fs) {
  for (const auto& f : fs) std::fprintf(out, "vrx-service: warning: %s\n", describe(f, accountName).c_str());
  if (exposed(fs)) {
    std::fprintf(out, "vrx-service: warning: any such user can replace the engine and run code as root\n");
  }
}

// Does not call accountName, whose lookup may block, so the records carry ids such as "uid 1000".
void logLocation(logx::Logger& log, const std::vector<finding>& fs) {
  for (const auto& f : fs) {
    switch (f.kind) {
      case problem::foreignOwner:
        log.Warn("install location: owned by someone other than root", "path", f.path, "owner", f.account);
        break;
      case problem::writable:
        log.Warn("install location: can be written, deleted or have its permissions or owner changed", "path", f.path,
                 "account", f.account);
        break;
      case problem::renamable:
        log.Warn("install location: a parent, or what it holds, can be renamed or deleted", "path", f.path, "account",
                 f.account);
        break;
      case problem::missing:
        log.Warn("install location: file missing", "path", f.path);
        break;
      case problem::unreadable:
        log.Warn("install location: security not readable", "path", f.path, "err", f.err);
        break;
    }
  }
  if (exposed(fs)) log.Warn("install location: any such user can replace the engine and run code as root");
}

}  // namespace vrx::service
