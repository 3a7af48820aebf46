#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "engine/internal/startup/startup.h"

namespace vrx::startup {

namespace {

constexpr const char* nrOpenPath = "/proc/sys/fs/nr_open";

uint64_t known(rlim_t v) { return v == RLIM_INFINITY ? 0 : uint64_t(v); }

// The most open files a process may ever be allowed; an unlimited hard
// limit cannot be taken as the soft limit as it stands.
rlim_t systemCeiling() {
  std::ifstream in(nrOpenPath);
  uint64_t n = 0;
  if (in >> n && n > 0) return rlim_t(n);
  return rlim_t(1) << 20;
}

}  // namespace

uint64_t DescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  return known(l.rlim_cur);
}

Files Prepare() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  Files out;
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    out.RaiseErr = errs::Errno(errno);
    return out;
  }
  out.Before = known(l.rlim_cur);
  out.Hard = known(l.rlim_max);
  rlim_t want = l.rlim_max == RLIM_INFINITY ? systemCeiling() : l.rlim_max;
  if (l.rlim_cur != RLIM_INFINITY && l.rlim_cur < want) {
    rlimit raised{want, l.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) out.RaiseErr = errs::Errno(errno);
  }
  out.Soft = DescriptorLimit();
  return out;
}

}  // namespace vrx::startup
