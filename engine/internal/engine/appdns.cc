/*
 * Answers from the rules or the remembered processes where it can, and starts a process lookup
 * only when neither settles the query. The second value of Decided says whether the first is
 * final; Resolve waits for the lookup when it is not. mu_ guards the remembered processes.
 */
#include "engine/internal/engine/appdns.h"

#include "engine/internal/procinfo/procinfo.h"

namespace vrx::engine {

processStartFunc capturedProcess(procinfo::Resolver* r) {
  return [r](flow::Network n, const flow::AddrPort& app, const flow::AddrPort& dialled) -> inbound::LookupPtr {
    if (n == flow::TCP) return procinfo::Resolver::StartLocalTCP(r, app, dialled);
    return procinfo::Resolver::StartLocalUDP(r, app);
  };
}

appDNS::appDNS(policy::Holder* rules, std::function<inbound::LookupPtr(const flow::Meta&)> start, rt::Clock& clock)
    : rules_(rules), start_(std::move(start)), clock_(clock) {}

std::pair<bool, bool> appDNS::Decided(const flow::Meta& m) {
  auto lease = rules_->Load();
  // Without rules, or when no application rule could decide this flow, the answer is a final no
  // and no process is needed.
  if (!lease || !lease->MayDecideByApp(m)) return {false, true};
  auto p = process(m);
  if (!p) return {false, false};
  flow::Meta withProcess = m;
  withProcess.Process = std::move(*p);
  return {lease->DecideByApp(withProcess).second, true};
}

asio::awaitable<bool> appDNS::Resolve(Context ctx, flow::Meta m) {
  if (auto [byApp, known] = Decided(m); known) co_return byApp;
  flow::Process p;
  if (auto lookup = start_ ? start_(m) : nullptr) {
    auto [wctx, cancel] = rt::WithTimeout(ctx, appDNSWait, clock_);
    p = co_await lookup->Wait(wctx);
    cancel();
  }
  // The empty process left when no lookup could be started is stored too, so the socket's next
  // queries are decided without another try.
  remember(m, p);
  m.Process = std::move(p);
  auto lease = rules_->Load();
  co_return lease->DecideByApp(m).second;
}

std::optional<flow::Process> appDNS::process(const flow::Meta& m) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(key{m.Network, m.Source});
  if (it == procs_.end()) return std::nullopt;
  if (clock_.Now() - it->second.at >= appDNSKeep) {
    procs_.erase(it);
    return std::nullopt;
  }
  return it->second.p;
}

void appDNS::remember(const flow::Meta& m, const flow::Process& p) {
  std::lock_guard lock(mu_);
  // A full map is dropped whole; otherwise an expired entry leaves only when process finds it.
  if (procs_.size() >= appDNSMax) procs_.clear();
  procs_[key{m.Network, m.Source}] = entry{p, clock_.Now()};
}

}  // namespace vrx::engine
