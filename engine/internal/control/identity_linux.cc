#include <unistd.h>

#include "engine/internal/config/read.h"
#include "engine/internal/control/server.h"
#include "engine/internal/localsock/localsock.h"

namespace vrx::control {

namespace {

// The audit login user id of a process: "4294967295" when the process was
// never part of a login session (a service, or a child of one).
Result<std::string> loginUID(pid_t pid) {
  auto text = config::ReadFileBounded(fmt::format("/proc/{}/loginuid", pid), 64);
  if (!text) return text.error();
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return std::move(*text);
}

}  // namespace

Caller lookupCaller(int fd, logx::Logger& log) {
  auto peer = localsock::PeerOf(fd);
  if (!peer) {
    log.Debug("control: caller not identified, treated as unprivileged", "pid", 0, "err", peer.error());
    return {};
  }
  Caller c{uint32_t(peer->PID), false, false};
  if (peer->UID != 0) return c;
  auto session = loginUID(peer->PID);
  if (!session) {
    // Root either way: a root caller whose session cannot be read is still
    // root, and counts as elevated.
    log.Debug("control: caller's session not read, treated as elevated", "pid", c.PID, "err", session.error());
    c.Elevated = true;
    return c;
  }
  if (*session != "4294967295") {
    c.Elevated = true;
  } else {
    c.System = true;
  }
  return c;
}

}  // namespace vrx::control
