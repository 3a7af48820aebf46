// The engine's local proxy and what status shows of the running parts.
#include "engine/internal/engine/parts.h"
#include "engine/internal/engine/status.h"

namespace vrx::engine {

void nodeParts::startInbound(const config::Settings& s) {
  inbound::Options o;
  o.Addr = s.InboundListen;
  o.Dispatch = disp_->func();
  o.Associate = router_->func();
  o.WaitEstablished = s.WaitEstablished;
  o.Log = &e_->log_;
  // Every accepted connection, with its dispatch and relay, runs off the
  // actor's loop: heavy proxy use held the actor's changes and the
  // watchdog's probes behind the flows' work.
  if (o_.Loops) o.ConnLoop = [loops = o_.Loops, actor = ex_] { return loops->NextOtherThan(actor); };
  in_ = std::make_unique<inbound::Server>(std::move(o));
  // A group of its own and no restart: a proxy that crashed is reported
  // and stays down rather than rebinding in a loop.
  inGroup_ = std::make_unique<safe::Group>("inbound", e_->clock_);
  auto* in = in_.get();
  auto run = [in, ctx = ctx_] { return in->Run(ctx); };
  inGroup_->Go("inbound", ex_, std::move(run));
}

void nodeParts::applyInbound(const config::Settings& old, const config::Settings& next) {
  if (!in_) return;
  if (old.WaitEstablished != next.WaitEstablished) in_->SetWaitEstablished(next.WaitEstablished);
  if (old.InboundListen != next.InboundListen) in_->Rebind(next.InboundListen);
}

asio::awaitable<void> nodeParts::stopInbound() {
  if (inGroup_) co_await inGroup_->Wait();
}

void nodeParts::SetAuth(const std::string& user, const std::optional<secret::Text>& password) {
  // Without its password the login matches nobody: peers that are not
  // loopback stay refused.
  if (in_) in_->SetAuth(user, password ? *password : secret::Text());
}

bool nodeParts::Live(liveStatus& out) const {
  if (!conns_) return false;
  out.nodes = conns_->current();
  if (in_) {
    auto l = in_->Listening();
    out.inboundWant = std::move(l.Want);
    out.inboundBound = l.Bound;
    out.bindErr = l.Err;
  }
  out.online = !o_.Online || o_.Online();
  out.current = sel_->currentID();
  return true;
}

}  // namespace vrx::engine
