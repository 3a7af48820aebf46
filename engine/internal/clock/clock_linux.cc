/*
 * Reads the kernel's monotonic and boot-time clocks through one helper that joins seconds and
 * nanoseconds into a single duration.
 */
#include <time.h>

#include "engine/internal/clock/clock.h"

namespace vrx::clock {
namespace {
std::chrono::nanoseconds Read(clockid_t id) noexcept {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

std::chrono::nanoseconds Awake() noexcept { return Read(CLOCK_MONOTONIC); }
std::chrono::nanoseconds Boot() noexcept { return Read(CLOCK_BOOTTIME); }

}  // namespace vrx::clock
