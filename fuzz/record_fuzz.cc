// Opening stream records and UDP packets from arbitrary bytes under fixed
// keys, and sealing then opening with arbitrary numbers, sizes and buffer
// placements. Nothing may crash or read out of bounds, a packet number opens
// at most once, and whatever opens must be what was sealed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "engine/internal/record/packet.h"
#include "engine/internal/record/stream.h"

using namespace vrx;
using namespace vrx::record;

namespace {

// Bytes 1, 4, 7 up to 94. The key is constant so that a saved input behaves the same on every run.
secret::Key FixedKey() {
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(3 * i + 1);
  return secret::KeyFromArray(raw);
}

const secret::Key key = FixedKey();

// A cursor over the fuzz input; copying it copies the position, not the bytes. Take reads
// big-endian and stops early when the input ends: asked for four bytes with only 01 02 left, it
// gives 258.
struct Input {
  const uint8_t* p;
  size_t n;

  bool empty() const { return n == 0; }
  uint64_t Take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && n > 0; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
  // Clamped to what is left. The span points into the fuzz input, so a caller that needs to write
  // must copy it first.
  std::span<const uint8_t> Bytes(size_t want) {
    size_t k = std::min(want, n);
    std::span<const uint8_t> b(p, k);
    p += k;
    n -= k;
    return b;
  }
};

// Plays the socket for Opener::Read, handing out at most chunk bytes a call so that headers and
// bodies arrive in fragments.
struct ByteStream {
  Input in;
  size_t chunk;

  size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    size_t k = std::min({b.size(), chunk, in.n});
    if (k == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::memcpy(b.data(), in.p, k);
    in.p += k;
    in.n -= k;
    ec = {};
    return k;
  }
};

void Require(bool ok) {
  if (!ok) std::abort();
}

void StreamRecords(Cipher c, Input in) {
  Opener o = NewOpener(c, key).value();
  // Chunks run from 1 to 256 bytes; the added 1 keeps a zero byte from reading as end of stream.
  ByteStream s{in, static_cast<size_t>(in.Take(1)) + 1};
  std::vector<uint8_t> buf(MaxRecord);
  for (uint64_t i = 0; i < 64; ++i) {
    auto r = o.Read(s, buf);
    if (!r) break;
    // The count must rise by one per record, and the plaintext must lie in the caller's buffer
    // just past the header.
    Require(o.Opened() == i + 1 && r->data() == buf.data() + HeaderLen);
  }
}

void Packets(Cipher c, Input in) {
  PacketOpener o = NewPacketOpener(c, key).value();
  std::vector<uint8_t> pkt, dst(MaxPlaintext + 64);
  std::set<uint64_t> opened;
  while (!in.empty()) {
    size_t hdrLen = in.Take(1) % 32;
    uint64_t num = in.Take(4);
    auto body = in.Bytes(in.Take(2) % 2048);
    pkt.assign(body.begin(), body.end());
    // The low bit of the number chooses between opening in place and into a separate buffer.
    bool intoPacket = num & 1;
    auto r = intoPacket ? o.Open(pkt, pkt, hdrLen, num) : o.Open(dst, pkt, hdrLen, num);
    // A failed insert means the number had already opened. The body holds header, ciphertext and
    // tag, so the three lengths must add up.
    if (r) Require(opened.insert(num).second && r->size() + hdrLen + TagLen == body.size());
  }
}

// Seals what the input asks for and opens it again, checking the replay
// window against the plain set of numbers opened so far.
void RoundTrips(Cipher c, Input in) {
  PacketSealer ps = NewPacketSealer(c, key).value();
  PacketOpener po = NewPacketOpener(c, key).value();
  Sealer ss = NewSealer(c, key).value();
  Opener so = NewOpener(c, key).value();
  std::set<uint64_t> opened;
  uint64_t largest = 0;
  std::vector<uint8_t> buf(MaxPlaintext + 64), out(MaxPlaintext);
  while (!in.empty()) {
    size_t hdrLen = in.Take(1) % 24;
    // The moduli leave room for values just past the limits, so that Seal's refusals are tested as
    // well.
    uint64_t num = in.Take(4) % (PacketLimit + 2);
    size_t size = in.Take(2) % (MaxPlaintext + 2);
    uint8_t where = static_cast<uint8_t>(in.Take(1));
    std::vector<uint8_t> pt(size, static_cast<uint8_t>(num));
    auto sealed = ps.Seal(buf, hdrLen, num, pt);
    Require(sealed.has_value() == (size >= 1 && size <= MaxPlaintext && num < PacketLimit));
    if (sealed) {
      // The expected answer: newer than the largest, or inside the window and not yet opened.
      // Testing num > largest first keeps the unsigned subtraction from wrapping. A number
      // ReplayWindow behind is refused even if it never opened.
      bool fresh = opened.empty() || num > largest || (largest - num < ReplayWindow && !opened.contains(num));
      // Opens into a separate buffer, at the start of the sealing buffer, or hdrLen bytes into it,
      // to cover overlapping output.
      std::span<uint8_t> dst = where % 3 == 0 ? std::span<uint8_t>(out)
                               : where % 3 == 1 ? std::span<uint8_t>(buf)
                                                : std::span<uint8_t>(buf).subspan(hdrLen);
      auto r = po.Open(dst, *sealed, hdrLen, num);
      Require(r.has_value() == fresh);
      if (r) {
        Require(std::equal(r->begin(), r->end(), pt.begin(), pt.end()));
        opened.insert(num);
        largest = std::max(largest, num);
      } else {
        // The packet is genuine, so replay is the only acceptable reason to refuse it.
        Require(r.error() == ErrReplay);
      }
    }
    // Reuses buf, so it must follow the packet checks. Each record is opened right after sealing,
    // which keeps both stream ends in step.
    if (size >= 1 && size <= MaxPlaintext) {
      std::fill_n(buf.begin() + HeaderLen, size, static_cast<uint8_t>(size));
      auto rec = ss.Seal(buf, HeaderLen + size);
      Require(rec.has_value());
      auto back = so.Open(*rec);
      // The fill is size modulo 256, so 300 gives 44.
      Require(back.has_value() && back->size() == size && (*back)[0] == static_cast<uint8_t>(size));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  if (in.empty()) return 0;
  uint8_t mode = static_cast<uint8_t>(in.Take(1));
  Cipher c = mode & 1 ? ChaCha20Poly1305 : AES256GCM;
  // Bit 0 chose the cipher and the rest choose the test: mode 5 is ChaCha20Poly1305 with
  // RoundTrips, since 5 >> 1 is 2.
  switch ((mode >> 1) % 3) {
    case 0:
      StreamRecords(c, in);
      break;
    case 1:
      Packets(c, in);
      break;
    default:
      RoundTrips(c, in);
      break;
  }
  return 0;
}
