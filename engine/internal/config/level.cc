/*
 * Picks the engine's configuration by safe level and keeps the files behind that choice. LoadLevel
 * turns each failed load into an entry in a local list and moves on to the next source, so the
 * caller gets a usable document plus the reasons for any fallback. SaveLKG writes the copy that
 * LoadLevel later falls back to, and MoveAside renames a file within its own directory.
 */
#include "engine/internal/config/level.h"

#include <cerrno>
#include <cstdio>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/document.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::config {

namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // An empty dir gives the bare name, which is relative to the working directory; "/a" and "/a/"
  // both give "/a/x" for "x".
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

}  // namespace

Loaded LoadLevel(std::string_view dir, int level) {
  Loaded res;
  if (level >= 2) {
    res.Engine = Defaults();
    res.Engine.Desired.Connected = false;
    res.Source = "defaults";
    res.ReadOnly = true;
    return res;
  }
  std::vector<std::string> problems;
  if (level == 1) {
    res.ReadOnly = true;
  } else {
    auto main = load(join(dir, EngineFile));
    if (main && main->found) {
      res.Engine = std::move(main->engine);
      res.Source = std::string(EngineFile);
      return res;
    }
    // The load succeeded but found no file, so this is not a problem: the copy is not tried and no
    // flag is set.
    if (main) {
      res.Engine = Defaults();
      res.Source = "defaults";
      return res;
    }
    // A version error forbids writing, so the refused file stays as it is; other errors allow
    // replacing it. Both cases go on to the copy.
    if (errs::Is(main.error(), ErrVersion)) res.ReadOnly = true;
    else res.Invalid = true;
    problems.push_back(gofmt::Sprintf("%s: %v", EngineFile, main.error()));
  }
  auto lkg = load(join(dir, LKGFile));
  if (lkg && lkg->found) {
    res.Engine = std::move(lkg->engine);
    res.Source = std::string(LKGFile);
  } else {
    if (lkg) problems.push_back(gofmt::Sprintf("%s: does not exist", LKGFile));
    else problems.push_back(gofmt::Sprintf("%s: %v", LKGFile, lkg.error()));
    res.Engine = Defaults();
    res.Source = "defaults";
  }
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) res.Problem += "; ";
    res.Problem += problems[i];
  }
  return res;
}

Result<void> SaveLKG(std::string_view dir, const Engine& e) { return Save(join(dir, LKGFile), e); }

Result<std::string> MoveAside(std::string_view path, std::chrono::system_clock::time_point now) {
  // A time 1500 ms after the epoch turns "engine.json" into "engine.json.bad-1500".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string to = std::string(path) + ".bad-" + std::to_string(ms);
  std::string from(path);
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    Error cause = errs::PathError(errno, "rename", from + " " + to);
    return errs::Errorf("%w: moving %s aside: %w", ErrWrite, from, cause);
  }
  return to;
}

}  // namespace vrx::config
