// Unix stream sockets kept at a path: the folder that holds them, the
// socket file's mode, a stale file left by a dead server, the file's
// removal by the server that made it, and who is at the other end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "engine/internal/errs/errs.h"

namespace vrx::localsock {

// The address of path; ENAMETOOLONG when it does not fit.
Result<sockaddr_un> Addr(const std::string& path);

// Whether something accepts connections at path now. A full backlog still
// counts as a live listener.
bool Answers(const std::string& path);

// Permission bits as "-rwxr-x---".
std::string ModeText(unsigned mode);

// Makes dir with mode, or checks an existing one: a directory (not a link)
// of owner, none of whose forbidden mode bits is set. Refusals wrap
// badDir.
Result<void> PrepareDir(const std::string& dir, mode_t mode, mode_t forbidden, uid_t owner, const Error& badDir);

// Removes a socket file that nothing serves. A path that is not a socket,
// or one that a live server answers on, is refused wrapping inUse.
Result<void> RemoveStale(const std::string& path, const Error& inUse);

// Which file a path names, to remove it later only while it is still ours.
struct FileID {
  dev_t Dev = 0;
  ino_t Ino = 0;
};

// A listening socket at path whose file has mode (set after the bind, so
// the process's umask is never touched), and the file's identity. The
// descriptor is close-on-exec and blocking.
struct Listener {
  int FD = -1;
  FileID ID;
};
Result<Listener> Listen(const std::string& path, mode_t mode, int backlog);

// Removes path when it still names id: a server that lost its path to a
// newer one leaves the newer one's socket alone.
void UnlinkIfSame(const std::string& path, FileID id);

// The process at the other end of a connected socket, as the kernel
// recorded it when the connection was made.
struct Peer {
  pid_t PID = 0;
  uid_t UID = 0;
  gid_t GID = 0;
};
Result<Peer> PeerOf(int fd);

}  // namespace vrx::localsock
