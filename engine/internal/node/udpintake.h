// The node's UDP handshake intake: every datagram that belongs to no carrier
// comes here from the port set. Junk costs one envelope opening; a message 1
// goes through the admission's UDP table, which drops it, asks for a cookie,
// resends the answer already given, or starts a handshake in a task of its
// own. That task answers with the responder's message 2, waits for the
// client's first packet on the new carrier and hands the carrier on.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/carrier/portset.h"
#include "engine/internal/handshake/respond.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/node/admission.h"
#include "engine/internal/node/udptable.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"

namespace vrx::node {

// What the intake uses of the port set.
class udpPortSet {
 public:
  virtual ~udpPortSet() = default;
  virtual Result<std::shared_ptr<carrier::NodeUDPConn>> NewCarrier(const carrier::NodeCarrierParams& p) = 0;
  virtual void ReleaseID(uint32_t id, rt::WallTime now) = 0;
  virtual Result<void> Reply(const carrier::Packet& p, std::span<const uint8_t> datagram) = 0;
  virtual std::pair<uint32_t, bool> ReserveID(rt::WallTime now) = 0;
};

// The port set of the carrier package as the intake's.
std::shared_ptr<udpPortSet> portSetOf(std::shared_ptr<carrier::PortSet> ps);

// Hands a confirmed carrier to its device's session; true when attached.
// Not attached, the intake closes the carrier.
using udpAttachFunc = std::function<asio::awaitable<bool>(std::shared_ptr<carrier::NodeUDPConn>,
                                                          handshake::Accepted)>;

struct udpHostConfig {
  std::shared_ptr<const carrier::UDPKeys> Keys;
  std::shared_ptr<udpPortSet> Ports;
  // Outlives the host.
  const handshake::Responder* Resp = nullptr;
  admission* Adm = nullptr;
  // The server's time, as the admission counts it.
  std::function<rt::Duration()> Now;
  // Wall time and the timers of the handshake tasks; the real clock when
  // absent.
  rt::Clock* Clock = nullptr;
  udpAttachFunc Attach;
  std::shared_ptr<logx::Logger> Log;
  // Where handshake tasks run.
  asio::any_io_executor Executor;
  // A source of cookie secrets for the table; the system's when absent.
  keySource CookieKeys;
};

class udpHost : public std::enable_shared_from_this<udpHost> {
 public:
  ~udpHost();
  // The port set's callback; releases the packet on every path.
  void unrouted(carrier::Packet& p);
  // Cancels every handshake task, confirmation wait and attach, and waits
  // for the tasks.
  asio::awaitable<void> Stop();

 private:
  friend Result<std::shared_ptr<udpHost>> newUDPHost(udpHostConfig cfg);
  udpHost() = default;

  struct udpJob {
    udpEntryPtr entry;
    std::vector<uint8_t> msg1;
    UDPAddr from;
    std::optional<asio::ip::address> local;
    uint16_t localPort = 0;
    carrier::EchoBytes echo{};
    size_t size = 0;
  };

  asio::awaitable<void> handshakeTask(udpJob job);
  bool answer(const std::vector<uint8_t>& msg2, std::function<void()> cancel, const udpJob& job);
  Error respond(const carrier::Packet& p, const std::vector<uint8_t>& msg2, size_t limit,
                const carrier::EchoBytes& echo);
  void unsent(const Error& err);
  template <class F>
  auto locked(F&& f);

  udpHostConfig cfg_;
  rt::Clock* clock_ = nullptr;
  udpTable* table_ = nullptr;  // the admission owns it
  rt::Context ctx_;
  rt::CancelFunc stop_;
  safe::Group tasks_{"udp intake"};
};

// Installs the intake's table in cfg.Adm.
Result<std::shared_ptr<udpHost>> newUDPHost(udpHostConfig cfg);

}  // namespace vrx::node
