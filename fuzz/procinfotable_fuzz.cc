// Connection tables: reading one never reads outside the buffer, a kind
// beyond the four is refused, and every row read writes back to a table
// that reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/internal/procinfo/table.h"

using namespace vrx;
using namespace vrx::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kind k = kind(data[0] % 5);
  std::span<const uint8_t> b(data + 1, size - 1);
  auto t = parseTable(k, b);
  if (!t) {
    if (!errs::Is(t.error(), ErrMalformedTable)) std::abort();
    return 0;
  }
  if (size_t(k) >= kinds || 4 + t->Size() * rowSize(k) > b.size()) std::abort();
  std::vector<uint8_t> again = emptyTable();
  std::vector<row> rows;
  for (size_t i = 0; i < t->Size(); i++) {
    rows.push_back(t->At(i));
    appendRow(again, k, rows.back());
  }
  auto back = parseTable(k, again);
  if (!back || back->Size() != rows.size()) std::abort();
  for (size_t i = 0; i < rows.size(); i++) {
    row r = back->At(i);
    if (!(r.local == rows[i].local) || !(r.remote == rows[i].remote) || r.pid != rows[i].pid) std::abort();
  }
  return 0;
}
