// An upstream reached by datagrams that the owner carries: queries go out
// through a send function, to every listed server at once, and the owner
// hands back each datagram that arrives from a DNS server. The first
// NOERROR or NXDOMAIN answer wins; an error answer is returned only once
// every server has answered with one. A query unanswered after
// resendAfter goes out again, at twice the interval each time, until its
// deadline: nothing below resends a lost datagram.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "engine/internal/dns/resolver.h"

namespace vrx::dns {

inline constexpr std::chrono::seconds defaultTimeout{5};
inline constexpr size_t pendingMax = 512;
inline constexpr int idAttempts = 16;
inline constexpr std::chrono::seconds resendAfter{1};

class PacketUpstream final : public Upstream {
 public:
  using Endpoint = asio::ip::udp::endpoint;
  // True when the packet was handed over for that server.
  using SendFn = std::function<bool(const Endpoint& server, std::span<const uint8_t> packet)>;

  PacketUpstream(std::vector<Endpoint> servers, SendFn send, rt::Clock& clock = rt::RealClock());

  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) override;
  // For every datagram that arrives from a DNS server.
  void Deliver(const Endpoint& from, std::span<const uint8_t> packet);
  size_t pending() const;

 private:
  struct packetWait {
    Bytes query;
    std::optional<Bytes> answer;
    std::vector<Endpoint> failed;  // the servers that answered with an error
    Bytes fallback;
    bool done = false;
    std::function<void()> wake;  // wakes the exchange's wait
  };
  Result<uint16_t> registerWait(const std::shared_ptr<packetWait>& w);
  void unregister(uint16_t id);

  std::vector<Endpoint> servers_;
  SendFn send_;
  rt::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint16_t, std::shared_ptr<packetWait>> pending_;
};

}  // namespace vrx::dns
