// Which destinations devices may reach, how a failed dial is told to the
// device, and the small record of recent dial outcomes from which the node
// tells devices whether its own Internet access works.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/wire/ip.h"

namespace vrx::node {

inline const Error errForbidden = errs::New("node: destination forbidden");

inline constexpr std::chrono::seconds dialTimeout{10};
inline constexpr std::chrono::seconds egressWindow{30};
inline constexpr size_t egressFailures = 3;
// A DNS name is at most 253 bytes in its text form.
inline constexpr size_t maxDialName = 253;

// Stream reset codes the node sends for a failed dial.
enum dialResult : uint64_t {
  codeLimit = 4,
  codeCancelled = 5,
  codeDialRefused = 6,
  codeDialTimeout = 7,
  codeDialUnreachable = 8,
  codeDNSFailed = 9,
  codeForbidden = 10,
  codeConnectionReset = 11,
};

// An IPv4-mapped address as IPv4, an IPv6 zone dropped.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);
// A destination's address as the sockets take it, unmapped.
boost::asio::ip::address fromWire(const wire::IP& ip);

// The IPv4 address an IPv6 address carries for a translator or tunnel to
// reach: NAT64 (64:ff9b::/96, and 64:ff9b:1::/48 used as a /96), 6to4
// (2002::/16) and IPv4-compatible (::a.b.c.d).
std::optional<boost::asio::ip::address_v4> embeddedV4(const boost::asio::ip::address_v6& a);
// Private, loopback, link-local, multicast, unspecified and 0.0.0.0/8
// addresses; an IPv4-mapped address counts as IPv4, and an address that
// carries an IPv4 address (embeddedV4) counts as that address too.
bool forbidden(const boost::asio::ip::address& a);
// Allowed when private destinations are allowed or the address is not
// forbidden; the port plays no part.
Result<void> checkDestination(const boost::asio::ip::address& a, bool allowPrivate);

// Whether a destination name may be looked up at all: 1 to 253 bytes of
// letters, digits, '-', '_' and '.', no empty label. Anything else (a NUL,
// a space, a byte no host name has, a name cut short) fails as a failed
// lookup would, instead of resolving some other host.
bool validDialName(std::string_view name);

// How a failed dial is told to the device.
struct dialFailure {
  Error err;
  bool contextEnded = false;  // the 10 s passed or the node is stopping
  bool lookupFailed = false;  // the name did not resolve
  bool timedOut = false;      // the network reported a time-out
};
uint64_t dialCode(const dialFailure& f);
// The node ran out of descriptors or buffers, also when a lookup says so.
bool ownResourcesExhausted(const dialFailure& f);

// Dial outcomes of the last 30 s: egress counts as broken only while three
// different hosts failed by time-out, unreachability or a failed lookup and
// nothing succeeded.
class egress {
 public:
  using duration = std::chrono::nanoseconds;  // the server clock
  // host: an address (IPv4-mapped as IPv4) or a name, compared without case.
  void record(std::string_view host, uint64_t code, duration now);
  bool works(duration now);

 private:
  struct failure {
    std::string host;
    duration at{};
  };
  std::mutex mu_;
  std::array<failure, egressFailures> failed_;
  size_t n_ = 0;
  bool succeeded_ = false;
  duration okAt_{};
};

// The host text of a destination for the egress record.
std::string egressHost(const std::optional<boost::asio::ip::address>& ip, std::string_view domain);

}  // namespace vrx::node
