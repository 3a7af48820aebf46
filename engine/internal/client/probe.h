// Testing one node link once, without a node connection and without making
// a session: a join of a session that does not exist, which a node refuses
// as unknown only after it read the device's handshake with one of its
// secrets and admitted the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/carrier/stream.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/handshake/clock.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/rt/context.h"

namespace vrx::client {

using namespace std::chrono_literals;

inline constexpr rt::Duration ProbeTimeout = 12s;
inline constexpr rt::Duration probeAttemptTimeout = 10s;
inline constexpr rt::Duration probeResolveTimeout = 2s;
inline constexpr size_t probeStreamPorts = 5;
inline constexpr size_t probeUDPPorts = 3;
inline constexpr size_t probeMessageMax = 256;

using ProbeCode = std::string;

struct ProbePort {
  uint8_t Kind = 0;  // 1 TCP, 2 TLS, 3 UDP
  uint16_t Port = 0;
  boost::asio::ip::address Addr;
  ProbeCode Code;
  std::string Message;
  rt::Duration RTT{0};
  bool OK() const { return Code == "ok"; }
};

struct ProbeResult {
  std::string Host;
  std::vector<ProbePort> Ports;
};

using LookupFunc =
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(Context, std::string, std::string)>;

struct ProbeOptions {
  link::Link Link;
  handshake::KeyPair Device;
  std::string DeviceName;
  std::shared_ptr<handshake::Clock> Clock;
  std::shared_ptr<carrier::Dialer> Dialer;
  // Absent: the direct UDP socket of the physical network.
  carrier::DialFunc DialUDP;
  // Absent: the network's own resolver.
  LookupFunc Lookup;
};

// Never fails as a whole: every failure is a code on a port.
boost::asio::awaitable<ProbeResult> Probe(Context ctx, ProbeOptions o);

// The parts of a probe, open to tests.
std::vector<ProbePort> probePorts(const link::Link& l);
std::vector<uint16_t> pickUDPPorts(std::vector<uint16_t> ports);
ProbeCode dialCode(const Error& err);
ProbeCode answerCode(const Error& err);
std::string probeMessage(std::string_view text);

}  // namespace vrx::client
