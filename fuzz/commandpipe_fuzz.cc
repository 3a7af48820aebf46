// The supervised engine's command reader over any input, delivered in reads
// of any size: it never crashes, calls stop exactly once, and logs what a
// line-by-line reading of the whole input says it must, however the input
// was cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/supervision/commands.h"

using namespace vrx;

namespace {

// The records a reading line by line gives: (message, command).
std::vector<std::pair<std::string, std::string>> expected(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    if (line.size() >= supervision::maxCommand) {
      out.push_back({"overlong line on the command pipe ignored", ""});
    } else if (lf != std::string_view::npos) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line == "stop") {
        out.push_back({"stop requested on the command pipe", ""});
        return out;
      }
      if (!line.empty()) out.push_back({"unknown command on the command pipe ignored", std::string(line)});
    }
    if (lf == std::string_view::npos) break;
    in.remove_prefix(lf + 1);
  }
  out.push_back({"command pipe closed; stopping", ""});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the sizes of the reads.
  uint32_t seed = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  supervision::ReadFunc read = [&](std::span<char> buf) -> Result<size_t> {
    if (at == in.size()) return size_t(0);
    seed = seed * 1103515245 + 12345;
    size_t n = std::min({buf.size(), in.size() - at, size_t(1 + (seed >> 16) % 80)});
    std::copy_n(in.data() + at, n, buf.data());
    at += n;
    return n;
  };
  logx::CaptureLogger log;
  int stops = 0;
  supervision::ReadCommands(read, [&] { stops++; }, log);
  if (stops != 1) std::abort();
  auto want = expected(in);
  auto got = log.Records();
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].msg != want[i].first) std::abort();
    if (!want[i].second.empty() && got[i].Get("command") != want[i].second) std::abort();
  }
  return 0;
}
