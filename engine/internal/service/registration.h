// The service host's work with the service manager and the data directory
// for the console commands install, uninstall, start and stop: register or
// update the service for the running program with its recovery and access
// rights, start, stop or restart it and wait for the state, delete it, and
// delete the data directory on purge.
#pragma once

#include <chrono>
#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/service/manager.h"

namespace vrx::service {

inline constexpr const char* serviceName = "vrx";
inline constexpr const char* displayName = "Varexa";
inline constexpr std::chrono::seconds stateWait{30};
inline constexpr std::chrono::milliseconds pollEvery{250};
inline constexpr std::chrono::seconds recoveryReset{86400};
inline constexpr std::chrono::milliseconds preshutdownTimeout{10000};

inline const Error errTimeout = errs::New("vrx-service: the service did not reach the state in time");
inline const Error errStartFailed = errs::New("vrx-service: the service stopped while starting");
inline const Error errTooDeep = errs::New("vrx-service: the tree is nested too deeply to remove");

// Restart after 1 s, 1 s, then 5 s.
recovery recoveryActions();
// Root (as LocalSystem and as administrators) may do everything; interactive
// users may query, start, interrogate and send user controls, not stop;
// service logon users may query, interrogate and send user controls.
winacl::Acl serviceAcl();

// Creates the service or moves it to program, with its recovery, the
// failure flag, the preshutdown timeout and the access list.
Error installService(const std::string& name, const std::string& display, const std::string& program);
// Stops and deletes the service; gives whether it was installed.
std::pair<bool, Error> uninstallService(const std::string& name, std::chrono::milliseconds limit);
Error startAndWait(manager& m, const std::string& name, std::chrono::milliseconds limit);
Error stopAndWait(manager& m, const std::string& name, std::chrono::milliseconds limit);
// Connects and runs op on the service.
Error withService(const std::string& name, const std::function<Error(manager&)>& op);

// Deletes the data directory with everything in it, never through a link;
// a missing directory is no error.
Error purge(const std::string& dir);

}  // namespace vrx::service
