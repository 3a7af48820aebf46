// The actor: the one task that owns the configuration in use and carries out
// every change as a transaction, between one-second ticks, pokes and
// watchdog probes.
#pragma once

#include <optional>

#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/status.h"
#include "engine/internal/policy/set.h"

namespace vrx::engine {

struct request {
  rt::Context ctx;
  ChangeFunc fn;
  bool connect = false;
  rt::Chan<Error> done{1};
};

class actor {
 public:
  actor(Engine& e, rt::Context ctx, config::Engine cfg, policy::Set rules, std::shared_ptr<handshake::Clock> clock);

  // What the constructor cannot do on the loop: the proxy's credentials
  // need the machine's data protection.
  asio::awaitable<void> init();
  asio::awaitable<bool> tryKey(rt::TimePoint now);
  // The loop; returns when the context ends and the components are closed.
  asio::awaitable<void> serve();

 private:
  struct signature {
    bool connected = false, keyOK = false;
    std::string source, problem, keyProblem, authProblem;
    statusSignature status;
    bool operator==(const signature&) const = default;
  };

  asio::awaitable<void> handle(std::shared_ptr<request> req);
  asio::awaitable<Result<void>> change(const ChangeFunc& fn);
  asio::awaitable<void> apply(config::Engine old, config::Engine next);
  void explicitConnect();
  asio::awaitable<void> tick(rt::TimePoint now);
  void observe();
  asio::awaitable<void> adoptSecrets(rt::TimePoint now);
  asio::awaitable<void> writeLKG(rt::TimePoint now);
  asio::awaitable<void> applyAuth(config::Settings s, rt::TimePoint now);
  void applyLogLevel(const std::string& name);

  Engine& e_;
  rt::Context ctx_;
  config::Engine cfg_;
  // cfg_ as engine.json holds it, once a change needed it; reset with every
  // new cfg_. A change then encodes only its own side to compare.
  std::optional<Result<std::string>> cfgText_;
  std::shared_ptr<const policy::Set> rules_;
  std::shared_ptr<handshake::Clock> clock_;
  std::optional<handshake::KeyPair> device_;
  rt::TimePoint keyNext_{};
  std::string keyMoved_;
  rt::TimePoint secretsNext_{};
  std::optional<rt::TimePoint> authNext_;
  std::optional<rt::TimePoint> lkgDue_;
  std::optional<signature> last_;
  rt::TimePoint trimNext_{};
};

}  // namespace vrx::engine
