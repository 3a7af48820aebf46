/*
 * Carries out the socket steps with direct system calls and turns errno into errors that name the
 * step and the path. bind refuses a path that already exists, so RemoveStale has to clear a
 * leftover file before Listen can succeed. The identity that Listen returns is what UnlinkIfSame
 * later needs to remove the file.
 */
#include "engine/internal/localsock/localsock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::localsock {

Result<sockaddr_un> Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero that a{} supplies: a sun_path of 108 bytes takes
  // 107. An empty path is refused too, since Linux reads a leading zero byte as an abstract name,
  // not a file.
  if (path.empty() || path.size() >= sizeof a.sun_path) return errs::PathError(ENAMETOOLONG, "listen", path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

bool Answers(const std::string& path) {
  auto a = Addr(path);
  if (!a) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a);
  // A Unix socket reports a full backlog as EAGAIN, while a file without a listener gives
  // ECONNREFUSED and so false. errno is read before close can change it.
  bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

std::string ModeText(unsigned m) {
  std::string s = "-";
  const char* rwx = "rwx";
  // Runs from the owner's read bit, 8, down to bit 0: 0640 gives "-rw-r-----".
  for (int i = 8; i >= 0; i--) s += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  return s;
}

Result<void> PrepareDir(const std::string& dir, mode_t mode, mode_t forbidden, uid_t owner, const Error& badDir) {
  int rc;
  do {
    rc = ::mkdir(dir.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return errs::PathError(errno, "mkdir", dir);
  // A new folder gets its mode exactly: the umask may have narrowed it.
  if (rc == 0 && ::chmod(dir.c_str(), mode) != 0) return errs::PathError(errno, "chmod", dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errs::PathError(errno, "lstat", dir);
  if (!S_ISDIR(st.st_mode)) return errs::Errorf("%w: %s is not a directory", badDir, dir);
  if (st.st_uid != owner) return errs::Errorf("%w: %s belongs to another user", badDir, dir);
  // With forbidden at 022 a folder of mode 0755 passes and one of 0775 is refused.
  if (st.st_mode & forbidden) return errs::Errorf("%w: %s has mode %s", badDir, dir, ModeText(st.st_mode & 0777));
  return {};
}

Result<void> RemoveStale(const std::string& path, const Error& inUse) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errs::PathError(errno, "lstat", path);
  }
  if (!S_ISSOCK(st.st_mode)) return errs::Errorf("%w: %s is not a socket", inUse, path);
  if (Answers(path)) return errs::Errorf("%w: another process serves %s", inUse, path);
  // ENOENT means someone else removed the file first, which is the result wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errs::PathError(errno, "remove", path);
  return {};
}

Result<Listener> Listen(const std::string& path, mode_t mode, int backlog) {
  auto a = Addr(path);
  if (!a) return a.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::PathError(errno, "socket", path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) {
    // The error is built before close can overwrite errno. The path is not unlinked here, because
    // a failed bind made no file and what stands there is not ours.
    Error e = errs::PathError(errno, "listen", path);
    ::close(fd);
    return e;
  }
  // From here the file is ours and goes on every failure.
  auto fail = [&](const char* op) -> Error {
    Error e = errs::PathError(errno, op, path);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  if (::listen(fd, backlog) != 0) return fail("listen");
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod");
  struct stat st {};
  // The identity comes from the path, since fstat on the descriptor would describe the socket and
  // not its file.
  if (::lstat(path.c_str(), &st) != 0) return fail("lstat");
  return Listener{fd, FileID{st.st_dev, st.st_ino}};
}

void UnlinkIfSame(const std::string& path, FileID id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // An inode number is unique only within its device, so both must match.
  if (st.st_dev != id.Dev || st.st_ino != id.Ino) return;
  ::unlink(path.c_str());
}

Result<Peer> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errs::PathError(errno, "getsockopt", "SO_PEERCRED");
  return Peer{cred.pid, cred.uid, cred.gid};
}

}  // namespace vrx::localsock
