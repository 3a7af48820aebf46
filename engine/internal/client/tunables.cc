/*
 * Fills in default carrier settings and records removed addresses in a fixed array. Addresses must
 * be in plain form before they are compared.
 */
#include "engine/internal/client/tunables.h"

#include <algorithm>

#include "engine/internal/outbound/udp.h"

namespace vrx::client {

Tunables effective(Tunables t) {
  if (t.Carriers <= 0) t.Carriers = defaultCarriers;
  if (t.UDPCarriers <= 0) t.UDPCarriers = defaultCarriers;
  if (t.MaxAge <= rt::Duration(0)) t.MaxAge = defaultMaxAge;
  return t;
}

bool autoMode(std::string_view mode) { return mode != "tcp" && mode != "udp"; }

boost::asio::ip::address plainAddress(const boost::asio::ip::address& a) {
  return outbound::plainEndpoint(boost::asio::ip::udp::endpoint(a, 0)).address();
}

bool osEvents::addRemoved(const boost::asio::ip::address& a) {
  // Only the filled part is searched: the unused slots hold default addresses, which would pass
  // for reports of the unspecified address.
  auto listed = std::span(removed).first(nremoved);
  if (std::find(listed.begin(), listed.end(), a) != listed.end()) return false;
  if (nremoved >= removedKept) {
    ++unlisted;
    return true;
  }
  removed[nremoved++] = a;
  return true;
}

}  // namespace vrx::client
