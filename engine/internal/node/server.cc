#include "engine/internal/node/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;

inline const Error ErrNoSessions = errs::New("node: device sessions are not available in this build");

Server::Server(Config cfg, parsed p, logx::Logger& log, asio::any_io_executor ex)
    : cfg_(std::move(cfg)), parsed_(std::move(p)), log_(log), ex_(std::move(ex)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::NewServer(const Config& cfg, const std::string& configPath, logx::Logger& log,
                                                  asio::any_io_executor ex, asio::thread_pool* pool) {
  auto p = parse(cfg);
  if (!p) return p.error();
  if (auto tls = carrier::ServerTLS(cfg.Cert, cfg.CertKey); !tls) return tls.error();
  std::unique_ptr<Server> s(new Server(cfg, *p, log, ex));
  s->notify_ = std::make_unique<notifier>(log);
  s->allowPrivate_.store(cfg.AllowPrivate);
  auto reg = registry::newRegistry(*s, configPath, cfg, *p, pool);
  if (!reg) return reg.error();
  s->registry_ = std::move(*reg);
  if (s->parsed_.announce.empty())
    s->log_.Warn("the ports list is longer than a handshake can carry; devices learn no ports from the node", "bytes",
                 link::FormatTransports(s->parsed_.all).size(), "limit", maxAnnounce);
  return s;
}

Result<std::unique_ptr<Server>> Server::open(const std::string& configPath, logx::Logger& log,
                                             std::chrono::milliseconds lockWait, asio::any_io_executor ex,
                                             asio::thread_pool* pool) {
  auto lock = LockConfigDir(dirOf(configPath), lockWait);
  if (!lock) return lock.error();
  auto cfg = LoadConfig(configPath);
  if (!cfg) return cfg.error();
  auto s = NewServer(*cfg, configPath, log, ex, pool);
  if (!s) return s.error();
  (*s)->lock_ = std::move(*lock);
  return s;
}

Result<std::shared_ptr<liveSession>> Server::NewSession(nodeSession&, const handshake::Hello&) {
  return ErrNoSessions;
}

asio::awaitable<Result<void>> Server::Run(Context ctx) {
  if (ran_.exchange(true)) co_return errs::New("node: a server runs once");
  registry_->start(ex_);

  if (ctl_) ctl_->start(ctx, *registry_, group_, ex_);
  notify_->send("READY=1");

  co_await ctx.Done(asio::as_tuple(asio::use_awaitable));

  notify_->send("STOPPING=1");
  if (ctl_) ctl_->close();
  co_await stop();
  co_await group_.Wait();
  co_await closeRegistry();
  lock_.Release();
  co_return Result<void>{};
}

asio::awaitable<void> Server::stop() {
  auto sessions = co_await registry_->stopAll();
  if (!sessions.empty()) {
    asio::steady_timer t(ex_, drainTime);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  for (const auto& s : sessions) {
    if (s->sess) s->sess->Shutdown(CodeShutdown, "node stopping");
  }
  for (const auto& s : sessions) {
    if (s->sess) co_await s->sess->Wait();
  }
}

asio::awaitable<void> Server::closeRegistry() {
  auto own = std::make_shared<safe::Group>("node registry close");
  auto done = std::make_shared<rt::Latch>();
  registry* reg = registry_.get();
  own->Go("node registry close", ex_, [reg, done]() -> asio::awaitable<void> {
    co_await reg->close();
    done->Close();
  });
  asio::steady_timer t(ex_, registryCloseLimit);
  co_await (done->Wait() || t.async_wait(asio::use_awaitable));
  if (!done->IsClosed()) {
    log_.Error("the device list was not saved in time; stopping without it", "limit",
               std::chrono::duration_cast<std::chrono::nanoseconds>(registryCloseLimit));
    // The close goes on while the process ends: the registry and the group
    // it runs in must outlive it.
    (void)registry_.release();
    (void)new std::shared_ptr<safe::Group>(own);
    co_return;
  }
  co_await own->Wait();
}

}  // namespace vrx::node
