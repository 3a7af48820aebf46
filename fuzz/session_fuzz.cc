// Arbitrary records applied to a session core, either side, over two
// carriers, with records built in between: no crash, no leak, and the
// budget back where it started once the session has ended.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/session/sessiontest/fake.h"

namespace {

using namespace vrx;
using namespace vrx::session;

class fuzzClock final : public rt::Clock {
 public:
  rt::TimePoint Now() const override { return now; }
  rt::WallTime Wall() const override { return rt::WallTime{}; }
  rt::Duration Boot() const override { return now.time_since_epoch(); }
  asio::awaitable<void> Sleep(rt::Duration) override { throw std::logic_error("fuzz clock: no sleeping"); }
  std::shared_ptr<rt::TimerHandle> AfterFunc(rt::Duration, std::function<void()>) override { return nullptr; }
  rt::TimePoint now{std::chrono::hours(1)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzClock clock;
  auto budget = bufpool::NewBudget(64 << 20);
  Config cfg;
  cfg.Role = (data[0] & 1) ? RoleNode : RoleClient;
  cfg.Local = {1 << 16, 1 << 20};
  cfg.Peer = {1 << 16, 1 << 20};
  cfg.MaxStreams = 8 + (data[0] >> 4);
  cfg.MaxDatagram = 1200;
  cfg.Grace = std::chrono::seconds(10);
  cfg.Budget = budget;
  cfg.Clock = &clock;
  std::vector<StreamPtr> opened;
  cfg.Handlers.Datagram = [](uint64_t, const wire::RawAddr&, std::span<const uint8_t>) {};
  cfg.Handlers.StreamOpened = [&](StreamPtr st) {
    if (st->ID() % 4 == 0) throw std::runtime_error("handler crash");
    opened.push_back(st);
  };
  auto s = *Session::NewCore(cfg);
  if (!s->Attach(std::make_shared<sessiontest::FakeCarrier>(1))) return 0;
  // The second carrier is a datagram carrier whose records are smaller
  // than the largest datagram, so datagrams are cut as well as joined.
  if (!s->Attach(std::make_shared<sessiontest::FakeCarrier>(2, 1100, true))) return 0;
  if (cfg.Role == RoleClient) {
    for (int i = 0; i < 3; i++) (void)s->OpenStream(*wire::HostAddr("192.0.2.1", 443), i == 1, nullptr);
  }
  bufpool::Buffer out = bufpool::GetRecord();
  out.SetLen(out.capacity());
  std::span<const uint8_t> in(data + 1, size - 1);
  uint64_t num = 0;
  // Records: a length byte pair, then that many bytes; the first byte's
  // low bit of the length picks the carrier.
  while (in.size() >= 2 && !s->Err()) {
    size_t n = (size_t{in[0]} << 8 | in[1]) & 0x3fff;
    uint64_t carrier = (in[0] & 0x80) ? 2 : 1;
    in = in.subspan(2);
    n = std::min(n, in.size());
    if (auto cs = sessiontest::LaneOf(*s, carrier)) s->handleRecord(cs.get(), num++, in.first(n));
    in = in.subspan(n);
    if (n % 5 == 0) {
      std::vector<uint8_t> payload((n * 7) % 1201, static_cast<uint8_t>(n));
      (void)s->SendDatagram(n % 7, *wire::HostAddr("192.0.2.2", 53), payload);
    }
    if (n % 11 == 0) s->CloseFlow(n % 7);
    clock.now += std::chrono::milliseconds(3);
    for (auto& cs : s->carrierList()) {
      built b = s->nextRecord(cs.get(), out.Whole());
      if (b.done) s->carrierFailed(cs.get(), ErrClosed);
    }
    if (num % 8 == 0) s->tick(clock.now);
    for (auto& st : opened) {
      if (st->ID() % 3 == 0) st->Reset(wire::CodeCancelled);
    }
  }
  opened.clear();
  s->Close(wire::CodeNoError, "");
  for (auto& cs : s->carrierList()) {
    (void)s->nextRecord(cs.get(), out.Whole());
    s->carrierFailed(cs.get(), ErrClosed);
  }
  s->release();
  s.reset();
  if (budget->Used() != 0) std::abort();
  return 0;
}
