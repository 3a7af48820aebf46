// Messages written by hand for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/internal/dns/bytes.h"
#include "engine/internal/dns/msg.h"

namespace vrx::dns::testmsg {

using Bytes = std::vector<uint8_t>;


inline Bytes nameBytes(const char* n) {
  Bytes b;
  EXPECT_TRUE(appendName(b, n));
  return b;
}

// An answer to a question of qtype for qname, with the given records.
struct Msg {
  Bytes b;
  Msg(uint16_t id, uint16_t flags, const char* qname, uint16_t qtype, uint16_t answers) {
    put16(b, id);
    put16(b, flags);
    put16(b, 1);
    put16(b, answers);
    put16(b, 0);
    put16(b, 0);
    EXPECT_TRUE(appendName(b, qname));
    put16(b, qtype);
    put16(b, ClassINET);
  }
  Msg& rr(const char* owner, uint16_t typ, uint32_t ttl, Bytes data, uint16_t cls = ClassINET) {
    EXPECT_TRUE(appendName(b, owner));
    put16(b, typ);
    put16(b, cls);
    put32(b, ttl);
    put16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // An OPT record with the given UDP size and TTL word, owned by the root.
  Msg& opt(uint16_t size, uint32_t ttl = 0) { return rr("", TypeOPT, ttl, {}, size); }
  // Sets the section counts of the header.
  Msg& counts(uint16_t an, uint16_t ns, uint16_t ar) {
    for (auto [off, v] : {std::pair{6, an}, {8, ns}, {10, ar}}) {
      b[off] = static_cast<uint8_t>(v >> 8);
      b[off + 1] = static_cast<uint8_t>(v);
    }
    return *this;
  }
};

// A query as a client sends it: flags RD, one question, optional records.
inline Msg clientQuery(uint16_t id, const char* qname, uint16_t qtype) {
  Msg m(id, flagRD, qname, qtype, 0);
  return m;
}

inline Bytes soaData(const char* mname, const char* rname, uint32_t minimum) {
  Bytes d = nameBytes(mname);
  Bytes r = nameBytes(rname);
  d.insert(d.end(), r.begin(), r.end());
  for (uint32_t v : {1u, 7200u, 900u, 1209600u, minimum}) put32(d, v);
  return d;
}


}  // namespace vrx::dns::testmsg
