// The Linux source: sockets from sock_diag, owners from one scan of
// /proc/*/fd per snapshot, and processes pinned by pidfds.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/procinfo/procinfo.h"

namespace vrx::procinfo {

namespace {

Error sysErr(int e) { return errs::FromCode(std::error_code(e, std::system_category())); }

// Reads a small file whole; empty on failure.
std::string readSmall(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > 1 << 16) break;
  }
  ::close(fd);
  return out;
}

std::optional<uint64_t> startTicks(uint32_t pid) {
  auto path = gofmt::Sprintf("/proc/%d/stat", pid);
  return parseStartTime(readSmall(path.c_str()));
}

// Socket inodes to the processes holding them, from one walk of /proc/*/fd
// that ends once every inode asked for is found. The walk goes in rising
// PID order and the first holder found keeps a socket: of processes that
// share one (a parent and the children it forked) that is normally the
// parent, which made it; the kernel records no owner of a socket.
class ownerScan {
 public:
  // want maps each inode to 0; found ones get their holder's PID.
  static void run(std::unordered_map<uint32_t, uint32_t>& want) {
    size_t left = want.size();
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    char path[64];
    char target[64];
    while (left > 0) {
      dirent* d = ::readdir(proc);
      if (!d) break;
      uint32_t pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; c++) pid = pid * 10 + uint32_t(*c - '0');
      if (*c != 0 || pid == 0) continue;
      std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
      int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* fds = ::fdopendir(dfd);
      if (!fds) {
        ::close(dfd);
        continue;
      }
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dfd, f->d_name, target, sizeof target);
        if (n <= 0 || n >= ssize_t(sizeof target)) continue;
        auto inode = parseSocketLink(std::string_view(target, size_t(n)));
        if (!inode) continue;
        auto it = want.find(*inode);
        if (it == want.end() || it->second != 0) continue;
        it->second = pid;
        left--;
      }
      ::closedir(fds);
    }
    ::closedir(proc);
  }
};

int pidfdOpen(uint32_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdAlive(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0; }

// A pinned process: its PID and a pidfd that tells when it has gone.
struct pinned {
  uint32_t pid;
  int fd;
};

class linuxSource final : public source {
 public:
  explicit linuxSource(std::array<int, kinds> socks) : socks_(socks) {
    long hz = ::sysconf(_SC_CLK_TCK);
    tick_ = uint64_t(hz > 0 ? 1'000'000'000 / hz : 10'000'000);
  }
  ~linuxSource() override {
    for (int s : socks_) ::close(s);
  }

  Result<uint64_t> created(handle h) override {
    auto* p = reinterpret_cast<pinned*>(h);
    auto t = startTicks(p->pid);
    // The start time must be that of the pinned process, not of a later one
    // under its PID.
    if (!t || !pidfdAlive(p->fd)) return errs::Errorf("procinfo: process times: pid %d has ended", p->pid);
    return *t * tick_;
  }

  filled fill(kind k, std::span<uint8_t> buf, const wantedFunc& wanted) override {
    if (buf.empty()) return {0, errs::Errorf("%w: empty buffer", errShort)};
    auto rows = dump(k, wanted);
    if (!rows) return {0, rows.error()};
    size_t need = 4 + rows->size() * rowSize(k);
    if (need > buf.size()) return {need, errShort};
    std::unordered_map<uint32_t, uint32_t> owners;
    for (auto& s : *rows) {
      if (s.inode != 0) owners.emplace(s.inode, 0);
    }
    if (!owners.empty()) ownerScan::run(owners);
    // Four batchers may fill at once: nothing here is shared but the
    // sockets, one per kind.
    std::vector<uint8_t> out = emptyTable();
    out.reserve(need);
    for (auto& s : *rows) {
      appendRow(out, k, row{s.local, s.remote, s.inode ? owners[s.inode] : 0});
    }
    std::memcpy(buf.data(), out.data(), out.size());
    return {out.size(), {}};
  }

  Result<std::string> image(handle h) override {
    auto* p = reinterpret_cast<pinned*>(h);
    auto path = exe(p->pid);
    if (!path) return errs::Errorf("procinfo: image name: %w", path.error());
    if (!pidfdAlive(p->fd)) return errs::Errorf("procinfo: image name: pid %d has ended", p->pid);
    return path;
  }

  Result<std::pair<std::string, std::string>> imageByID(uint32_t pid) override {
    if (auto path = exe(pid)) return std::pair{*path, std::string(baseName(*path))};
    // Without the link, the kernel's name of the command still names it.
    auto comm = readSmall(gofmt::Sprintf("/proc/%d/comm", pid).c_str());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.empty()) return errs::Errorf("procinfo: image of pid %d: unreadable", pid);
    return std::pair{std::string(), comm};
  }

  // Boot time rounded down to the ticks of start times, less one tick: a
  // process that starts within the tick of a snapshot's start counts as
  // newer than the snapshot, and is confirmed by a second one.
  uint64_t now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ns = uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
    uint64_t floor = ns / tick_ * tick_;
    return floor >= tick_ ? floor - tick_ : 0;
  }

  Result<handle> open(uint32_t pid) override {
    int fd = pidfdOpen(pid);
    if (fd < 0) {
      int e = errno;
      if (e == EPERM || e == EACCES) return errs::Errorf("%w: pid %d: %w", errDenied, pid, sysErr(e));
      return errs::Errorf("procinfo: open pid %d: %w", pid, sysErr(e));
    }
    return reinterpret_cast<handle>(new pinned{pid, fd});
  }

  void release(handle h) override {
    auto* p = reinterpret_cast<pinned*>(h);
    ::close(p->fd);
    delete p;
  }

 private:
  static Result<std::string> exe(uint32_t pid) {
    char target[4096];
    auto path = gofmt::Sprintf("/proc/%d/exe", pid);
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return sysErr(errno);
    std::string out(target, size_t(n));
    constexpr std::string_view deleted = " (deleted)";
    if (out.size() > deleted.size() && out.ends_with(deleted)) out.resize(out.size() - deleted.size());
    return out;
  }

  // The sockets of kind k that wanted takes.
  Result<std::vector<diagSocket>> dump(kind k, const wantedFunc& wanted) {
    int s = socks_[size_t(k)];
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.sdiag_family = is6(k) ? AF_INET6 : AF_INET;
    req.r.sdiag_protocol = isTCP(k) ? IPPROTO_TCP : IPPROTO_UDP;
    // Connections, not listeners: a listener never owns a flow's end.
    req.r.idiag_states = isTCP(k) ? (0xfff & ~(1u << 10)) : 0xffffffff;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return errs::Errorf("sock_diag send: %w", sysErr(errno));
    }
    std::vector<diagSocket> rows;
    auto keep = [&](const diagSocket& d) {
      diagSocket s = d;
      if (!isTCP(k)) s.remote = {};
      if (!wanted || wanted(row{s.local, s.remote, 0})) rows.push_back(s);
    };
    std::vector<uint8_t> rbuf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(s, rbuf.data(), rbuf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errs::Errorf("sock_diag receive: %w", sysErr(errno));
      }
      auto batch = decodeDiag(std::span<const uint8_t>(rbuf.data(), size_t(n)), keep);
      if (!batch) return batch.error();
      if (batch->kernelError != 0) return errs::Errorf("sock_diag: %w", sysErr(-batch->kernelError));
      if (batch->done) return rows;
    }
  }

  std::array<int, kinds> socks_;
  uint64_t tick_;
};

}  // namespace

Result<std::unique_ptr<source>> newSystemSource() {
  std::array<int, kinds> socks{};
  for (size_t i = 0; i < kinds; i++) {
    socks[i] = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (socks[i] < 0) {
      int e = errno;
      for (size_t j = 0; j < i; j++) ::close(socks[j]);
      return errs::Errorf("sock_diag socket: %w", sysErr(e));
    }
  }
  return std::unique_ptr<source>(new linuxSource(socks));
}

}  // namespace vrx::procinfo
