// The methods over the client engine as it is built so far. The node
// connections are not part of it yet: each configured node shows as idle,
// and the engine's state is derived from whether it serves and whether the
// tunnel is wanted.
#include "engine/internal/methods/handler.h"

namespace vrx::methods {
namespace {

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
    auto v = e_->View();
    auto cfg = e_->Config();
    EngineState s;
    s.State = !e_->Serving() ? "starting" : cfg.Desired.Connected ? "connecting" : "off";
    s.SafeLevel = e_->Info().SafeLevel;
    s.ConfigSource = v.source;
    s.ConfigProblem = v.problem;
    s.DeviceKeyOK = v.keyOK;
    s.DeviceKeyProblem = v.keyProblem;
    s.InboundListen = cfg.Settings.InboundListen;
    s.InboundProblem = v.authProblem;
    s.Capture.Enabled = cfg.Settings.CaptureEnabled;
    s.Selection = cfg.Desired.Selection;
    return s;
  }

  std::vector<NodeState> Nodes() const override {
    std::vector<NodeState> out;
    for (const auto& n : e_->Config().Nodes) out.push_back({n.ID, client::Status{.State = "idle"}});
    return out;
  }

  stats::Snapshot Stats() const override {
    auto c = e_->Stats();
    return c ? c->Snapshot() : stats::Snapshot{};
  }

  stats::Journal Flows(const stats::KeepFunc& keep, int limit) const override {
    auto c = e_->Stats();
    return c ? c->Journal(keep, limit) : stats::Journal{};
  }

 private:
  std::shared_ptr<engine::Engine> e_;
};

}  // namespace

std::shared_ptr<Engine> FromEngine(std::shared_ptr<engine::Engine> e) {
  return std::make_shared<realEngine>(std::move(e));
}

}  // namespace vrx::methods
