/*
 * Carries out the console's service commands as sequences of manager requests, plus the removal of
 * the data directory. Installing creates the service only if it is absent and then applies every
 * setting, so a repeated run updates it. Starting and stopping send the request and then poll the
 * status until the wanted state or the deadline. Callers and helpers tell expected conditions,
 * such as a service that does not exist, from real failures by matching wrapped error codes.
 */
#include "engine/internal/service/registration.h"

#include <thread>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/crash.h"

namespace vrx::service {

recovery recoveryActions() {
  using std::chrono::milliseconds;
  return {.restarts = {milliseconds(1000), milliseconds(1000), milliseconds(5000)}, .reset = recoveryReset};
}

// The rights build on each other: system adds start, stop and pause to base, and admins adds
// changing, deleting and ownership to system. Interactive users get base and start but no stop.
// The list only allows, so a right named in no matching entry is not granted.
winacl::Acl serviceAcl() {
  using namespace winacl;
  constexpr AccessMask base = serviceQueryConfig | serviceQueryStatus | serviceEnumerateDependents |
                              serviceInterrogate | serviceUserControl | ReadControl;
  constexpr AccessMask system = base | serviceStart | serviceStop | servicePauseContinue;
  constexpr AccessMask admins = system | serviceChangeConfig | serviceDelete | WriteDac | 0x80000;  // write owner
  return Acl{.Kind = AclKind::List,
             .Entries = {{AceType::Allow, std::string(SidSystem), system},
                         {AceType::Allow, std::string(SidAdministrators), admins},
                         {AceType::Allow, std::string(SidInteractive), base | serviceStart},
                         {AceType::Allow, "S-1-5-6", base}}};
}

namespace {

// Also matches through errors wrapped with %w, which uninstallService needs because withService
// wraps the query's error.
bool is(const Error& err, managerErrno e) { return errs::Is(err, make_error_code(e)); }

Error connectErr(const Error& err) { return errs::Errorf("vrx-service: service manager: %w", err); }

// The path as the manager keeps it: in double quotes when it holds a blank.
std::string quoted(const std::string& path) {
  return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

Error withService(const std::string& name, const std::function<Error(manager&)>& op) {
  auto m = manager::connect();
  if (!m) return connectErr(m.error());
  // The query makes sure op runs only for a service that exists; its error keeps the manager's
  // code for the caller to match.
  if (auto s = m->query(name); !s) return errs::Errorf("vrx-service: open %s: %w", name, s.error());
  return op(*m);
}

// Stops at the first failing step and undoes nothing. Running it again is possible, as an existing
// service skips the creation and goes on to the settings.
Error installService(const std::string& name, const std::string& display, const std::string& program) {
  auto m = manager::connect();
  if (!m) return connectErr(m.error());
  serviceConfig c{.binary = quoted(program), .display = display};
  if (auto s = m->query(name); !s) {
    // Only "does not exist" leads to creation; another error says nothing about whether the
    // service is there.
    if (!is(s.error(), managerErrno::doesNotExist)) return errs::Errorf("vrx-service: register %s: %w", name, s.error());
    if (auto err = m->create(name, c)) return errs::Errorf("vrx-service: register %s: %w", name, err);
  }
  // A reinstall moves the service to the running program.
  c.binary = "\"" + program + "\"";
  // Runs after a fresh creation too, so the path always ends up in quotes, even where quoted()
  // left it bare for want of a blank.
  if (auto err = m->configure(name, c)) return errs::Errorf("vrx-service: configure %s: %w", name, err);
  if (auto err = m->setRecovery(name, recoveryActions())) {
    return errs::Errorf("vrx-service: recovery actions of %s: %w", name, err);
  }
  if (auto err = m->setFailureFlag(name, true)) {
    return errs::Errorf("vrx-service: recovery on non-crash failures of %s: %w", name, err);
  }
  if (auto err = m->setPreshutdown(name, preshutdownTimeout)) {
    return errs::Errorf("vrx-service: preshutdown timeout of %s: %w", name, err);
  }
  if (auto err = m->setSecurity(name, serviceAcl())) {
    return errs::Errorf("vrx-service: security descriptor of %s: %w", name, err);
  }
  return {};
}

Error startAndWait(manager& m, const std::string& name, std::chrono::milliseconds limit) {
  // A service that already runs is no failure; the loop below then confirms its state.
  if (auto err = m.start(name); err && !is(err, managerErrno::alreadyRunning)) {
    return errs::Errorf("vrx-service: start %s: %w", name, err);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = m.query(name);
    if (!s) return errs::Errorf("vrx-service: query %s: %w", name, s.error());
    // Tested on each round, so a service that dies during its start is reported at once with its
    // exit codes instead of after the whole limit.
    if (s->state == serviceState::stopped) {
      return errs::Errorf("%w: %s, exit code %d, service-specific %d", errStartFailed, name, s->exitCode, s->specific);
    }
    if (s->state == serviceState::running) return {};
    // Comes after the query, so even a limit of 0 gets one look at the state. As the sleep is not
    // shortened, the wait can pass the limit by about one pollEvery, 250 ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      return errs::Errorf("%w: %s is in state %d after %v", errTimeout, name, int(s->state), limit);
    }
    std::this_thread::sleep_for(pollEvery);
  }
}

Error stopAndWait(manager& m, const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = m.query(name);
    if (!s) return errs::Errorf("vrx-service: query %s: %w", name, s.error());
    if (s->state == serviceState::stopped) return {};
    // Pending states get no stop request and are just waited out. A service that ended between the
    // query and the request answers notActive, and the next round sees it stopped.
    if (s->state == serviceState::running || s->state == serviceState::paused) {
      // Sent again on every round while the service will not take it yet.
      if (auto err = m.control(name, controlStop);
          err && !is(err, managerErrno::cannotAcceptNow) && !is(err, managerErrno::notActive)) {
        return errs::Errorf("vrx-service: stop %s: %w", name, err);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return errs::Errorf("%w: %s is in state %d after %v", errTimeout, name, int(s->state), limit);
    }
    std::this_thread::sleep_for(pollEvery);
  }
}

std::pair<bool, Error> uninstallService(const std::string& name, std::chrono::milliseconds limit) {
  bool installed = false;
  auto op = [&](manager& m) -> Error {
    // Set only here because withService calls op after it has found the service, so the flag is
    // right even when stopping or deleting fails.
    installed = true;
    if (auto err = stopAndWait(m, name, limit)) return err;
    // A service already marked for deletion is on its way out, which counts as done.
    if (auto err = m.remove(name); err && !is(err, managerErrno::markedForDelete)) {
      return errs::Errorf("vrx-service: delete %s: %w", name, err);
    }
    return {};
  };
  Error err = withService(name, op);
  // A service that does not exist is the wanted result, whether it was never there or vanished
  // midway.
  if (err && !is(err, managerErrno::doesNotExist)) return {installed, err};
  return {installed, {}};
}

Error purge(const std::string& dir) {
  Error err = logx::RemoveTree(dir, logx::RemoveMaxDepth);
  // Replaced by this module's own error with the directory's name, so callers match errTooDeep and
  // need not know logx.
  if (errs::Is(err, logx::ErrTooDeep)) return errs::Errorf("%w: %s", errTooDeep, dir);
  if (err) return errs::Wrap(err, "vrx-service");
  return {};
}

}  // namespace vrx::service
