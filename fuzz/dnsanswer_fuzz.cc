// Answers from DNS servers: checking one against a query and reading its
// addresses must never read outside the message, and whatever passes the
// check must carry the query's question.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/internal/dns/msg.h"

using namespace vrx;
using namespace vrx::dns;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The first byte picks the question, so answers for A and AAAA both get
  // through the check.
  uint16_t qtype = size > 0 && (data[0] & 1) ? TypeAAAA : TypeA;
  std::vector<uint8_t> query;
  require(bool(NewQuery(query, size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0, "example.com", qtype,
                        EDNSSize)));

  Error mismatch = CheckAnswer(query, in);
  auto answer = ParseAnswer(in);
  if (!mismatch) {
    // A matching answer has exactly the query's question, so it parses
    // at least that far.
    auto q = readQuestion(in);
    require(q.has_value());
    require(q->second.typ == qtype);
  }
  if (answer) {
    for (const auto& a : answer->Addrs) require(qtype == TypeA ? a.is_v4() : true);
  }
  wireName w;
  for (size_t off = 0; off < size && off < 64; ++off) {
    auto end = readName(in, static_cast<int>(off), &w);
    if (end) require(*end > static_cast<int>(off) && *end <= static_cast<int>(size) && w.n >= 1 && w.n <= maxName);
  }
  return 0;
}
