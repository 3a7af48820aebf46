// A client's bytes after the handshake against the node's record reader.
// The input is a script: records sealed with the client's real keys (data,
// KeyUpdate, alerts, any inner type), raw bytes, and how much of what was
// sent the transport hands over at a time.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/internal/netconn/tlsread.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/record.h"
#include "fuzz/script.h"

using namespace vrx::tls13;
using fuzzscript::next;
using fuzzscript::take;

namespace {

struct sender {
  RecordCipher cipher;
  std::vector<uint8_t> wire;

  void seal(uint8_t type, std::span<const uint8_t> plain) {
    const size_t at = wire.size();
    wire.resize(at + RecordHeaderLen + plain.size() + SealOverhead);
    std::copy(plain.begin(), plain.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + RecordHeaderLen));
    std::span<uint8_t> rec(wire.data() + at, wire.size() - at);
    if (!cipher.Seal(type, rec.first<RecordHeaderLen>(), rec.subspan(RecordHeaderLen), plain.size())) wire.resize(at);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const Suite& suite = *FindSuite(0x1301 + next(in) % 3);
  const std::vector<uint8_t> secret(suite.Hash == EVP_sha384 ? 48 : 32, 0x5c);
  sender s;
  vrx::netconn::detail::tlsReader r;
  if (!s.cipher.Init(suite, secret, true) || !r.Init(suite, secret)) __builtin_trap();

  // What the transport handed over and the reader has not taken.
  std::vector<uint8_t> got;
  size_t sent = 0;
  while (!in.empty()) {
    const uint8_t op = next(in);
    const size_t len = static_cast<size_t>(next(in)) * 72;
    switch (op % 6) {
      case 0: s.seal(ContentApplicationData, take(in, len)); break;
      case 1: {
        const uint8_t update[] = {MsgKeyUpdate, 0, 0, 1, static_cast<uint8_t>(op >> 4 & 1)};
        s.seal(ContentHandshake, update);
        if (!s.cipher.Update()) __builtin_trap();
        break;
      }
      case 2: s.seal(op >> 4, take(in, len)); break;
      case 3: s.seal(ContentAlert, take(in, 2)); break;
      case 4: {
        auto raw = take(in, len / 8 + 1);
        s.wire.insert(s.wire.end(), raw.begin(), raw.end());
        break;
      }
      default: {
        // The transport hands over part of what was sent; the reader takes
        // every whole record.
        const size_t n = std::min(s.wire.size() - sent, len + 1);
        got.insert(got.end(), s.wire.begin() + static_cast<std::ptrdiff_t>(sent),
                   s.wire.begin() + static_cast<std::ptrdiff_t>(sent + n));
        sent += n;
        for (;;) {
          auto o = r.Open(got);
          if (!o) return 0;
          if (o->Used == 0) break;
          if (o->Used > got.size() || o->Data.size() > MaxPlaintext) __builtin_trap();
          got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(o->Used));
          if (o->Closed) return 0;
        }
      }
    }
  }
  return 0;
}
