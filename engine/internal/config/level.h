// Which document the engine runs at a safe level: the user's engine.json,
// the last-known-good copy engine.lkg.json, or the built-in defaults; where
// it came from, what went wrong on the way, and whether the engine may
// write its configuration. A bad file is kept under a new name, never
// deleted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/internal/config/engine.h"
#include "engine/internal/errs/errs.h"

namespace vrx::config {

inline constexpr std::string_view EngineFile = "engine.json";
inline constexpr std::string_view LKGFile = "engine.lkg.json";

// Where a running document came from: "engine.json", "engine.lkg.json" or
// "defaults".
using Source = std::string;

struct Loaded {
  config::Engine Engine;
  config::Source Source;
  // What went wrong with the files tried, entries joined by "; ".
  std::string Problem;
  // The engine must not write engine.json: it refuses changes.
  bool ReadOnly = false;
  // engine.json exists but was refused; the engine may replace it.
  bool Invalid = false;
};

// Never fails: the worst case is the defaults. Level 0 runs engine.json,
// else the copy, else the defaults (a missing engine.json goes straight to
// the defaults); level 1 the copy or the defaults, read-only; level 2 and
// above the defaults with the tunnel off, read-only.
Loaded LoadLevel(std::string_view dir, int level);
// Save of e as the last-known-good copy in dir.
Result<void> SaveLKG(std::string_view dir, const Engine& e);
// Renames the file at path to path + ".bad-" + the milliseconds of now
// since 1970 UTC, and gives the new path.
Result<std::string> MoveAside(std::string_view path, std::chrono::system_clock::time_point now);

}  // namespace vrx::config
