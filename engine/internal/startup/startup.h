// What every program does before anything else: it takes all the open
// files the system lets it have, it lets a write to a closed connection or
// past the file-size limit fail with an error instead of ending the
// process, and it sizes what
// strangers may hold open to what it has.
#pragma once

#include <cstdint>

#include "engine/internal/errs/errs.h"

namespace vrx::startup {

// The open-file limits as Prepare found and left them; 0 stands for
// unknown or unlimited.
struct Files {
  uint64_t Before = 0;  // the soft limit the program was started with
  uint64_t Soft = 0;    // the soft limit now
  uint64_t Hard = 0;
  Error RaiseErr;       // why the soft limit could not be raised
};

// Raises the soft open-file limit to the hard limit (to the system's
// ceiling for open files where the hard limit is unlimited) and ignores
// SIGPIPE and SIGXFSZ (the log writer backs off on EFBIG as on a full
// disk). Called once, first thing in main, before any thread starts.
Files Prepare();

// The soft open-file limit of the process; 0 when unknown or unlimited.
uint64_t DescriptorLimit();

// How many of nofile descriptors connections that have not authenticated
// (in their handshake, or parked unanswered) may hold together: half, so
// that a flood of them leaves the rest for the program's own sockets,
// its devices' connections and its files. 0 (unknown) bounds nothing.
inline constexpr uint64_t untrustedShareDivisor = 2;
inline uint64_t UntrustedBound(uint64_t nofile) { return nofile / untrustedShareDivisor; }

}  // namespace vrx::startup
