// A service manager for the tests of the service host: it keeps services
// with the semantics the host relies on (states, wait hints and
// checkpoints, recovery actions with a reset period, recovery after a stop
// with a non-zero exit code, preshutdown, the usual error numbers, an
// access list per service) and answers the host's client on a local
// socket. A service runs with an inherited control socket, named by
// VRX_SERVICE_CONTROL, over which it reports its status and gets controls.
// usage: vrx-svcmgr <socket path>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "engine/internal/service/manager.h"
#include "engine/internal/winacl/acl.h"

namespace {

namespace json = boost::json;
using namespace vrx;
using namespace vrx::service;
using clk = std::chrono::steady_clock;

constexpr uint32_t errUnexpectedEnd = 1067;  // the process ended without reporting "stopped"

// One service and its current run. The configuration, recovery settings and access list outlive a
// run, while pid, pidfd, ctl and ctlIn belong to one process: start() fills them and ended() sets
// the first three back to -1, which means "none".
struct svc {
  serviceConfig config;
  // Delay before each restart, indexed by the number of failures so far; the last entry repeats.
  // An empty list means the service is not restarted.
  std::vector<int64_t> restarts;  // ms
  // Seconds between two failures after which the count starts again from zero.
  int64_t resetS = 0;
  // Unset, only an end without a "stopped" report is a failure; set, a reported stop with a
  // non-zero code is one too.
  bool failureFlag = false;
  int64_t preshutdownMs = 180000;
  // A new service starts with this list, so callers outside these two groups get no rights until a
  // "security" request replaces it.
  winacl::Acl dacl{.Kind = winacl::AclKind::List,
                   .Entries = {{winacl::AceType::Allow, std::string(winacl::SidSystem), winacl::AllAccess},
                               {winacl::AceType::Allow, std::string(winacl::SidAdministrators), winacl::AllAccess}}};
  serviceStatus status;
  pid_t pid = -1;
  int pidfd = -1;
  int ctl = -1;
  // Bytes received from the service that do not yet form a whole line.
  std::string ctlIn;
  bool deletePending = false;
  int failures = 0;
  // restartAt holds a value only while an automatic restart is due; a successful start() by anyone
  // clears it.
  std::optional<clk::time_point> lastFailure, restartAt;
};

// One connection. Its identity is fixed when it is accepted and goes into the access check of its
// requests.
struct client {
  int fd;
  std::vector<std::string> sids;
  bool root;
  std::string in;
};

std::map<std::string, svc> services;

// A missing key or another type, a floating point number included, gives 0. Booleans give 0 or 1,
// so flags may be sent either way.
int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return int64_t(v->as_uint64());
  if (v->is_bool()) return v->as_bool();
  return 0;
}
std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Goes through the service's own line format, so clients see the same fields that a service
// reports.
json::object statusJson(const serviceStatus& s) { return json::parse(statusLine(s)).as_object(); }

void sendLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

json::object err(int code) { return {{"error", code}}; }

// Returns 0 or the error number for the client. Success means only that the process was forked;
// the service reports its further states itself.
int start(const std::string& name, svc& s) {
  if (s.deletePending) return 1072;
  if (s.status.state != serviceState::stopped) return 1056;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1053;
  std::string bin = s.config.binary;
  // The whole string is one path, never split into arguments; only a surrounding pair of quotes is
  // removed, so "/a b/svc" in quotes becomes /a b/svc.
  if (bin.size() >= 2 && bin.front() == '"' && bin.back() == '"') bin = bin.substr(1, bin.size() - 2);
  pid_t pid = fork();
  if (pid == 0) {
    // Both ends of the pair are close-on-exec; the duplicate at 3 is not, so it is the one that
    // survives execv.
    dup2(pair[1], 3);
    setenv(serviceControlEnv, "3", 1);
    char* argv[] = {bin.data(), nullptr};
    execv(bin.c_str(), argv);
    // A failed exec ends the child in the start-pending state, so ended() handles it as an
    // unexpected end.
    _exit(127);
  }
  // If the manager kept this end open, recv on the other one would never see the service close its
  // side.
  close(pair[1]);
  s.pid = pid;
  // The pidfd becomes readable when the process exits, so one poll can wait for exits and sockets
  // alike.
  s.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  s.ctl = pair[0];
  s.ctlIn.clear();
  s.status = serviceStatus{.state = serviceState::startPending};
  s.restartAt.reset();
  std::fprintf(stderr, "svcmgr: %s started, pid %d\n", name.c_str(), pid);
  return 0;
}

// The service process ended: a failure starts the recovery actions.
void ended(const std::string& name, svc& s) {
  int st = 0;
  // Reaps the process. The wait status does not decide about failure; the last status the service
  // reported does.
  waitpid(s.pid, &st, 0);
  close(s.pidfd);
  if (s.ctl >= 0) close(s.ctl);
  s.pid = s.pidfd = s.ctl = -1;
  bool failed;
  if (s.status.state != serviceState::stopped) {
    s.status = serviceStatus{.state = serviceState::stopped, .exitCode = errUnexpectedEnd};
    failed = true;
  } else {
    failed = s.failureFlag && (s.status.exitCode != 0 || s.status.specific != 0);
  }
  s.status.accepts = 0;
  std::fprintf(stderr, "svcmgr: %s ended, exit %u specific %u\n", name.c_str(), s.status.exitCode, s.status.specific);
  if (s.deletePending) {
    // This destroys s, so nothing may touch it afterwards.
    services.erase(name);
    return;
  }
  if (!failed || s.restarts.empty()) return;
  auto now = clk::now();
  // The gap runs from failure to failure, not from the restart. With resetS 60, failures at 0 s
  // and 61 s both count as the first.
  if (s.lastFailure && now - *s.lastFailure > std::chrono::seconds(s.resetS)) s.failures = 0;
  // With restarts {1000, 5000}, the first failure waits 1000 ms, the second 5000 ms, and later
  // ones 5000 ms too.
  int64_t delay = s.restarts[std::min<size_t>(size_t(s.failures), s.restarts.size() - 1)];
  s.failures++;
  s.lastFailure = now;
  s.restartAt = now + std::chrono::milliseconds(delay);
}

// Answers one request: an empty object for success, a status for "query" and "control", or an
// object with "error".
json::object handle(client& c, const json::object& req) {
  std::string op = str(req, "op"), name = str(req, "name");
  if (op == "create") {
    // No access list exists before the service does, so creation depends on root alone.
    if (!c.root) return err(5);
    if (services.count(name)) return err(1073);
    svc& s = services[name];
    s.config = {.binary = str(req, "binary"), .display = str(req, "display"), .startType = int(num(req, "startType")),
                .account = str(req, "account")};
    return {};
  }
  auto it = services.find(name);
  if (it == services.end()) return err(1060);
  svc& s = it->second;
  // Every bit of need must be granted: with need 3 and rights 1, the result is 1 and the request
  // is refused.
  auto allowed = [&](winacl::AccessMask need) { return (winacl::EffectiveRights(s.dacl, c.sids) & need) == need; };
  if (op == "query") {
    if (!allowed(serviceQueryStatus)) return err(5);
    return statusJson(s.status);
  }
  if (op == "config" || op == "recovery" || op == "failureFlag" || op == "preshutdown") {
    if (!allowed(serviceChangeConfig)) return err(5);
    if (op == "config") {
      // Replaces the whole configuration, so fields left out become empty or 0. A running process
      // is not touched; a new binary counts from the next start.
      s.config = {.binary = str(req, "binary"), .display = str(req, "display"),
                  .startType = int(num(req, "startType")), .account = str(req, "account")};
    } else if (op == "recovery") {
      s.restarts.clear();
      for (auto& v : req.at("restarts").as_array()) s.restarts.push_back(v.to_number<int64_t>());
      s.resetS = num(req, "reset");
    } else if (op == "failureFlag") {
      s.failureFlag = num(req, "on") != 0;
    } else {
      s.preshutdownMs = num(req, "ms");
    }
    return {};
  }
  if (op == "security") {
    if (!allowed(winacl::WriteDac)) return err(5);
    // The list is built apart and replaces the old one as a whole, in the order of the request. An
    // entry without "allow" becomes a deny entry.
    winacl::Acl acl{.Kind = winacl::AclKind::List};
    for (auto& v : req.at("dacl").as_array()) {
      auto& e = v.as_object();
      acl.Entries.push_back({num(e, "allow") ? winacl::AceType::Allow : winacl::AceType::Deny, str(e, "sid"),
                             winacl::AccessMask(num(e, "mask"))});
    }
    s.dacl = acl;
    return {};
  }
  if (op == "start") {
    if (!allowed(serviceStart)) return err(5);
    if (int e = start(name, s)) return err(e);
    return {};
  }
  if (op == "delete") {
    if (!allowed(serviceDelete)) return err(5);
    if (s.deletePending) return err(1072);
    // A service can report "stopped" while its process still exits. The entry is then kept,
    // because ended() needs its pid and descriptors, and ended() erases it.
    if (s.status.state == serviceState::stopped && s.pid < 0) {
      services.erase(it);
    } else {
      s.deletePending = true;
    }
    return {};
  }
  if (op == "control") {
    int code = int(num(req, "code"));
    // need is the right to check: 0 asks for none and ~0u refuses whatever the access list says.
    // accept 0 skips the check of what the service accepts.
    uint32_t need = 0, accept = 0;
    switch (code) {
      case controlStop: need = serviceStop; accept = acceptStop; break;
      case controlInterrogate: need = serviceInterrogate; break;
      case controlShutdown: need = c.root ? 0 : ~0u; accept = acceptShutdown; break;
      case controlPreshutdown: need = c.root ? 0 : ~0u; accept = acceptPreshutdown; break;
      case controlPowerEvent: need = c.root ? 0 : ~0u; accept = acceptPowerEvent; break;
      default: return err(1052);
    }
    auto refuse = [&](int e) {
      std::fprintf(stderr, "svcmgr: %s control %d refused: %d\n", name.c_str(), code, e);
      return err(e);
    };
    if (need == ~0u || (need && !allowed(need))) return refuse(5);
    if (s.status.state == serviceState::stopped || s.ctl < 0) return refuse(1062);
    if (s.status.state == serviceState::startPending || s.status.state == serviceState::stopPending) return refuse(1061);
    // A running service that does not take the control yet may take it later.
    if (accept && !(s.status.accepts & accept)) return refuse(s.status.state == serviceState::running ? 1061 : 1052);
    std::string msg = controlLine({.code = code, .eventType = uint32_t(num(req, "eventType")), .status = s.status});
    (void)!::send(s.ctl, msg.data(), msg.size(), MSG_NOSIGNAL);
    // The answer is the status known now; the service's reaction arrives later on its control
    // socket.
    return statusJson(s.status);
  }
  return err(1);
}

// A line that does not parse leaves the last status in place.
void onServiceLine(svc& s, std::string_view line) {
  if (auto st = parseStatusLine(line)) s.status = *st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vrx-svcmgr <socket path>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  // bind fails if a socket file from an earlier run is still there.
  unlink(argv[1]);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
    std::perror("svcmgr: listen");
    return 1;
  }
  chmod(argv[1], 0666);  // anyone may ask; the access lists decide
  std::vector<client> clients;
  for (;;) {
    // Order matters: the listener, then the clients, then the service descriptors. The loops below
    // walk the same order with i.
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // Names rather than pointers, because a client request in the same pass may erase a service.
    // owners[k] belongs to entry 1 + clients + k.
    std::vector<std::string> owners;
    for (auto& [name, s] : services) {
      if (s.ctl >= 0) {
        fds.push_back({s.ctl, POLLIN, 0});
        owners.push_back(name);
      }
      if (s.pidfd >= 0) {
        fds.push_back({s.pidfd, POLLIN, 0});
        owners.push_back(name);
      }
    }
    // The timeout lets due restarts be noticed without traffic, at most about 20 ms late.
    poll(fds.data(), fds.size(), 20);
    size_t i = 1;
    // i advances even when a client is erased, since fds still has its entry.
    for (auto it = clients.begin(); it != clients.end(); i++) {
      if (!fds[i].revents) {
        ++it;
        continue;
      }
      char buf[4096];
      ssize_t n = recv(it->fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(it->fd);
        it = clients.erase(it);
        continue;
      }
      it->in.append(buf, size_t(n));
      // One read may bring several requests or part of one; the unfinished rest waits for the next
      // read.
      for (size_t nl; (nl = it->in.find('\n')) != std::string::npos;) {
        std::string line = it->in.substr(0, nl);
        it->in.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        json::object answer = ec || !v.is_object() ? err(87) : handle(*it, v.as_object());
        sendLine(it->fd, json::serialize(answer));
      }
      ++it;
    }
    // Status lines first, then ends: a service reports "stopped" just before it exits.
    for (size_t k = 0; k < owners.size(); k++, i++) {
      auto sit = services.find(owners[k]);
      if (sit == services.end() || !fds[i].revents) continue;
      svc& s = sit->second;
      // Compared with the current descriptors, as an earlier step of this pass may have closed or
      // replaced the polled one.
      if (fds[i].fd == s.ctl) {
        char buf[4096];
        ssize_t n = recv(s.ctl, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          s.ctlIn.append(buf, size_t(n));
          for (size_t nl; (nl = s.ctlIn.find('\n')) != std::string::npos;) {
            onServiceLine(s, std::string_view(s.ctlIn).substr(0, nl));
            s.ctlIn.erase(0, nl + 1);
          }
        } else if (n == 0) {
          close(s.ctl);
          // The process may live on without its control socket; from here on, controls are refused
          // with 1062.
          s.ctl = -1;
        }
      } else if (fds[i].fd == s.pidfd) {
        // Read what the service said last before judging its end.
        char buf[4096];
        ssize_t n;
        while (s.ctl >= 0 && (n = recv(s.ctl, buf, sizeof buf, MSG_DONTWAIT)) > 0) s.ctlIn.append(buf, size_t(n));
        for (size_t nl; (nl = s.ctlIn.find('\n')) != std::string::npos;) {
          onServiceLine(s, std::string_view(s.ctlIn).substr(0, nl));
          s.ctlIn.erase(0, nl + 1);
        }
        ended(owners[k], s);
      }
    }
    // Accepted last: the descriptors polled above are those of the clients before.
    if (fds[0].revents & POLLIN) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so a client does not state its own identity.
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        client c{.fd = fd, .root = cred.uid == 0};
        if (c.root) {
          c.sids = {std::string(winacl::SidSystem), std::string(winacl::SidAdministrators)};
        } else {
          // User 1000 becomes S-1-5-21-1000-1000.
          c.sids = {"S-1-5-21-1000-" + std::to_string(cred.uid), std::string(winacl::SidInteractive)};
        }
        clients.push_back(c);
      }
    }
    auto now = clk::now();
    for (auto& [name, s] : services) {
      // If start() fails, restartAt stays set and the next pass tries again.
      if (s.restartAt && now >= *s.restartAt) start(name, s);
    }
  }
}
