// The supervised engine's side of its two pipes to the supervisor. Both
// carry ASCII lines ended by a line feed. The command pipe (standard input)
// brings "stop"; its end stops the engine too. The status pipe (standard
// output) carries "hb <n>" once a second while the engine is healthy and
// serving, and "retry" when a client asks to leave safe mode.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"

namespace vrx::supervision {

// Bytes of the command reader's line buffer, the line feed included.
inline constexpr size_t maxCommand = 64;

// Reads at most buf.size() bytes into buf; 0 at the end of input.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;
// Blocking reads of fd, retried after signals.
ReadFunc FDReader(int fd);

// Reads command lines until "stop", the end of input or a read failure,
// then calls stop once and returns. A line longer than the buffer, an
// unknown line and an empty one are ignored (the first two logged). Blocks:
// the program runs it on a thread of its own that nobody waits for, since
// a read of a shared standard input cannot be cancelled.
void ReadCommands(const ReadFunc& read, const std::function<void()>& stop, logx::Logger& log);

}  // namespace vrx::supervision
