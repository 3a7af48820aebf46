// The node's UDP intake from any datagram to its answer: the envelope is
// opened in place, a message 1 goes through the handshake table, and the
// answer is sealed. The first byte of the input picks how the datagram is
// built (as it arrives, or sealed as an Init around the rest, with or
// without the right cookie), the next two pick the source port and the time
// step, and the one after picks what the handshake task does with a new
// entry. No answer may exceed the datagram it answers unless message 2 needs
// it, and the table never holds more than its limit.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "engine/internal/node/udptable.h"

namespace node = vrx::node;
namespace carrier = vrx::carrier;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

struct shared final : node::udpShared {
  std::map<uint64_t, vrx::rt::Duration> full;
  node::admissionStats st;
  bool closed() const override { return false; }
  bool take(node::admKey k, vrx::rt::Duration now) override {
    auto& f = full.try_emplace(k.bits, now).first->second;
    if (f - now > 63s) return false;
    f = std::max(f, now) + 1s;
    return true;
  }
  std::optional<vrx::rt::Duration> ahead(node::admKey k, vrx::rt::Duration now) const override {
    auto it = full.find(k.bits);
    if (it == full.end()) return std::nullopt;
    return it->second - now;
  }
  vrx::rt::Duration halfSpent() const override { return 32s; }
  int64_t preAuth() const override { return 8; }
  int64_t perPrefix() const override { return 4; }
  node::admissionStats& counts() override { return st; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

struct Setup {
  carrier::UDPKeys keys = [] {
    std::array<uint8_t, carrier::udpKeySize> k{};
    k.fill(0x42);
    return *carrier::DeriveUDPKeys(k);
  }();
  uint8_t next = 1;
  node::udpTable table{[this] {
    std::array<uint8_t, 32> b;
    b.fill(next++);
    return vrx::Result<vrx::secret::Key>(vrx::secret::KeyFromArray(b));
  }};
  shared s;
  vrx::rt::Duration now{0};
  std::vector<node::udpEntryPtr> working;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  Setup& st = *setup;
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const uint16_t port = static_cast<uint16_t>(1000 + (data[1] & 7));
  st.now += std::chrono::milliseconds(data[2] * 20);
  const uint8_t task = data[3];
  std::span<const uint8_t> rest(data + 4, size - 4);
  node::UDPAddr from(boost::asio::ip::make_address_v4(0xC0000201), port);

  Bytes d;
  if (mode % 3 == 0 || rest.size() > carrier::envelopeMessageMax) {
    d.assign(rest.begin(), rest.end());
  } else {
    carrier::CookieBytes cookie{};
    if (mode % 3 == 2) {
      // The cookie this source would be handed now.
      auto v = st.table.initLocked(st.s, from, node::admKey{4, 0xC0000201}, st.now, node::Digest{}, cookie);
      if (v.kind == node::udpCookie) cookie = v.cookie;
    }
    size_t want = carrier::InitMin + (mode >> 2) * 2;
    if (!st.keys.SealInit(d, rest, cookie, std::min(want, carrier::InitMax))) return 0;
  }
  if (d.size() > carrier::UDPMaxDatagram) return 0;
  const size_t n = d.size();
  node::udpRead in = node::readInit(st.keys, d);
  if (in.kind != node::udpReadInit) return 0;
  check(n >= carrier::InitMin);
  auto v = st.table.initLocked(st.s, from, node::admKey{4, 0xC0000201}, st.now, in.key, in.cookie);
  switch (v.kind) {
    case node::udpCookie: {
      auto out = node::sealCookieAnswer(st.keys, n, in.echo, v.cookie);
      check(out && out->size() <= std::min<size_t>(n, carrier::CookieMax));
      break;
    }
    case node::udpResend: {
      auto out = node::sealResponseAnswer(st.keys, 1, v.msg2, n, in.echo);
      check(out && out->size() <= std::max(n, carrier::initNatural(v.msg2.size())));
      break;
    }
    case node::udpStart:
      st.working.push_back(v.entry);
      break;
    case node::udpDrop:
      break;
  }
  // The handshake task's outcomes for the oldest working entry.
  if (!st.working.empty()) {
    auto e = st.working.front();
    switch (task % 4) {
      case 0:
        st.table.answeredLocked(e, Bytes(task, 7), st.now, nullptr);
        st.working.erase(st.working.begin());
        break;
      case 1:
        st.table.silencedLocked(e, st.now);
        st.working.erase(st.working.begin());
        break;
      case 2:
        st.table.doneLocked(e);
        st.working.erase(st.working.begin());
        break;
      default:
        break;
    }
  }
  st.table.tickLocked(st.now);
  check(st.table.pendingLocked() <= 8);
  return 0;
}
