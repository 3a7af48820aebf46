// Classes of names that never leave the machine or never exist, and the
// addresses that reverse-lookup names stand for. Names are given as
// ParseQuery produces them: lower case, no trailing dot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace vrx::dns {

// The name Windows' network connectivity probe resolves: it must reach the
// network's own servers, as a local name does.
inline constexpr std::string_view connectivityCheckName = "dns.msftncsi.com";

// Single-label names, names under the local suffixes and the connectivity
// probe's name.
bool localName(std::string_view name);
// "invalid", "onion" and every name under them.
bool nonexistentName(std::string_view name);
// "localhost" and every name under it.
bool localhostName(std::string_view name);
// ::1 for AAAA, 127.0.0.1 for every other type.
boost::asio::ip::address loopbackAddr(uint16_t typ);
// The address a name under in-addr.arpa or ip6.arpa stands for.
std::optional<boost::asio::ip::address> reverseAddr(std::string_view name);
// Private, loopback or link-local unicast.
bool privateAddr(const boost::asio::ip::address& a);

}  // namespace vrx::dns
