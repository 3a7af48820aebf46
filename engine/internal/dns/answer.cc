/*
 * Writes DNS answers and reads a server's answer. The small builders share answerHead, then append
 * one record at most and finally our OPT, which the header's count has already promised. On the
 * upstream path readUpstream checks a server's message and works out its code and cache lifetime;
 * assemble then copies its records behind the client's question, rewrites their TTLs and passes
 * the result through readUpstream again. On failure assemble leaves the buffer at its length on
 * entry.
 */
#include "engine/internal/dns/answer.h"

#include <algorithm>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::dns {

namespace ip = boost::asio::ip;

namespace {

// Header and question of an answer with an answers; the OPT record, when
// the query had one, is the caller's to append last.
void answerHead(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query, uint16_t flags,
                uint16_t an) {
  // Empty when the query failed before its question was read; the count must then be 0 as well.
  auto question = q.Question(query);
  put16(buf, q.ID);
  put16(buf, flags);
  put16(buf, question.empty() ? 0 : 1);
  put16(buf, an);
  put16(buf, 0);
  put16(buf, q.EDNS ? 1 : 0);
  buf.insert(buf.end(), question.begin(), question.end());
}

// One record owned by the question's name (a pointer to offset 12).
void answerRecord(std::vector<uint8_t>& buf, uint16_t typ, uint32_t ttl, std::span<const uint8_t> data) {
  buf.push_back(0xC0);
  buf.push_back(headerSize);
  put16(buf, typ);
  put16(buf, ClassINET);
  put32(buf, ttl);
  put16(buf, static_cast<uint16_t>(data.size()));
  buf.insert(buf.end(), data.begin(), data.end());
}

}  // namespace

uint16_t responseFlags(const Query& q, int rcode) {
  // Of the query's flags only these return; AA and TC start out clear.
  constexpr uint16_t copied = maskOpcode | flagRD | flagCD;
  return static_cast<uint16_t>(flagQR | flagRA | (q.Flags & copied) | (rcode & maskRcode));
}

void appendOurOPT(std::vector<uint8_t>& buf, int rcode) {
  buf.push_back(0);
  put16(buf, TypeOPT);
  put16(buf, ourUDPSize);
  // The header holds only the low four bits of a code: 16 is sent as 0 there and 1 here.
  buf.push_back(static_cast<uint8_t>(rcode >> 4));  // extended code
  buf.push_back(0);                                 // version
  put16(buf, 0);                                 // flags, DO clear
  put16(buf, 0);
}

void buildError(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query, int rcode) {
  answerHead(buf, q, query, responseFlags(q, rcode), 0);
  if (q.EDNS) appendOurOPT(buf, rcode);
}

void buildAddr(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query, uint32_t ttl,
               const ip::address& addr) {
  answerHead(buf, q, query, responseFlags(q, RcodeSuccess), 1);
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    answerRecord(buf, q.Type, ttl, b);
  } else {
    auto b = addr.to_v6().to_bytes();
    answerRecord(buf, q.Type, ttl, b);
  }
  if (q.EDNS) appendOurOPT(buf, RcodeSuccess);
}

Result<void> buildPTR(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query,
                      std::string_view target, uint32_t ttl) {
  std::vector<uint8_t> wire;
  wire.reserve(maxName + 1);
  // Encoded before anything is written, so a bad target leaves buf as it was.
  if (auto r = appendName(wire, target); !r) return r;
  answerHead(buf, q, query, responseFlags(q, RcodeSuccess), 1);
  answerRecord(buf, TypePTR, ttl, wire);
  if (q.EDNS) appendOurOPT(buf, RcodeSuccess);
  return {};
}

void buildTruncated(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query) {
  const size_t mark = buf.size();
  buildError(buf, q, query, RcodeSuccess);
  // The high byte of the flags, which follow the two-byte id; buf may hold earlier bytes, so the
  // offset counts from mark.
  buf[mark + 2] |= flagTC >> 8;
}

Error checkNames(std::span<const uint8_t> m, const record& r, wireName& scratch) {
  auto bad = [&] { return errs::Errorf("%w: the names in record data of type %d", ErrMalformed, r.typ); };
  switch (r.typ) {
    case TypeNS:
    case TypeCNAME:
    case TypePTR: {
      auto end = readName(m, r.rdata, &scratch);
      if (!end || *end != r.end) return bad();
      return {};
    }
    case TypeSOA: {
      // The data ends in five 32-bit numbers, 20 bytes. The first name must leave room for the
      // second, which must end exactly where they begin.
      const int numbers = r.end - 20;
      auto mname = readName(m, r.rdata, &scratch);
      if (!mname || *mname > numbers) return bad();
      auto rname = readName(m, *mname, &scratch);
      if (!rname || *rname != numbers) return bad();
      return {};
    }
    default:
      return {};
  }
}

Result<upstreamMsg> readUpstream(std::span<const uint8_t> m) {
  auto hq = readQuestion(m);
  if (!hq) return hq.error();
  const auto& [h, q] = *hq;
  upstreamMsg up;
  up.msg = m;
  up.rcode = h.Rcode();
  up.recStart = q.end;
  up.answers = h.ANCount;
  up.truncated = h.Truncated();
  // Summed as int, since three 16-bit counts can reach 196605.
  const int an = h.ANCount, ns = h.NSCount, total = an + ns + h.ARCount;
  bool haveOPT = false, haveAnswer = false, haveSOA = false;
  uint32_t answerTTL = 0, soaTTL = 0;
  wireName scratch;
  int off = q.end;
  for (int i = 0; i < total; ++i) {
    auto r = readRecord(m, off);
    if (!r) return r.error();
    off = r->end;
    if (auto e = readName(m, r->start, &scratch); !e) return e.error();
    if (Error e = checkNames(m, *r, scratch)) return e;
    if (r->typ == TypeOPT) {
      if (i < an + ns || haveOPT) return errs::Errorf("%w: an OPT record out of place", ErrMalformed);
      haveOPT = true;
      // An OPT record's TTL field has the extended code in its top byte: 1 there and 3 in the
      // header give 1 << 4 | 3 = 19.
      if (int ext = r->ttl >> 24; ext != 0) up.rcode = ext << 4 | h.Rcode();
      continue;
    }
    if (i < an) {
      // The answer lives as long as its shortest TTL: 600 and 120 give 120.
      answerTTL = haveAnswer ? std::min(answerTTL, r->ttl) : r->ttl;
      haveAnswer = true;
    } else if (i < an + ns && r->typ == TypeSOA && r->rdlen >= 22) {
      // MINIMUM is the last of the five numbers; a TTL of 3600 with a MINIMUM of 300 gives 300.
      uint32_t minimum = be32(m, r->end - 4);
      soaTTL = std::min(r->ttl, minimum);
      haveSOA = true;
    }
  }
  std::optional<uint32_t> ttl;
  if (up.rcode == RcodeSuccess) {
    if (haveAnswer) {
      ttl = answerTTL;
    } else if (haveSOA) {
      ttl = soaTTL;  // a cacheable negative answer (RFC 2308)
    }
  } else if (up.rcode == RcodeNXDomain && haveSOA) {
    ttl = soaTTL;
  }
  // Without a lifetime, cache stays false; a TTL of 0 or a truncated answer is not cached either.
  if (ttl) {
    up.ttl = std::min(std::chrono::seconds(*ttl), ttlCap);
    up.cache = up.ttl.count() > 0 && !up.truncated;
  }
  return up;
}

Result<void> assemble(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query,
                      const upstreamMsg& up, std::chrono::steady_clock::duration age, bool stale) {
  auto server = readQuestion(up.msg);
  if (!server) return server.error();
  auto client = readQuestion(query);
  if (!client) return client.error();
  const auto& [h, sq] = *server;
  // The records are copied unchanged, and their compression pointers count from the message's
  // start, so both questions must be equally long for the pointers to hit the same names.
  if (!sq.equal(client->second) || q.QEnd != sq.end || q.QEnd != up.recStart) {
    return errs::Errorf("%w: the answer is to another question", ErrMismatch);
  }
  const size_t mark = buf.size();
  uint16_t flags = responseFlags(q, up.rcode);
  if (h.Truncated()) flags |= flagTC;
  put16(buf, q.ID);
  put16(buf, flags);
  put16(buf, 1);
  put16(buf, h.ANCount);
  put16(buf, h.NSCount);
  // Remembered, because the additional count is settled only after the OPT records are dealt with.
  const size_t arAt = buf.size();
  uint16_t ar = h.ARCount;
  put16(buf, ar);
  auto question = q.Question(query);
  buf.insert(buf.end(), question.begin(), question.end());
  // Whole seconds, rounded down: an age of 10.9 s turns a TTL of 60 into 50.
  const auto ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  const int total = h.ANCount + h.NSCount + h.ARCount;
  bool keptOPT = false;
  int off = up.recStart;
  for (int i = 0; i < total; ++i) {
    auto r = readRecord(up.msg, off);
    if (!r) {
      buf.resize(mark);
      return r.error();
    }
    off = r->end;
    if (r->typ == TypeOPT) {
      // The server's OPT goes only when nothing follows it: dropping it
      // from the middle would move the records behind it, and with them
      // the targets of their compression pointers.
      if (i == total - 1 && i >= h.ANCount + h.NSCount) {
        --ar;
        continue;
      }
      // Its TTL field is no lifetime and is copied as it is; ours is then left out, since a
      // message may carry only one OPT.
      keptOPT = true;
      buf.insert(buf.end(), up.msg.begin() + r->start, up.msg.begin() + r->end);
      continue;
    }
    const size_t at = buf.size();
    buf.insert(buf.end(), up.msg.begin() + r->start, up.msg.begin() + r->end);
    uint32_t ttl = staleTTL;
    // An age at or past the TTL gives 0, and a negative age counts as 0.
    if (!stale) ttl = ageSeconds >= r->ttl ? 0 : static_cast<uint32_t>(r->ttl - std::max<int64_t>(ageSeconds, 0));
    const size_t ttlAt = at + (r->ttlOff - r->start);
    set32(buf, ttlAt, ttl);
  }
  if (q.EDNS && !keptOPT) {
    ++ar;
    appendOurOPT(buf, up.rcode);
  }
  set16(buf, arAt, ar);
  // A compression pointer may lead into a field rewritten above (a TTL), and
  // the name it gave the server's answer is then another, or none: what goes
  // to the client must still read as an answer.
  if (auto again = readUpstream(std::span<const uint8_t>(buf).subspan(mark)); !again) {
    buf.resize(mark);
    return again.error();
  }
  return {};
}

}  // namespace vrx::dns
