// Bringing an engine's state from another data directory into the
// service's before the service is registered. Careful in both directions:
// only plain single-name files of bounded size are read, never through a
// link; a file the target already has is never replaced; nothing at all is
// imported when the target already holds a configuration or a device key;
// and a failure while writing takes back what this import wrote.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::service {

inline const Error errRefused = errs::New("vrx-service: refused to import");
inline const Error errDataDir = errs::New("vrx-service: the data directory is not secured");

inline constexpr std::array<std::string_view, 3> importNames = {"engine.json", "device.key", "state.json"};
inline constexpr std::array<std::string_view, 2> freshNames = {"engine.json", "device.key"};
inline constexpr size_t maxImportSize = 4 << 20;

struct importResult {
  std::vector<std::string> moved;   // entries that securing the target moved aside
  std::string held;                 // the first of freshNames the target holds
  std::vector<std::string> copied;  // written into the target
  std::vector<std::string> kept;    // not written: the target had them
};

// How the host secures the service's data directory before it imports
// into it or runs the supervisor on it: datadir::Secure, which gives the
// names of the entries it moved aside.
extern std::function<Result<std::vector<std::string>>(const std::string&)> secureData;

// The names as one line, separated by ", ".
std::string joinNames(const std::vector<std::string>& names);

// Imports from source into target. The result is meaningful also with an
// error (what was moved aside).
std::pair<importResult, Error> importData(const std::string& source, const std::string& target);

// The bytes of path, whether the file was there, and an error.
struct sourceRead {
  std::string data;
  bool found = false;
  Error err;
};
sourceRead readSource(const std::string& path);

// Writes name into dir unless dir has it already; gives whether it did.
std::pair<bool, Error> writeNew(const std::string& dir, const std::string& name, std::string_view data);

// Deletes what the import copied.
Error undo(const importResult& r, const std::string& target);

// The summary for the console.
void print(const importResult& r, const std::string& source, const std::string& target, std::FILE* out);

}  // namespace vrx::service
