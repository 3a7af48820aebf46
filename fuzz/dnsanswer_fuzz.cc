// Answers from DNS servers: checking one against a query, reading its
// addresses, reading it for the cache and assembling the client's answer
// from it must never read outside the message; whatever passes the check
// carries the query's question, and an assembled answer reads back under
// the client's id and question.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/internal/dns/answer.h"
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
  // Assembling for a client that asked the same question with its own id
  // (in upper case, so the echoed bytes differ from the server's).
  if (auto up = readUpstream(in)) {
    std::vector<uint8_t> client;
    require(bool(NewQuery(client, 0x5151, "EXAMPLE.com", qtype, size > 2 && (data[2] & 1) ? EDNSSize : 0)));
    Query q;
    require(!ParseQuery(client, q));
    std::vector<uint8_t> out{0xAA};
    auto r = assemble(out, q, client, *up, std::chrono::seconds(size % 100), size > 3 && (data[3] & 1));
    if (!r) {
      require(out.size() == 1);
    } else {
      std::span<const uint8_t> built(out.data() + 1, out.size() - 1);
      auto again = readUpstream(built);
      require(again.has_value());
      auto h = ParseHeader(built);
      require(h->ID == 0x5151 && h->QDCount == 1);
      require(std::equal(client.begin() + headerSize, client.begin() + q.QEnd, built.begin() + headerSize));
      require((again->rcode & 15) == (up->rcode & 15));
    }
  }
  wireName w;
  for (size_t off = 0; off < size && off < 64; ++off) {
    auto end = readName(in, static_cast<int>(off), &w);
    if (end) require(*end > static_cast<int>(off) && *end <= static_cast<int>(size) && w.n >= 1 && w.n <= maxName);
  }
  return 0;
}
