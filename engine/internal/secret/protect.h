// The system's data protection as two replaceable functions, so that tests
// can stand between the sealing logic and the machine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::secret {

// Seals data bound to this machine, with entropy as extra authenticated
// input that opening must repeat. The error carries the system's code.
using ProtectFunc = Result<std::vector<uint8_t>> (*)(std::span<const uint8_t> data, std::span<const uint8_t> entropy);

extern ProtectFunc cryptProtect;
extern ProtectFunc cryptUnprotect;

// The Linux bodies behind them: XChaCha20-Poly1305 under the machine key
// file. A blob this key cannot open, and any blob while there is no key,
// fails with std::errc::bad_message; only machineProtect makes a missing key.
// A key file that cannot be read or made fails with the file's own error.
Result<std::vector<uint8_t>> machineProtect(std::span<const uint8_t> data, std::span<const uint8_t> entropy);
Result<std::vector<uint8_t>> machineUnprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy);

}  // namespace vrx::secret
