// The adapter's IP setup over rtnetlink: MTU, addresses, link state and
// routes, and the IPv6 settings of /proc/sys that must be in place before the
// link comes up.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/internal/tun/netlink.h"
#include "engine/internal/tun/tun.h"

namespace vrx::tun {

namespace {

constexpr uint32_t infiniteLifetime = 0xffffffff;

// One rtnetlink socket for a run of requests, each acknowledged before the
// next is sent.
class rtnl {
 public:
  // A failed open or bind leaves nl_ null and the errno in openErr_, which send returns later, so
  // callers need no check of their own after construction.
  rtnl() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) != 0) {
      openErr_ = errno;
      mnl_socket_close(nl_);
      nl_ = nullptr;
    } else if (!nl_) {
      openErr_ = errno;
    }
  }
  ~rtnl() {
    if (nl_) mnl_socket_close(nl_);
  }
  rtnl(const rtnl&) = delete;
  rtnl& operator=(const rtnl&) = delete;

  // A new request in the buffer.
  nlmsghdr* start(uint16_t type, uint16_t flags) {
    // The returned header points into buf_, so a request must be sent before the next start, which
    // wipes it.
    buf_.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr* h = mnl_nlmsg_put_header(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    h->nlmsg_seq = ++seq_;
    return h;
  }

  // Sends the request and gives the kernel's answer: 0 or an errno.
  int send(nlmsghdr* h) {
    if (!nl_) return openErr_;
    if (mnl_socket_sendto(nl_, h, h->nlmsg_len) < 0) return errno;
    std::vector<uint8_t> in(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // -1 stands for no answer yet; it can't clash with a real one, as the decoder yields only 0
      // to 4095.
      int answer = -1;
      auto r = ParseNetlink(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)), [&](const NetlinkMessage& m) {
        // For an error message the decoder puts the answered request's number in Seq, so an
        // acknowledgement left over from an earlier request is passed over and the loop receives
        // again.
        if (m.Type != NLMSG_ERROR || m.Seq != h->nlmsg_seq) return true;
        answer = m.Errno;
        return false;
      });
      if (!r) return EBADMSG;
      if (answer >= 0) return answer;
    }
  }

 private:
  mnl_socket* nl_;
  int openErr_ = 0;
  uint32_t seq_ = 0;
  std::vector<uint8_t> buf_;
};

void putAddr(nlmsghdr* h, uint16_t type, const Addr& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    mnl_attr_put(h, type, b.size(), b.data());
  } else {
    auto b = a.to_v6().to_bytes();
    mnl_attr_put(h, type, b.size(), b.data());
  }
}

// Makes one change per call: with up it only raises the link and ignores mtu, otherwise it only
// sets the MTU.
Error setLink(rtnl& nl, uint32_t index, int mtu, bool up) {
  nlmsghdr* h = nl.start(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  if (up) {
    ifi->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter, so the link's other flags keep their state.
    ifi->ifi_change = IFF_UP;
  } else {
    mnl_attr_put_u32(h, IFLA_MTU, static_cast<uint32_t>(mtu));
  }
  if (int e = nl.send(h)) return failure(up ? "RTM_NEWLINK up" : "RTM_NEWLINK mtu", e);
  return {};
}

Error addAddress(rtnl& nl, uint32_t index, const Prefix& p) {
  nlmsghdr* h = nl.start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = p.Address.is_v4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits);
  ifa->ifa_flags = IFA_F_NODAD;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  putAddr(h, IFA_LOCAL, p.Address);
  putAddr(h, IFA_ADDRESS, p.Address);
  ifa_cacheinfo ci{};
  ci.ifa_prefered = infiniteLifetime;
  ci.ifa_valid = infiniteLifetime;
  mnl_attr_put(h, IFA_CACHEINFO, sizeof ci, &ci);
  // The 32-bit attribute overrides the 8-bit ifa_flags where the kernel knows it, so both carry
  // the same flag.
  mnl_attr_put_u32(h, IFA_FLAGS, IFA_F_NODAD);
  int e = nl.send(h);
  // NLM_F_EXCL makes a repeated add fail with EEXIST; the address is then already there, which
  // counts as success.
  if (e == 0 || e == EEXIST) return {};
  // The kernel refuses IPv6 addresses with EACCES where IPv6 is disabled on
  // the interface: no refusal of privilege, which would be EPERM.
  if (e == EACCES && p.Address.is_v6()) return errs::Errorf("tun: RTM_NEWADDR %s: %w", p.String(), errIPv6Disabled);
  return failure("RTM_NEWADDR " + p.String(), e);
}

// No router advertisements, no address autoconfiguration and no duplicate
// address detection: the adapter's IPv6 address is ours alone.
Error setIPv6Sysctls(const std::string& name) {
  for (const char* key : {"accept_ra", "autoconf", "accept_dad"}) {
    std::string path = "/proc/sys/net/ipv6/conf/" + name + "/" + key;
    FILE* f = std::fopen(path.c_str(), "we");
    if (!f) return failure("writing " + path, errno);
    bool ok = std::fputs("0\n", f) >= 0;
    // Writes are buffered, so the kernel may refuse the value only at fclose. It stands first in
    // the expression so that the file is closed even after a failed fputs.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return failure("writing " + path, errno);
  }
  return {};
}

}  // namespace

// IPv4 is required and IPv6 optional: a failure on the IPv4 path ends the setup, while an IPv6
// failure other than denied access clears v6_ and goes on with IPv4 alone. v6_ then decides which
// DNS servers and routes are taken.
Error Adapter::configure(const Options& o, DNSConfigurator& dns) {
  const bool want6 = !o.Addr6.IsZero();
  Error err6 = setIPv6Sysctls(name_);
  // Without an IPv6 address to set, a failed sysctl doesn't matter.
  if (err6 && !want6) err6 = {};
  rtnl nl;
  if (auto e = setLink(nl, index_, o.MTU, false)) return e;
  if (auto e = addAddress(nl, index_, o.Addr4)) return e;
  if (want6) {
    v6_ = true;
    if (!err6) err6 = addAddress(nl, index_, o.Addr6);
    if (err6) {
      if (errs::Is(err6, ErrAccessDenied)) return err6;
      v6_ = false;
      log_.Warn("IPv6 is unavailable on the adapter", "err", err6);
    }
  }
  if (auto e = setLink(nl, index_, o.MTU, true)) return e;
  // The system takes one list per interface: IPv6 servers join it only when
  // the adapter has IPv6.
  std::vector<Addr> servers;
  for (const Addr& a : o.DNS) {
    if (a.is_v4() || v6_) servers.push_back(a);
  }
  if (!servers.empty()) {
    if (auto e = dns.SetDNS(index_, name_, servers)) return e;
  }
  return {};
}

Result<void> Adapter::addRoute(const Prefix& p) {
  rtnl nl;
  Prefix m = p.Masked();
  nlmsghdr* h = nl.start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = m.Address.is_v4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = static_cast<uint8_t>(m.Bits);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  // No gateway is given: link scope marks IPv4 destinations as reached directly through the
  // adapter.
  rt->rtm_scope = m.Address.is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt->rtm_type = RTN_UNICAST;
  putAddr(h, RTA_DST, m.Address);
  mnl_attr_put_u32(h, RTA_OIF, index_);
  mnl_attr_put_u32(h, RTA_PRIORITY, 0);
  int e = nl.send(h);
  if (e == 0 || e == EEXIST) return {};
  return failure("RTM_NEWROUTE " + p.String(), e);
}

// Gives whether IPv6 is still usable. The first IPv6 route that fails for a reason other than
// denied access turns IPv6 off for the rest of this call, while IPv4 routes go on; v6_ itself
// isn't changed. Routes added before an error stay.
Result<bool> Adapter::AddRoutes(std::span<const Prefix> prefixes) {
  auto fail = [](Error e) { return Result<bool>(boost::system::in_place_error, std::move(e)); };
  if (!acquire()) return fail(ErrClosed);
  use inUse{this};
  bool ipv6 = v6_;
  for (const Prefix& p : prefixes) {
    if (!p.IsValid() || (p.Address.is_v6() && p.Address.to_v6().is_v4_mapped())) {
      return fail(errs::Errorf("%w: route %v", ErrInvalidOptions, p.String()));
    }
    const bool v6 = p.Address.is_v6();
    if (v6 && !ipv6) continue;
    auto r = addRoute(p);
    if (r) continue;
    if (!v6 || errs::Is(r.error(), ErrAccessDenied)) return fail(r.error());
    ipv6 = false;
    log_.Warn("an IPv6 route could not be added to the adapter", "route", p.String(), "err", r.error());
  }
  return ipv6;
}

}  // namespace vrx::tun
