// The engine's status pipe carries whatever the engine (or something that
// took its place) writes. However the bytes arrive, the reader must see the
// same lines, one event per newline, each judged as parseStatus judges the
// whole line, and over-long lines only ever ignored.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/internal/supervisor/status.h"
#include "fuzz/script.h"

namespace {

using namespace vrx::supervisor;

void fail(const char* what) {
  std::fprintf(stderr, "statusline fuzz: %s\n", what);
  std::abort();
}

struct events : statusLines::sink {
  std::string got;
  void beat() override { got += 'B'; }
  void retry() override { got += 'R'; }
  void ignored(size_t n) override { got += 'I' + std::to_string(n) + ','; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The first byte sizes the pieces the stream arrives in.
  size_t piece = fuzzscript::next(in) % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(in.data()), in.size());

  // What the reader must report, from the whole stream split at newlines.
  events want;
  for (size_t start = 0;;) {
    size_t nl = stream.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = stream.substr(start, nl + 1 - start);
    status s = line.size() - 1 > maxStatusLine ? status::unknown : parseStatus(line);
    if (s == status::beat) want.beat();
    if (s == status::retry) want.retry();
    if (s == status::unknown) want.ignored(line.size());
    start = nl + 1;
  }

  events whole, pieces;
  statusLines a(whole), b(pieces);
  a.feed(stream);
  for (size_t i = 0; i < stream.size(); i += piece) b.feed(stream.substr(i, piece));
  if (whole.got != want.got) fail("the reader's lines differ from the stream's");
  if (pieces.got != whole.got) fail("lines depend on how the bytes arrive");
  return 0;
}
