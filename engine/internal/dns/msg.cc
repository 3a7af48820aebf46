/*
 * Reads and writes DNS messages held in plain byte buffers, reporting malformed input as errors.
 * readName resolves and lower-cases one name, while readRecord steps over one record and tells
 * where the next begins. ParseQuery, readQuestion and ParseAnswer build on them, each starting at
 * the header and carrying an offset forward. For an exchange, NewQuery writes the message,
 * CheckAnswer pairs a reply with it, and ParseAnswer then extracts addresses without repeating
 * that pairing.
 */
#include "engine/internal/dns/msg.h"

#include <algorithm>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::dns {

namespace ip = boost::asio::ip;

namespace {

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Skips the name at off without following pointers.
Result<int> skipName(std::span<const uint8_t> m, int off) {
  const int size = static_cast<int>(m.size());
  while (off < size) {
    uint8_t c = m[off];
    // A pointer ends the name, so stepping over its two bytes is enough; its target is not checked
    // here.
    if (c >= 192) {
      if (off + 2 > size) return errs::Errorf("%w: a compression pointer runs past the message", ErrMalformed);
      return off + 2;
    }
    if (c >= 64) return errs::Errorf("%w: label type %#x", ErrMalformed, c & 0xC0);
    if (c == 0) return off + 1;
    off += c + 1;
  }
  return errs::Errorf("%w: a name runs past the message", ErrMalformed);
}

}  // namespace

Result<Header> ParseHeader(std::span<const uint8_t> m) {
  if (m.size() < headerSize) return errs::Errorf("%w: %d bytes, shorter than a header", ErrMalformed, m.size());
  return Header{be16(m, 0), be16(m, 2), be16(m, 4), be16(m, 6), be16(m, 8), be16(m, 10)};
}

void SetID(std::span<uint8_t> m, uint16_t id) {
  if (m.size() < 2) return;
  m[0] = static_cast<uint8_t>(id >> 8);
  m[1] = static_cast<uint8_t>(id);
}

// Collects the name in runs: labels are read until a zero ends the name or a pointer starts
// another run at an earlier offset. start is where the current run began, bound is where it must
// stop, and n is the wire length so far. With a null dst the same checks run and nothing is
// stored.
Result<int> readName(std::span<const uint8_t> m, int off, wireName* dst) {
  int n = 0, end = -1, start = off;
  int bound = static_cast<int>(m.size());
  for (;;) {
    if (off < 0 || off >= bound) return errs::Errorf("%w: a name runs past the message", ErrMalformed);
    uint8_t c = m[off];
    if (c >= 64 && c < 192) return errs::Errorf("%w: label type %#x", ErrMalformed, c & 0xC0);
    if (c >= 192) {
      if (off + 2 > bound) return errs::Errorf("%w: a compression pointer runs past the message", ErrMalformed);
      int p = be16(m, off) & 0x3FFF;
      // Only the first pointer fixes where the caller continues; later ones lie elsewhere in the
      // message.
      if (end < 0) end = off + 2;
      // Strictly backwards, past the header, and before the run that held
      // the pointer: no loops.
      if (p >= start || p < headerSize) return errs::Errorf("%w: a compression pointer to %d", ErrMalformed, p);
      // The next run must end before the one just left began. As start shrinks with each jump, the
      // number of jumps is finite.
      bound = start;
      start = off = p;
      continue;
    }
    if (c == 0) {
      if (n + 1 > maxName) return errs::Errorf("%w: a name longer than %d bytes", ErrMalformed, maxName);
      if (dst) {
        dst->b[n] = 0;
        dst->n = n + 1;
      }
      return end >= 0 ? end : off + 1;
    }
    // At least one byte has to follow the label within the run, for the closing zero, another
    // length or a pointer, hence >= and not >.
    if (off + c + 1 >= bound) return errs::Errorf("%w: a label runs past the message", ErrMalformed);
    // Counts the label, its length byte and the closing zero to come, which also keeps the writes
    // inside dst->b. With n at 192, a label of 61 gives 255 and passes; 62 gives 256 and fails.
    if (n + c + 2 > maxName) return errs::Errorf("%w: a name longer than %d bytes", ErrMalformed, maxName);
    if (dst) {
      dst->b[n] = c;
      for (int i = 1; i <= c; ++i) dst->b[n + i] = lower(m[off + i]);
    }
    n += c + 1;
    off += c + 1;
  }
}

Result<std::string> nameText(const wireName& w) {
  std::string out;
  if (w.n < 2) return out;
  out.reserve(w.n);
  for (int off = 0; off < w.n && w.b[off] != 0; off += w.b[off] + 1) {
    if (!out.empty()) out.push_back('.');
    for (int i = 1; i <= w.b[off]; ++i) {
      uint8_t c = w.b[off + i];
      if (c < 0x21 || c > 0x7E || c == '.') return errs::Errorf("%w: byte %#x in a label", ErrName, c);
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<void> appendName(std::vector<uint8_t>& buf, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) {
    buf.push_back(0);
    return {};
  }
  // On the wire a name takes two bytes more than its text, the first length and the closing zero,
  // so 253 characters fill the 255 allowed.
  if (name.size() > maxNameText) return errs::Errorf("%w: %d bytes", ErrName, name.size());
  const size_t mark = buf.size();
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    // An empty label, as between the dots of a..b, would be written as a zero byte and end the
    // name early.
    if (label.empty() || label.size() > maxLabel) {
      buf.resize(mark);
      return errs::Errorf("%w: a label of %d bytes", ErrName, label.size());
    }
    for (unsigned char c : label) {
      if (c < 0x21 || c > 0x7E) {
        buf.resize(mark);
        return errs::Errorf("%w: byte %#x in a label", ErrName, c);
      }
    }
    buf.push_back(static_cast<uint8_t>(label.size()));
    buf.insert(buf.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  buf.push_back(0);
  return {};
}

int Query::responseLimit(bool tcp) const {
  constexpr int minUDP = 512, maxUDP = 4096;
  if (tcp) return maxMessage;
  if (!EDNS) return minUDP;
  // An announced size of 100 gives 512, 4000 stays as it is and 65535 gives 4096.
  return std::clamp(static_cast<int>(UDPSize), minUDP, maxUDP);
}

// Resets q first, so one Query can serve several messages. QEnd is set last of the question's
// fields, once the name has proved writable as text and the type and class are known to fit; a
// failure in the records after it leaves the question usable.
Error ParseQuery(std::span<const uint8_t> m, Query& q) {
  q = Query{};
  auto h = ParseHeader(m);
  if (!h) return h.error();
  q.ID = h->ID;
  q.Flags = h->Flags;
  if (h->Response()) return errs::Errorf("%w: a response where a query was expected", ErrMalformed);
  if (h->QDCount != 1) return errs::Errorf("%w: %d questions", ErrMalformed, h->QDCount);
  auto off = readName(m, headerSize, &q.wire);
  if (!off) return off.error();
  auto text = nameText(q.wire);
  if (!text) return text.error();
  q.Name = std::move(*text);
  if (*off + 4 > static_cast<int>(m.size())) return errs::Errorf("%w: the question runs past the message", ErrMalformed);
  q.Type = be16(m, *off);
  q.Class = be16(m, *off + 2);
  q.QEnd = *off + 4;
  // Records are numbered across all three sections, so this is the index at which the additional
  // section starts; an OPT before it is stepped over.
  const int additional = h->ANCount + h->NSCount;
  const int total = additional + h->ARCount;
  int at = q.QEnd;
  for (int i = 0; i < total; ++i) {
    auto r = readRecord(m, at);
    if (!r) return r.error();
    at = r->end;
    if (i < additional || r->typ != TypeOPT) continue;
    if (q.EDNS) return errs::Errorf("%w: two OPT records", ErrMalformed);
    if (m[r->start] != 0) return errs::Errorf("%w: an OPT record not owned by the root", ErrMalformed);
    q.EDNS = true;
    q.UDPSize = r->class_;
    // OPT reuses the TTL for its own fields: 0x00018000 gives version 1 from bits 16 to 23 and DO
    // from bit 15.
    q.Version = static_cast<uint8_t>(r->ttl >> 16);
    q.DO = (r->ttl & 0x8000) != 0;
  }
  return {};
}

// Applies appendName's rules without a buffer, except that the empty string is refused here and is
// the root there. A change to the rules of one has to be made in the other.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  if (name == ".") return true;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > maxNameText) return false;
  size_t label = 0;
  for (unsigned char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (c < 0x21 || c > 0x7E || ++label > maxLabel) return false;
  }
  return label > 0;
}

Result<void> NewQuery(std::vector<uint8_t>& buf, uint16_t id, std::string_view name, uint16_t qtype,
                      uint16_t ednsSize) {
  const size_t mark = buf.size();
  put16(buf, id);
  put16(buf, flagRD);
  put16(buf, 1);
  put16(buf, 0);
  put16(buf, 0);
  put16(buf, ednsSize != 0 ? 1 : 0);
  // appendName undoes only its own bytes; the twelve header bytes written before it are removed
  // here.
  if (auto r = appendName(buf, name); !r) {
    buf.resize(mark);
    return r;
  }
  put16(buf, qtype);
  put16(buf, ClassINET);
  if (ednsSize != 0) {
    buf.push_back(0);
    put16(buf, TypeOPT);
    put16(buf, ednsSize);
    put16(buf, 0);
    put16(buf, 0);
    put16(buf, 0);
  }
  return {};
}

// Steps over the owner name, then reads ten fixed bytes: type, class, TTL and data length. start,
// ttlOff, rdata and end are offsets into m, so they mean nothing without the same message.
Result<record> readRecord(std::span<const uint8_t> m, int off) {
  record r;
  r.start = off;
  auto end = skipName(m, off);
  if (!end) return end.error();
  off = *end;
  const int size = static_cast<int>(m.size());
  if (off + 10 > size) return errs::Errorf("%w: a record header runs past the message", ErrMalformed);
  r.typ = be16(m, off);
  r.class_ = be16(m, off + 2);
  r.ttlOff = off + 4;
  r.ttl = be32(m, off + 4);
  r.rdlen = be16(m, off + 8);
  r.rdata = off + 10;
  if (r.rdata + r.rdlen > size) return errs::Errorf("%w: record data runs past the message", ErrMalformed);
  r.end = r.rdata + r.rdlen;
  return r;
}

Result<std::pair<Header, questionKey>> readQuestion(std::span<const uint8_t> m) {
  auto h = ParseHeader(m);
  if (!h) return h.error();
  if (h->QDCount != 1) return errs::Errorf("%w: %d questions", ErrMalformed, h->QDCount);
  questionKey q;
  auto off = readName(m, headerSize, &q.name);
  if (!off) return off.error();
  if (*off + 4 > static_cast<int>(m.size())) return errs::Errorf("%w: the question runs past the message", ErrMalformed);
  q.typ = be16(m, *off);
  q.class_ = be16(m, *off + 2);
  q.end = *off + 4;
  return std::make_pair(*h, q);
}

Error CheckAnswer(std::span<const uint8_t> query, std::span<const uint8_t> answer) {
  auto q = readQuestion(query);
  if (!q) return q.error();
  auto a = readQuestion(answer);
  if (!a) return a.error();
  if (!a->first.Response()) return errs::Errorf("%w: not a response", ErrMismatch);
  if (a->first.ID != q->first.ID) return errs::Errorf("%w: id %d for %d", ErrMismatch, a->first.ID, q->first.ID);
  if (!a->second.equal(q->second)) return errs::Errorf("%w: another question", ErrMismatch);
  return {};
}

// Goes through the answer section once, growing chain as CNAMEs turn up. Order therefore matters:
// an address listed before the CNAME that leads to its owner is not taken.
Result<Answer> ParseAnswer(std::span<const uint8_t> m) {
  auto hq = readQuestion(m);
  if (!hq) return hq.error();
  const auto& [h, q] = *hq;
  Answer out;
  out.Rcode = h.Rcode();
  out.Truncated = h.Truncated();
  constexpr size_t chainMax = 8;
  std::vector<wireName> chain{q.name};
  bool anyTTL = false;
  auto takeTTL = [&](uint32_t ttl) {
    // The first TTL replaces the default 0, which would otherwise win every minimum.
    out.TTL = anyTTL ? std::min(out.TTL, ttl) : ttl;
    anyTTL = true;
  };
  int off = q.end;
  for (int i = 0; i < h.ANCount; ++i) {
    auto r = readRecord(m, off);
    if (!r) return r.error();
    off = r->end;
    wireName owner;
    if (auto e = readName(m, r->start, &owner); !e) return e.error();
    if (r->class_ != ClassINET) continue;
    if (std::find(chain.begin(), chain.end(), owner) == chain.end()) continue;
    // chain starts with the question's name, so at most seven CNAMEs are followed. Once it is
    // full, a further CNAME falls through to the type checks below and adds no address.
    if (r->typ == TypeCNAME && chain.size() < chainMax) {
      wireName target;
      if (auto e = readName(m, r->rdata, &target); !e) return e.error();
      chain.push_back(target);
      takeTTL(r->ttl);
      continue;
    }
    if (r->typ != q.typ) continue;
    // readRecord has already checked that rdlen bytes lie within m, so an exact length is enough
    // for the copy. Data of another length is skipped without an error.
    if (r->typ == TypeA && r->rdlen == 4) {
      ip::address_v4::bytes_type b;
      std::copy_n(m.begin() + r->rdata, 4, b.begin());
      out.Addrs.push_back(ip::address_v4(b));
      takeTTL(r->ttl);
    } else if (r->typ == TypeAAAA && r->rdlen == 16) {
      ip::address_v6::bytes_type b;
      std::copy_n(m.begin() + r->rdata, 16, b.begin());
      ip::address_v6 v6(b);
      if (v6.is_v4_mapped()) {
        out.Addrs.push_back(ip::make_address_v4(ip::v4_mapped, v6));
      } else {
        out.Addrs.push_back(v6);
      }
      takeTTL(r->ttl);
    }
  }
  return out;
}

}  // namespace vrx::dns
