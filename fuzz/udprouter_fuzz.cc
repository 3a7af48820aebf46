// The datagram router's receive path with arbitrary addresses, driven as a
// script: the sending task's names (any bytes, any case), answers from nodes
// with any source type and name of up to 255 bytes, labels noted and read
// back, and flow ids of unknown flows. An answer's name must come back in
// the spelling last sent for it (or unchanged), a label must name the
// address it was noted for last, and an unknown flow is closed at most once
// per slot per second.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/internal/engine/udpbook.h"
#include "fuzz/script.h"

using namespace vrx;
using namespace vrx::engine;
using fuzzscript::next;
using fuzzscript::take;

namespace {

std::string lowerOf(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  nameCase names;
  labels book;
  orphans slots;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::string lastSent;
  bool sent = false;
  while (!in.empty()) {
    switch (next(in) % 5) {
      case 0: {  // the application sends to a name
        auto name = text(take(in, next(in)));
        auto low = names.lowered(name);
        if (low != lowerOf(name)) abort();
        lastSent.assign(name);
        sent = true;
        break;
      }
      case 1: {  // a node answers from a name
        auto name = text(take(in, next(in)));
        wire::RawAddr src;
        src.Type = wire::AddrDomain;
        src.Domain = name;
        src.Port = static_cast<uint16_t>(next(in) << 8 | next(in));
        nameBuf buf;
        auto out = spelledSource(src, names, buf);
        if (out.Type != src.Type || out.Port != src.Port) abort();
        if (out.Domain.size() != name.size() || lowerOf(out.Domain) != lowerOf(name)) abort();
        if (sent && name.size() <= wire::MaxDomainLen && lowerOf(name) == lowerOf(lastSent)) {
          // The last name sent decides its spelling: its own when it had
          // capitals, none (the name as it came) when it had none.
          auto want = hasUpper(lastSent) ? std::string_view(lastSent) : name;
          if (out.Domain != want) abort();
        }
        break;
      }
      case 2: {  // a node answers from an address: passed on unchanged
        wire::RawAddr src;
        auto b = take(in, 16);
        std::array<uint8_t, 16> ip{};
        std::memcpy(ip.data(), b.data(), b.size());
        src.Type = next(in) & 1 ? wire::AddrIPv4 : wire::AddrIPv6;
        src.IP = src.Type == wire::AddrIPv4 ? wire::IP::V4({ip[0], ip[1], ip[2], ip[3]}) : wire::IP::V6(ip);
        src.Port = next(in);
        nameBuf buf;
        auto out = spelledSource(src, names, buf);
        if (out.Type != src.Type || !(out.IP == src.IP) || out.Port != src.Port) abort();
        break;
      }
      case 3: {  // a direct datagram to a resolved name, then its answer
        auto name = text(take(in, next(in)));
        auto ip = wire::IP::V4({10, 0, 0, static_cast<uint8_t>(next(in) % 4)});
        uint16_t port = next(in) % 4;
        book.note(name, ip, port);
        nameBuf buf;
        auto got = book.source(ip, port, buf);
        if (got != name && !(got.empty() && name.size() > buf.size())) abort();
        break;
      }
      case 4: {  // datagrams of an unknown flow
        uint64_t flow = 0;
        auto b = take(in, 8);
        std::memcpy(&flow, b.data(), b.size());
        bool first = slots.due(flow, now);
        if (first && slots.due(flow, now)) abort();
        if (next(in) & 1) now += std::chrono::milliseconds(250 * (next(in) % 8));
        break;
      }
    }
  }
  return 0;
}
