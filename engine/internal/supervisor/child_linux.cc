#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/supervisor/child.h"
#include "engine/internal/supervisor/exits.h"

extern char** environ;

namespace vrx::supervisor {

uint32_t signalStatus(int sig, bool killedBySupervisor) {
  switch (sig) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
      return exceptionBase | uint32_t(sig);
    case SIGKILL:
      if (killedBySupervisor) return killExitCode;
      break;
    default:
      break;
  }
  return 128 + uint32_t(sig);
}

// The spawner's side of a start, apart from the child's state. (Named, not
// anonymous: start's coroutine frame holds these types.)
namespace spawning {

// One start, prepared before the fork so that the new process only makes
// system calls until it runs the engine.
struct spawnJob {
  std::vector<std::string> argvText;
  std::vector<char*> argv;
  std::string program, dir;
  int in = -1, out = -1, err = -1;  // the child's 0, 1 and 2
  uint64_t dataLimit = 0;
  // Results.
  pid_t pid = -1;
  int pidfd = -1;
  pid_t keeper = -1;  // the job's keeper, its process group's leader
  int keep = -1;      // the write side of the keeper's pipe
  Error failure;
  // Written once the results are in. The spawner thread outlives every
  // loop, so it tells the waiting one through the kernel alone: a post into
  // the loop would still touch it after the waiter resumed, and perhaps
  // after the loop had gone.
  int ready = -1;
  std::atomic<bool> finished{false};  // the results' release, before ready
  ~spawnJob() {
    if (ready >= 0) close(ready);
  }
};

// The steps of the new process that can fail, for the start's error.
enum class childStep : int { group, deathSignal, parentGone, limits, descriptors, directory, exec };

const char* stepText(childStep s) {
  switch (s) {
    case childStep::group: return "process group";
    case childStep::deathSignal: return "parent death signal";
    case childStep::parentGone: return "the service host ended";
    case childStep::limits: return "resource limits";
    case childStep::descriptors: return "descriptors";
    case childStep::directory: return "working directory";
    case childStep::exec: return "exec";
  }
  return "?";
}

// The job's keeper: it leads the process group the engine joins, and ends
// that group with SIGKILL once its pipe closes, which happens at the latest
// when the host ends, however it ends. The engine's own death signal takes
// only the engine; what the engine started goes with the group. As the
// group's leader and the host's unreaped child, the keeper also keeps the
// group's id from being given to anyone else while the host may kill it.
// Runs in the new process: async-signal-safe calls only; every signal stays
// blocked (the spawner's mask), so only SIGKILL ends it early.
[[noreturn]] void keeperMain(int keepRead) {
  // Never signal a group not its own: that would be the host's.
  if (setpgid(0, 0) != 0 && getpgrp() != getpid()) _exit(1);
  if (keepRead != 0 && dup2(keepRead, 0) < 0) kill(0, SIGKILL);
  // The host's descriptors, the write side of its own pipe among them, are
  // not the keeper's to hold.
  close_range(1, ~0U, 0);
  char b;
  while (read(0, &b, 1) != 0 && errno == EINTR) {
  }
  kill(0, SIGKILL);
  _exit(0);
}

[[noreturn]] void childFail(int report, childStep step) {
  int msg[2] = {int(step), errno};
  (void)!::write(report, msg, sizeof msg);
  _exit(127);
}

// Runs in the new process: async-signal-safe calls only.
[[noreturn]] void childMain(const spawnJob& j, pid_t parent, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The host ignores SIGPIPE; the engine decides that for itself.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  if (setpgid(0, j.keeper) != 0) childFail(report, childStep::group);
  // The death signal follows the thread that forked: the spawner lives as
  // long as the process. The host may have ended before the call took hold.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(report, childStep::deathSignal);
  if (getppid() != parent) {
    errno = ESRCH;
    childFail(report, childStep::parentGone);
  }
  struct rlimit none0 {0, 0};
  if (setrlimit(RLIMIT_CORE, &none0) != 0) childFail(report, childStep::limits);
  if (j.dataLimit > 0) {
    struct rlimit data {j.dataLimit, j.dataLimit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) childFail(report, childStep::limits);
  }
  // Move the three ends above 2 first: any of them may itself be 0, 1 or 2.
  int src[3] = {j.in, j.out, j.err};
  for (int& fd : src) {
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) childFail(report, childStep::descriptors);
  }
  for (int i = 0; i < 3; i++) {
    if (dup2(src[i], i) < 0) childFail(report, childStep::descriptors);
  }
  // Everything else closes on exec; the report pipe stays usable until then.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(report, childStep::descriptors);
  if (!j.dir.empty() && chdir(j.dir.c_str()) != 0) childFail(report, childStep::directory);
  execve(j.program.c_str(), j.argv.data(), environ);
  childFail(report, childStep::exec);
}

// Ends a keeper whose job never started, and reaps it.
void endKeeper(pid_t keeper) {
  ::kill(keeper, SIGKILL);
  while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void runSpawn(spawnJob& j) {
  int keep[2];
  if (pipe2(keep, O_CLOEXEC) != 0) {
    j.failure = errs::Wrap(errs::Errno(errno), "supervisor: job pipe");
    return;
  }
  pid_t keeper = fork();
  if (keeper == 0) keeperMain(keep[0]);
  int keeperErr = errno;
  close(keep[0]);
  if (keeper < 0) {
    close(keep[1]);
    j.failure = errs::Errorf("supervisor: start the job's keeper: %w", errs::Errno(keeperErr));
    return;
  }
  // Made here as well as in the keeper, so the group exists before the
  // engine joins it.
  if (setpgid(keeper, keeper) != 0 && errno != EACCES) {
    int e = errno;
    close(keep[1]);
    endKeeper(keeper);
    j.failure = errs::Errorf("supervisor: start the job's keeper: %w", errs::Errno(e));
    return;
  }
  j.keeper = keeper;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    j.failure = errs::Wrap(errs::Errno(errno), "supervisor: start pipe");
    close(keep[1]);
    endKeeper(keeper);
    return;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    childMain(j, parent, report[1]);
  }
  int forkErr = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    close(keep[1]);
    endKeeper(keeper);
    j.failure = errs::Errorf("supervisor: start %s: %w", j.program, errs::Errno(forkErr));
    return;
  }
  // Taken before anyone can reap the process, so it names this process.
  j.pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  int pidfdErr = errno;
  int msg[2];
  ssize_t n;
  do {
    n = read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof msg)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (j.pidfd >= 0) close(j.pidfd);
    j.pidfd = -1;
    close(keep[1]);
    endKeeper(keeper);
    j.failure = errs::Errorf("supervisor: start %s: %s: %w", j.program, stepText(childStep(msg[0])),
                              errs::Errno(msg[1]));
    return;
  }
  if (j.pidfd < 0) {
    ::kill(-keeper, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(keep[1]);
    endKeeper(keeper);
    j.failure = errs::Wrap(errs::Errno(pidfdErr), "supervisor: exit watch");
    return;
  }
  j.pid = pid;
  j.keep = keep[1];
}

// The thread that forks every engine. It lives as long as the process, since
// a child's death signal fires when the thread that forked it ends.
class spawner {
 public:
  static spawner& get() {
    static spawner* s = new spawner;  // never destroyed: the thread outlives main
    return *s;
  }
  void submit(std::shared_ptr<spawnJob> j) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(j));
    }
    cv_.notify_one();
  }

 private:
  spawner() {
    // Signals are for the host's other threads; the child resets its mask.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void run() {
    for (;;) {
      std::shared_ptr<spawnJob> j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      runSpawn(*j);
      j->finished.store(true, std::memory_order_release);
      uint64_t one = 1;
      while (::write(j->ready, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<spawnJob>> jobs_;
};

struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) close(fd);
  }
  int take() { return std::exchange(fd, -1); }
};

}  // namespace spawning

using spawning::fdGuard;
using spawning::spawnJob;

child::child(asio::any_io_executor ex) : out_(ex), pidfd_(ex) {}

child::~child() {
  if (in_ >= 0) close(in_);
  reapKeeper();
}

void child::reapKeeper() {
  if (keeper_ <= 0) return;
  // Closing the pipe alone would end the group too, but only once the
  // keeper got to run; the kill makes the wait short for certain.
  ::kill(-keeper_, SIGKILL);
  if (keep_ >= 0) close(keep_);
  keep_ = -1;
  spawning::endKeeper(keeper_);
  keeper_ = -1;
}

asio::awaitable<Result<std::unique_ptr<child>>> child::start(asio::any_io_executor ex, startSpec spec) {
  auto j = std::make_shared<spawnJob>();
  j->program = spec.program;
  j->dir = spec.dir;
  j->dataLimit = spec.dataLimit;
  j->argvText.push_back(spec.program);
  for (auto& a : spec.args) j->argvText.push_back(a);
  for (auto& a : j->argvText) j->argv.push_back(a.data());
  j->argv.push_back(nullptr);

  int cmd[2], st[2];
  if (pipe2(cmd, O_CLOEXEC) != 0) co_return errs::Wrap(errs::Errno(errno), "supervisor: command pipe");
  fdGuard cmdRead{cmd[0]}, cmdWrite{cmd[1]};
  if (pipe2(st, O_CLOEXEC) != 0) co_return errs::Wrap(errs::Errno(errno), "supervisor: status pipe");
  fdGuard stRead{st[0]}, stWrite{st[1]};
  fdGuard null;
  int err = spec.stderrFd;
  if (err < 0) {
    null.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null.fd < 0) co_return errs::Wrap(errs::Errno(errno), "supervisor: null device");
    err = null.fd;
  }
  j->in = cmdRead.fd;
  j->out = stWrite.fd;
  j->err = err;

  j->ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (j->ready < 0) co_return errs::Wrap(errs::Errno(errno), "supervisor: spawn event");
  int readyCopy = fcntl(j->ready, F_DUPFD_CLOEXEC, 0);
  if (readyCopy < 0) co_return errs::Wrap(errs::Errno(errno), "supervisor: spawn event");
  asio::posix::stream_descriptor spawned(ex, readyCopy);
  spawning::spawner::get().submit(j);
  // Nothing cancels this wait: a spawn ends in a running engine, which only
  // the child made of it may end.
  for (;;) {
    boost::system::error_code ec;
    co_await spawned.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errs::Wrap(errs::FromCode(ec), "supervisor: spawn event");
    uint64_t n = 0;
    if (::read(spawned.native_handle(), &n, sizeof n) == sizeof n && j->finished.load(std::memory_order_acquire)) break;
  }
  if (j->failure) co_return j->failure;

  std::unique_ptr<child> c(new child(ex));
  c->pid_ = j->pid;
  c->keeper_ = j->keeper;
  c->keep_ = j->keep;
  c->pidfd_.assign(j->pidfd);
  int fl = fcntl(cmdWrite.fd, F_GETFL);
  fcntl(cmdWrite.fd, F_SETFL, fl | O_NONBLOCK);
  c->in_ = cmdWrite.take();
  c->out_.assign(stRead.take());
  c->out_.non_blocking(true);
  c->watchExit(ex);
  co_return c;
}

void child::watchExit(asio::any_io_executor ex) {
  child* self = this;
  waiter_.Go("engine exit wait", ex, [self] { return wait(self); });
}

asio::awaitable<void> child::wait(child* c) {
  boost::system::error_code ec;
  co_await c->pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // released before the end
  siginfo_t info{};
  int r;
  do {
    r = waitid(idtype_t(P_PIDFD), c->pidfd_.native_handle(), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    if (info.si_code == CLD_EXITED) {
      c->code_ = uint32_t(info.si_status) & 0xFF;
    } else {
      c->code_ = signalStatus(info.si_status, c->killed_ && info.si_status == SIGKILL);
    }
    c->known_ = true;
  }
  c->done_.Close();
}

std::pair<uint32_t, bool> child::exitCode() const {
  if (!done_.IsClosed()) return {0, false};
  return {code_, known_};
}

Error child::kill() {
  killed_ = true;
  // The group's leader is the keeper, which the host has not reaped yet, so
  // the id still names this job.
  if (::kill(-keeper_, SIGKILL) != 0 && errno != ESRCH) {
    return errs::Wrap(errs::Errno(errno), "supervisor: terminate the engine's job");
  }
  return {};
}

Error child::command(std::string_view line) {
  if (in_ < 0) return errs::Errno(EBADF);
  ssize_t n = ::write(in_, line.data(), line.size());
  if (n < 0) return errs::Errno(errno);
  if (size_t(n) != line.size()) return errs::Errno(EAGAIN);
  return {};
}

asio::awaitable<void> child::release() {
  boost::system::error_code ec;
  pidfd_.cancel(ec);
  co_await waiter_.Wait();
  pidfd_.close(ec);
  out_.close(ec);
  if (in_ >= 0) close(in_);
  in_ = -1;
  reapKeeper();
}

}  // namespace vrx::supervisor
