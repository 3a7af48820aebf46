// The node's own files come back from disk after crashes, hand edits and
// hostile writers: reading either must end in a value or an error, and a
// device list that reads must write out and read back the same.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/internal/node/config.h"
#include "engine/internal/node/devices.h"

namespace {

using namespace vrx::node;

void fail(const char* what) {
  std::fprintf(stderr, "node files fuzz: %s\n", what);
  std::abort();
}

void devicesRoundTrip(std::string_view text) {
  auto records = decodeDevices(text);
  if (!records) return;
  (void)devicesFrom(*records);
  auto again = decodeDevices(encodeDevices(*records));
  if (!again) fail("a written device list does not read back");
  if (encodeDevices(*again) != encodeDevices(*records)) fail("a device list changes when written and read again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    devicesRoundTrip(text);
  } else {
    (void)decodeConfig(text);
  }
  return 0;
}
