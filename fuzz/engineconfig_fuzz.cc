// engine.json as read from disk: reading never crashes, whatever it reads
// writes out, and what is written reads back as the same document and
// writes out the same bytes again.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/internal/config/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vrx::config;
  auto doc = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto text = encode(*doc);
  if (!text) {
    std::fprintf(stderr, "a document that was read does not write: %s\n", text.error().Message().c_str());
    std::abort();
  }
  auto again = decode(*text);
  if (!again) {
    std::fprintf(stderr, "a written document does not read: %s\n", again.error().Message().c_str());
    std::abort();
  }
  if (!(*again == *doc)) {
    std::fprintf(stderr, "a written document reads back different\n");
    std::abort();
  }
  auto text2 = encode(*again);
  if (!text2 || *text2 != *text) {
    std::fprintf(stderr, "writing is not stable\n");
    std::abort();
  }
  return 0;
}
