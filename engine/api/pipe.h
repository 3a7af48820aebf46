// Where the engine's control socket is found: its name, and the record the
// engine publishes in the machine's root-only store so that local tools can
// find it and check who serves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/api/codec.h"

namespace vrx::api {

// The folder of the engine's control sockets: root's, closed to writers
// other than root.
inline constexpr std::string_view RuntimeDir = "/run/vrx";
// The machine's store of published values.
inline constexpr std::string_view StoreDir = "/var/lib/vrx/registry";
// The value naming the engine's control socket.
inline constexpr std::string_view pipeValue = "ControlPipe";
inline constexpr std::string_view pipePrefix = "vrx-control-";
// The longest store value read.
inline constexpr size_t maxStoreValue = 65536;

inline const vrx::Error ErrNotPublished = errs::New("api: no control pipe published");

// A new socket name in dir: the prefix, then 32 lower-case hexadecimal
// digits from 16 random bytes.
Result<std::string> RandomPipeName(std::string_view dir = RuntimeDir);

// Whether name is exactly dir, "/", the prefix and 32 digits of 0-9a-f.
bool validPipeName(std::string_view name, std::string_view dir = RuntimeDir);

// Where a symbolic link points: a process's program is /proc/<pid>/exe
// ("/proc/self/exe" for this one).
Result<std::string> ReadLink(const std::string& path);

// What the engine publishes: its socket, and the process and program
// behind it. An unprivileged caller cannot read a root process's program
// path itself; it takes it from here once the socket's peer proves to be
// this process.
struct Published {
  std::string Pipe;
  uint32_t PID = 0;
  std::string Executable;

  static constexpr auto Fields() {
    return std::tuple{Member("pipe", &Published::Pipe), Member("pid", &Published::PID),
                      Member("executable", &Published::Executable)};
  }
  friend bool operator==(const Published&, const Published&) = default;
};

// Writes the record to store (made 0755 when absent) as a file of mode
// 0644, replaced in one step. The engine never removes it: readers verify
// whatever they find.
Result<void> WritePublished(std::string_view store, const Published& p);

// The published record. Failures wrap ErrNotPublished: no record, a store
// folder or file that is not root's or that others may write, a record
// that does not decode, or a malformed socket name.
Result<Published> ReadPublished(std::string_view store = StoreDir, std::string_view dir = RuntimeDir);

}  // namespace vrx::api
