// Queries from applications: reading one never reads outside the message,
// and every answer built for a query that was read as far as its question
// parses again, keeps the query's id and question, and fits the client's
// size limit once an answer over it is replaced by the truncated one.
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

// What the server sends: the answer, or the truncated answer in its place
// when it is over the limit.
void sendAndCheck(std::vector<uint8_t>& out, const Query& q, std::span<const uint8_t> query, bool tcp) {
  if (static_cast<int>(out.size()) > q.responseLimit(tcp)) {
    out.clear();
    buildTruncated(out, q, query);
  }
  require(static_cast<int>(out.size()) <= q.responseLimit(tcp));
  auto h = ParseHeader(out);
  require(h.has_value() && h->ID == q.ID && h->Response());
  if (q.QEnd == 0) {
    require(h->QDCount == 0);
    return;
  }
  auto up = readUpstream(out);
  require(up.has_value());
  require(up->recStart == q.QEnd);
  auto question = q.Question(query);
  require(std::equal(question.begin(), question.end(), out.begin() + headerSize));
  Query again;
  std::vector<uint8_t> asQuery = out;
  asQuery[2] &= 0x7F;  // the answer read as a query: same question, same EDNS
  require(!ParseQuery(asQuery, again) || again.QEnd == q.QEnd);
  require(again.Name == q.Name && again.EDNS == q.EDNS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Query q;
  Error err = ParseQuery(in, q);
  require(q.QEnd == 0 || (q.QEnd > headerSize && q.QEnd <= static_cast<int>(size)));
  if (!err) require(q.QEnd > 0 && ValidName(q.Name.empty() ? "." : q.Name));
  if (size < headerSize) return 0;
  const bool tcp = size & 1;
  std::vector<uint8_t> out;
  for (int rcode : {RcodeFormErr, RcodeServFail, RcodeRefused, RcodeBadVers}) {
    out.clear();
    buildError(out, q, in, rcode);
    sendAndCheck(out, q, in, tcp);
  }
  if (q.QEnd == 0) return 0;
  // Address answers go only to A and AAAA questions: the record takes the
  // question's type.
  if (q.Type == TypeA || q.Type == TypeAAAA) {
    out.clear();
    namespace ip = boost::asio::ip;
    buildAddr(out, q, in, 1, q.Type == TypeAAAA ? ip::address(ip::make_address_v6("fd58::4"))
                                                : ip::address(ip::make_address_v4("198.18.0.4")));
    sendAndCheck(out, q, in, tcp);
  }
  out.clear();
  // A PTR target as long as a name may be, taken from the query's own name
  // when it has one.
  std::string target = q.Name.empty() ? std::string(63, 'p') + "." + std::string(63, 'q') : q.Name;
  require(bool(buildPTR(out, q, in, target, 1)));
  sendAndCheck(out, q, in, tcp);
  out.clear();
  buildTruncated(out, q, in);
  sendAndCheck(out, q, in, tcp);
  return 0;
}
