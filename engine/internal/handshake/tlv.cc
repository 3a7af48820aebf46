/*
 * Reads and writes the type, length, value records that handshake payloads consist of, and
 * prepares two of the values put in them, padding and device names. The reader walks a whole
 * payload and hands each record to a callback; the decoders then read numbers out of the values
 * with readVarints.
 */
#include <bitset>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/wire/buf.h"
#include "engine/internal/wire/utf8.h"
#include "engine/internal/wire/varint.h"

namespace vrx::handshake {

// A type may appear once. Records before a broken one have already been visited when the error
// comes, so callers must drop what they gathered.
Result<void> walkTLVs(std::span<const uint8_t> payload, const TLVVisit& visit) {
  std::bitset<256> seen;
  while (!payload.empty()) {
    const uint8_t type = payload[0];
    auto len = wire::ReadVarint(payload.subspan(1));
    if (!len) return ErrMalformed;
    const size_t head = 1 + len->Len;
    // The subtraction cannot wrap, because the length was read from inside payload.
    if (len->Value > payload.size() - head) return ErrMalformed;
    if (seen.test(type)) return ErrMalformed;
    seen.set(type);
    visit(type, payload.subspan(head, len->Value));
    payload = payload.subspan(head + len->Value);
  }
  return {};
}

// True only if the numbers fill value exactly. On false, some of dst may already be written.
bool readVarints(std::span<const uint8_t> value, std::initializer_list<uint64_t*> dst) {
  for (uint64_t* d : dst) {
    auto v = wire::ReadVarint(value);
    if (!v) return false;
    *d = v->Value;
    value = value.subspan(v->Len);
  }
  return value.empty();
}

Result<std::vector<uint8_t>> appendVarints(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  wire::Buf b(out);
  for (uint64_t v : values) {
    if (auto r = wire::AppendVarint(b, v); !r) return r.error();
  }
  return out;
}

void appendTLV(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> value) {
  out.push_back(type);
  wire::Buf b(out);
  Check(wire::AppendVarint(b, value.size()).error());
  out.insert(out.end(), value.begin(), value.end());
}

Result<std::vector<uint8_t>> padding(const Rand& rand) {
  auto read = [&](std::span<uint8_t> b) { return rand ? rand(b) : noise::SystemRand(b); };
  uint8_t n = 0;
  if (Error err = read(std::span(&n, 1))) return err;
  // The remainder gives 0 to maxPadding bytes, both ends included.
  std::vector<uint8_t> out(n % (maxPadding + 1));
  if (Error err = read(out)) return err;
  return out;
}

std::string deviceName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t n = wire::RuneLen(name.substr(i));
    if (n == 0) {
      i++;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  if (out.size() > MaxDeviceName) {
    // Steps back from the limit to the first byte of a character, so none is cut in half.
    size_t cut = MaxDeviceName;
    while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

}  // namespace vrx::handshake
