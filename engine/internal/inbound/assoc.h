// SOCKS5 UDP associations: a relay socket per association on the address at
// which the client reached the proxy, the datagrams the client sends through
// it to the engine, and the answers back, each behind a header naming its
// source. An association lives as long as the client's TCP connection that
// asked for it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/internal/inbound/server.h"
#include "engine/internal/inbound/socks.h"

namespace vrx::inbound {

inline constexpr size_t MaxAssociations = 1024;
inline constexpr size_t maxUDPDatagram = 16384;

class association;

// The live associations of one server.
class relayTable {
 public:
  bool Reserve();
  void Release();
  bool Register(const std::shared_ptr<association>& a);
  void Unregister(const std::shared_ptr<association>& a);
  // Closes the table; the associations that were live, for the server to
  // stop.
  std::vector<std::shared_ptr<association>> Shut();
  bool IsRelay(const asio::ip::udp::endpoint& ep) const;
  // Test-only: the limit in force.
  size_t limit = MaxAssociations;

 private:
  mutable std::shared_mutex mu_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<association>> byAddr_;
  std::map<uint16_t, int> ports_;
  size_t slots_ = 0;
  bool closed_ = false;
};

class association final : public Replier, public std::enable_shared_from_this<association> {
 public:
  association(Server& s, netconn::ConnPtr tcp, asio::ip::udp::socket relay, asio::ip::udp::endpoint bound,
              asio::ip::address peer, uint16_t fixed, Context ctx, rt::CancelFunc cancel);
  ~association() override;

  bool Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) override;

  // Ends the reading loop: cancels the association's context and closes the
  // relay socket on whichever loop it reads on. Any thread.
  void Stop();
  const asio::ip::udp::endpoint& Bound() const noexcept { return bound_; }

  // Reads datagrams until the socket closes or the upstream cannot be
  // opened. The reading starts on the caller's loop and follows the loop
  // the upstream names (Datagrams::Loop); Run itself stays on the caller's.
  asio::awaitable<void> Run(LookupPtr lookup);
  // Discards what the control connection sends; stops the association when
  // it ends; then closes done.
  asio::awaitable<void> Control(std::shared_ptr<rt::Latch> done);
  DatagramsPtr Upstream() const { return dg_; }

 private:
  bool accepts(const asio::ip::udp::endpoint& from) const;
  // Reads on the socket's loop until the socket closes (empty) or the
  // socket moved to the loop it returns.
  asio::awaitable<asio::any_io_executor> read(LookupPtr lookup);
  struct readerHop;
  asio::awaitable<void> readOn(std::shared_ptr<readerHop> hop, LookupPtr lookup);
  // Hands the socket to ex's loop; false when it is closed.
  bool moveSocket(const asio::any_io_executor& ex);
  static void closeSocket(std::shared_ptr<association> self);

  Server& s_;
  netconn::ConnPtr tcp_;
  // Guards the socket's closing and its moves between loops against
  // Reply's sends and Stop.
  std::mutex sockMu_;
  asio::ip::udp::socket relay_;
  bool sockClosed_ = false;
  asio::ip::udp::endpoint bound_;
  asio::ip::address peer_;
  uint16_t fixed_;
  asio::ip::udp::endpoint app_;  // written once, before appKnown_
  std::atomic<bool> appKnown_{false};
  Context ctx_;
  rt::CancelFunc cancel_;
  DatagramsPtr dg_;
  NameTable names_;
  std::atomic<bool> writing_{false};
};

}  // namespace vrx::inbound
