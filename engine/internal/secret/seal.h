// Sealing secrets for storage on disk, bound to this machine: the stored form
// is "vrx-sealed-1\n" followed by the data-protection blob, nothing else.
//
// ErrSealed (alone or wrapping the system's error) means the stored value can
// never be opened here; callers treat it as lost and replace it.
// ErrUnavailable means data protection did not work this time; callers keep
// the stored value and try again later.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/secret/secret.h"

namespace vrx::secret {

Result<std::vector<uint8_t>> SealKey(const Key& key);
Result<Key> UnsealKey(std::span<const uint8_t> sealed);
Result<std::vector<uint8_t>> SealText(const Text& text);
Result<Text> UnsealText(std::span<const uint8_t> sealed);

// Linux has no machine-bound data protection; a root-only key file stands in
// for it. Its place, in order of precedence: the path set here, the
// environment variable VRX_MACHINE_KEY, DefaultMachineKeyPath. An empty path
// returns to the environment and the default.
inline constexpr std::string_view DefaultMachineKeyPath = "/var/lib/vrx/machine.key";
void SetMachineKeyPath(std::string path);
std::string MachineKeyPath();

}  // namespace vrx::secret
