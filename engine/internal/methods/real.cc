// The methods over the client engine.
#include "engine/internal/engine/status.h"
#include "engine/internal/methods/handler.h"

namespace vrx::methods {
namespace {

// Adapts a shared engine to the Engine interface. Calls mostly forward to e_, moving the context
// and other by-value arguments on; State, Stats and Flows also reshape the engine's answer or
// replace a missing one with an empty value.
class realEngine final : public Engine {
 public:
  explicit realEngine(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}

  asio::awaitable<Result<void>> Change(rt::Context ctx, engine::ChangeFunc fn) override {
    return e_->Change(std::move(ctx), std::move(fn));
  }
  rt::Signal& Changes() override { return e_->Changes(); }
  config::Engine Config() const override { return e_->Config(); }
  asio::awaitable<Result<void>> Connect(rt::Context ctx) override { return e_->Connect(std::move(ctx)); }
  asio::awaitable<Result<void>> Disconnect(rt::Context ctx) override { return e_->Disconnect(std::move(ctx)); }
  engine::Info Info() const override { return e_->Info(); }

  EngineState State() const override {
    EngineState s;
    // The cast assigns the engine's own status to the base part of s in one step; Capture and Geo
    // are filled separately below.
    static_cast<engine::Status&>(s) = e_->State();
    // Without a capture state, s.Capture keeps its defaults.
    if (auto c = e_->CaptureState()) {
      s.Capture.Active = c->Active;
      s.Capture.Problem = c->Problem;
      s.Capture.MTU = c->MTU;
      s.Capture.Connections = uint64_t(c->Connections);
      s.Capture.Associations = uint64_t(c->Associations);
    }
    auto geo = e_->GeoStatus();
    // Position alone decides the file: entry 0 fills Site and any later one fills IP, so the order
    // GeoStatus lists them in matters. An empty list leaves both at their defaults.
    for (size_t i = 0; i < geo.size(); i++) {
      auto& f = i == 0 ? s.Geo.Site : s.Geo.IP;
      f.Needed = geo[i].Needed;
      f.Present = geo[i].Present;
      f.Updating = geo[i].Updating;
      f.UpdatedAt = geo[i].UpdatedAt;
      f.Size = geo[i].Size;
      f.Categories = geo[i].Categories;
      f.ProblemKind = geo[i].ProblemKind;
      f.Problem = geo[i].Problem;
    }
    return s;
  }

  Result<void> GeoUpdate(const std::vector<geo::Kind>& kinds) override { return e_->GeoUpdate(kinds); }
  asio::awaitable<Result<std::shared_ptr<const geo::Index>>> GeoIndex(rt::Context ctx, geo::Kind k) override {
    return e_->GeoIndex(std::move(ctx), k);
  }

  std::vector<NodeState> Nodes() const override { return e_->Nodes(); }

  stats::Snapshot Stats() const override {
    // The counters may be null; the caller then gets an empty snapshot, not an error.
    auto c = e_->Stats();
    return c ? c->Snapshot() : stats::Snapshot{};
  }

  asio::awaitable<Result<dns::Entry>> DNSCheck(rt::Context ctx, std::string name, uint16_t qtype) override {
    return e_->DNSCheck(std::move(ctx), std::move(name), qtype);
  }
  dns::JournalView DNSJournal(std::string_view filter, int limit) const override {
    return e_->DNSJournal(filter, limit);
  }
  stats::Journal Flows(const stats::KeepFunc& keep, int limit) const override {
    auto c = e_->Stats();
    return c ? c->Journal(keep, limit) : stats::Journal{};
  }

  asio::awaitable<Result<client::ProbeResult>> ProbeNode(rt::Context ctx, link::Link l) override {
    return e_->ProbeNode(std::move(ctx), std::move(l));
  }

 private:
  // Shared, so the engine lives at least as long as this adapter. The methods dereference it
  // unchecked, so FromEngine needs a non-null pointer.
  std::shared_ptr<engine::Engine> e_;
};

}  // namespace

std::shared_ptr<Engine> FromEngine(std::shared_ptr<engine::Engine> e) {
  return std::make_shared<realEngine>(std::move(e));
}

}  // namespace vrx::methods
