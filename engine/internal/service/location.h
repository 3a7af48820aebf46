// The install location check. The service runs as root and starts the
// engine from its own folder, so whoever can change, replace or rename the
// program files, their folder or any folder above it can run code as root.
// This reads the owner, the permission bits and the POSIX access list of
// each and reports every account besides root that could do so. It never
// refuses anything: install prints the findings, every start logs them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"

namespace vrx::service {

enum class problem {
  foreignOwner = 1,  // owned by an account other than root
  writable = 2,      // another account may write it (replace or change the file, or the folder's entries)
  renamable = 3,     // another account may rename or delete a parent or what it holds
  missing = 4,
  unreadable = 5,
};

struct finding {
  std::string path;
  problem kind = problem::missing;
  // "uid N", "gid N" or "everyone".
  std::string account;
  Error err;  // of an unreadable object
};

inline constexpr std::array<std::string_view, 3> locationFiles = {"vrx-service", "vrx-engine", "vrxctl"};
inline constexpr size_t maxAccounts = 32;

std::vector<finding> checkLocation(const std::string& folder);
// path alone, as the program folder and its files (parent false) or as a
// folder above them (parent true: a sticky folder keeps others from
// renaming what root owns in it).
std::vector<finding> checkPath(const std::string& path, bool parent);

// Whether any finding lets someone replace the engine.
bool exposed(const std::vector<finding>& fs);
// "alice (uid 1000)" when the system knows the account; the text as it is
// otherwise. Looks the name up: it may block.
std::string accountName(const std::string& account);
std::string describe(const finding& f, const std::function<std::string(const std::string&)>& name);
// The findings as warning lines on out, accounts named.
void warn(std::FILE* out, const std::vector<finding>& fs);
// The findings as warning records, accounts as they are.
void logLocation(logx::Logger& log, const std::vector<finding>& fs);

}  // namespace vrx::service
