// The device registry: the one owner of the node's devices, their live
// sessions, the enrolment lock and the access secrets in force. One task
// ("node registry") makes every change; others hand it functions through a
// bounded mailbox and wait. File work goes to the persister.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/handshake/respond.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/node/persister.h"
#include "engine/internal/node/revoke.h"
#include "engine/internal/node/sessions.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/secret/secret.h"

namespace vrx::node {

inline constexpr size_t mailboxSize = 1024;
inline constexpr std::chrono::seconds lookupTimeout{10};
inline constexpr std::chrono::seconds stopTimeout{5};

// What the registry needs of the server that owns it.
class registryHost {
 public:
  virtual ~registryHost() = default;
  virtual logx::Logger& Log() = 0;
  // The group and loop of the tasks that wait for sessions.
  virtual safe::Group& Tasks() = 0;
  virtual asio::any_io_executor Executor() = 0;
  virtual bool AllowPrivate() = 0;
  virtual void SetAllowPrivate(bool allow) = 0;
  // The ports the running server was started with.
  virtual std::string ServingPorts() = 0;
  // Builds a device's session on the registry task.
  virtual Result<std::shared_ptr<liveSession>> NewSession(const std::shared_ptr<nodeSession>& s, const handshake::Hello& hello) = 0;
};

struct secretSet {
  std::vector<std::array<uint8_t, 32>> keys;  // current first
  std::vector<Time> since;
};

class registry {
 public:
  using sessionPtr = std::shared_ptr<nodeSession>;

  // Loads devices.json beside configPath; takes the secrets and the lock
  // from the parsed configuration. Starts nothing.
  static Result<std::unique_ptr<registry>> newRegistry(registryHost& host, std::string configPath, const Config& cfg,
                                                       const parsed& p, asio::thread_pool* pool = nullptr,
                                                       rt::Clock& clock = rt::RealClock());
  ~registry();

  void start(asio::any_io_executor ex);
  // Once: stops the registry task, then lets the persister write and stop.
  asio::awaitable<void> close();
  asio::awaitable<Result<void>> Probe(Context ctx);

  // The handshake's admission contract.
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context ctx, DeviceKey key);
  asio::awaitable<Result<ReplayFilterPtr>> Enroll(Context ctx, DeviceKey key, std::string name);
  asio::awaitable<Result<Attachment>> Attach(Context ctx, DeviceKey key, handshake::Hello hello);
  // The contract as the handshake responder holds it; the registry must
  // outlive it.
  std::shared_ptr<handshake::Admission> admission();
  // The accepted secrets, current first, without entering the registry task.
  std::vector<secret::Key> secretKeys() const;

  // For the server.
  asio::awaitable<Result<sessionPtr>> session(Context ctx, handshake::SessionID id, DeviceKey key);
  void closed(sessionPtr s);
  asio::awaitable<std::vector<sessionPtr>> stopAll();

  // For the control socket.
  asio::awaitable<Result<DeviceList>> Devices(Context ctx);
  asio::awaitable<Result<void>> SetLocked(Context ctx, bool locked);
  asio::awaitable<Result<node::Settings>> Settings(Context ctx);
  asio::awaitable<Result<node::Settings>> UpdateSettings(Context ctx, settingsUpdate u);
  asio::awaitable<Result<Outcome>> Revoke(Context ctx, std::string query);
  asio::awaitable<Result<Outcome>> RotateSecret(Context ctx);

  uint64_t rotations() const { return rotations_.load(); }
  persister& persist() { return *persist_; }

 private:
  registry(registryHost& host, std::string configPath);

  using fn = std::function<void()>;
  asio::awaitable<Result<void>> call(Context ctx, fn f);
  asio::awaitable<Result<void>> callBlocking(Context ctx, fn f);
  asio::awaitable<Result<void>> await(Context ctx, std::shared_ptr<rt::Latch> done);
  asio::awaitable<Result<void>> durable(Context ctx, writeWait w);
  void post(fn f);
  Result<void> submitJob(fileJob job);
  // Runs work on the persistence task and waits for its result.
  template <class T>
  asio::awaitable<Result<T>> job(Context ctx, std::function<Result<T>()> work);

  asio::awaitable<void> run(Context ctx);
  void drainInbox();

  std::vector<deviceRecord> records() const { return recordsOf(devices_); }
  Result<void> admitNew(const DeviceKey& key, const handshake::Hello& hello) const;
  void seen(device& d, std::string_view name);
  asio::awaitable<Result<Outcome>> rotate(Context ctx, rotationTest followed);
  void adopt(secretSet set);
  void cut(const DeviceKey& key);
  node::Settings reportSettings(const Config& c);
  void publish(const secretSet& s);

  registryHost& host_;
  const std::string configPath_;
  std::unique_ptr<persister> persist_;
  rt::Chan<fn> mailbox_{mailboxSize};

  struct inbox {
    std::mutex mu;
    std::vector<sessionPtr> closed;
    std::vector<fn> tasks;
  } inbox_;
  rt::Signal wake_;

  std::shared_ptr<const secretSet> published_;  // atomic loads and stores
  std::atomic<uint64_t> rotations_{0};
  safe::Group actors_{"node registry"}, writers_{"node persistence"};
  rt::Latch quit_;
  std::atomic<bool> closed_{false};
  rt::CancelFunc stopActor_, stopWriter_;

  // The registry task's own state.
  deviceMap devices_;
  std::map<DeviceKey, sessionPtr> current_;
  std::map<handshake::SessionID, sessionPtr> sessions_;
  bool locked_ = false;
  secretSet secrets_;
  bool stopping_ = false;
};

}  // namespace vrx::node
