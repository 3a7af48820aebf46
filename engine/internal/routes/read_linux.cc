/*
 * Takes a snapshot of the calling thread's network namespace as a Table. Three kinds of rtnetlink
 * dump fill it, in an order that matters: routes for each family, then links, then addresses,
 * which are attached to the links already found. DNS servers and suffixes come last, from resolver
 * files whose text is handled by the parse functions, which touch no system state. Interface
 * indexes tie it all together, since they serve as LUID in both routes and interfaces. Any netlink
 * failure or exceeded row limit fails the whole read, while a missing resolver file only leaves
 * DNS data empty.
 */
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/routes/routes.h"

namespace vrx::routes {

namespace ip = boost::asio::ip;

namespace {

Error sysError(int e, std::string_view op) {
  auto ec = std::error_code(e, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("routes: %s: %s", op, ec.message()));
}

// Closes the socket on every way out of dump, including an error returned by the callback.
struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

// One rtnetlink dump: every message of the answer goes to each, until the
// kernel says it is done.
template <class Req, class Each>
Result<void> dump(uint16_t type, const Req& body, Each each) {
  fd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.n < 0) return sysError(errno, "netlink socket");
  struct {
    nlmsghdr h;
    Req body;
  } req{};
  // Header plus body without trailing padding: a 12-byte rtmsg gives 16 + 12 = 28.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(Req));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.n, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return sysError(errno, "netlink send");
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(s.n, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno, "netlink receive");
    }
    int left = static_cast<int>(n);
    // One receive can carry many messages, and a dump can span many receives, so only NLMSG_DONE,
    // an error or a failing callback ends the outer loop.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel reports errors as negative errno values, and zero is a plain acknowledgement.
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        return sysError(-e->error, "netlink dump");
      }
      if (auto r = each(h); !r) return r;
    }
  }
}

// Yields nothing unless the payload length fits the family, so the copies below stay within the
// attribute. The scope is used for link-local IPv6 addresses only, which are ambiguous without
// their interface.
std::optional<Addr> addrOf(int family, const rtattr* a, uint32_t scope = 0) {
  size_t len = RTA_PAYLOAD(a);
  if (family == AF_INET && len == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), RTA_DATA(a), 4);
    return Addr(ip::address_v4(b));
  }
  if (family == AF_INET6 && len == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), RTA_DATA(a), 16);
    ip::address_v6 v6(b);
    if (v6.is_link_local()) v6.scope_id(scope);
    return Unmap(v6);
  }
  return std::nullopt;
}

Prefix masked(const Addr& a, int bits) {
  auto mask = [](auto bytes, int n) {
    for (auto& b : bytes) {
      b = n >= 8 ? b : n <= 0 ? 0 : static_cast<uint8_t>(b & (0xff << (8 - n)));
      n -= 8;
    }
    return bytes;
  };
  if (a.is_v4()) return Prefix{ip::address_v4(mask(a.to_v4().to_bytes(), bits)), bits};
  return Prefix{ip::address_v6(mask(a.to_v6().to_bytes(), bits)), bits};
}

Result<void> readRoutes(int family, std::vector<Route>& out) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(family);
  return dump(RTM_GETROUTE, body, [&](nlmsghdr* h) -> Result<void> {
    if (h->nlmsg_type != RTM_NEWROUTE) return {};
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED) != 0) return {};
    // The header field has only 8 bits; RTA_TABLE, when present, replaces it with the full 32-bit
    // table number.
    uint32_t table = rt->rtm_table;
    std::optional<Addr> dst, gateway;
    uint32_t oif = 0, metric = 0;
    std::vector<std::pair<uint32_t, std::optional<Addr>>> hops;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_TABLE:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
          break;
        case RTA_DST:
          dst = addrOf(family, a);
          break;
        case RTA_GATEWAY:
          gateway = addrOf(family, a);
          break;
        case RTA_OIF:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
          break;
        case RTA_PRIORITY:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&metric, RTA_DATA(a), 4);
          break;
        case RTA_MULTIPATH: {
          // Each next hop of a multipath route counts as a route of its own.
          int left = static_cast<int>(RTA_PAYLOAD(a));
          // The remaining length must be reduced by the current entry's size before nh advances,
          // because RTNH_NEXT does not adjust the count itself.
          for (auto* nh = static_cast<rtnexthop*>(RTA_DATA(a)); RTNH_OK(nh, left);
               left -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
            std::optional<Addr> gw;
            // Attributes follow the 8-byte hop header, so an rtnh_len of 16 leaves 8 bytes: one
            // IPv4 gateway with its 4-byte attribute header.
            int alen = nh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
            for (auto* na = RTNH_DATA(nh); RTA_OK(na, alen); na = RTA_NEXT(na, alen)) {
              if (na->rta_type == RTA_GATEWAY) gw = addrOf(family, na);
            }
            hops.emplace_back(static_cast<uint32_t>(nh->rtnh_ifindex), gw);
          }
          break;
        }
      }
    }
    // Checked only after all attributes are read, since RTA_TABLE may have changed the value from
    // the header.
    if (table != RT_TABLE_MAIN) return {};
    // A single-path route becomes a list of one hop, so both kinds share the loop below.
    if (hops.empty()) hops.emplace_back(oif, gateway);
    Addr zero = family == AF_INET ? Addr(ip::address_v4::any()) : Addr(ip::address_v6::any());
    Prefix p = masked(dst ? Unmap(*dst) : zero, rt->rtm_dst_len);
    if (p.Address.is_v4() && rt->rtm_dst_len > 32) return {};
    for (auto& [index, gw] : hops) {
      if (index == 0) continue;
      // Both families append to the same vector, so the limit covers their sum: 65536 rows pass
      // and the next one fails the read.
      if (out.size() >= routeRowsMax) return errs::Errorf("%w: %d routes", errTooManyRows, out.size() + 1);
      Route r;
      r.Prefix = p;
      r.LUID = index;
      r.NextHop = gw ? Unmap(*gw) : zero;
      r.Metric = metric;
      out.push_back(r);
    }
    return {};
  });
}

Result<void> readLinks(std::vector<Interface>& out, std::vector<uint32_t>& loopbacks) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  return dump(RTM_GETLINK, body, [&](nlmsghdr* h) -> Result<void> {
    if (h->nlmsg_type != RTM_NEWLINK) return {};
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    if (ifi->ifi_index <= 0) return {};
    if (out.size() >= adaptersMax) return errs::Errorf("%w: more than %d adapters", errTooManyRows, adaptersMax);
    Interface i;
    i.Index = static_cast<uint32_t>(ifi->ifi_index);
    // Must equal the LUID that readRoutes stores, or routes could not be matched to their
    // interfaces.
    i.LUID = i.Index;
    // IFF_UP is the administrator's setting and IFF_RUNNING the operational state, so an enabled
    // interface without carrier counts as down.
    i.Up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_RUNNING) != 0;
    // Interface has no loopback mark, so the indexes are handed back separately for ReadSystem to
    // pass over when it spreads the global DNS list.
    if ((ifi->ifi_flags & IFF_LOOPBACK) != 0) loopbacks.push_back(i.Index);
    out.push_back(std::move(i));
    return {};
  });
}

// Needs the result of readLinks: an address whose interface is not in ifs is dropped.
Result<void> readAddrs(std::vector<Interface>& ifs) {
  ifaddrmsg body{};
  body.ifa_family = AF_UNSPEC;
  std::map<uint32_t, size_t> seen;
  return dump(RTM_GETADDR, body, [&](nlmsghdr* h) -> Result<void> {
    if (h->nlmsg_type != RTM_NEWADDR) return {};
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    // As with the table number, the header holds just 8 bits of flags and IFA_FLAGS overrides them
    // with the full 32.
    uint32_t flags = ifa->ifa_flags;
    std::optional<Addr> local, address;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = addrOf(ifa->ifa_family, a, ifa->ifa_index);
      if (a->rta_type == IFA_ADDRESS) address = addrOf(ifa->ifa_family, a, ifa->ifa_index);
      if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) std::memcpy(&flags, RTA_DATA(a), 4);
    }
    // An address still in duplicate detection, or that failed it, cannot
    // be sent from.
    if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return {};
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL is this end, so the local one
    // wins; IPv6 addresses usually come with IFA_ADDRESS alone.
    auto a = local ? local : address;
    if (!a) return {};
    for (auto& i : ifs) {
      if (i.Index != ifa->ifa_index) continue;
      // Only the first entries of an interface are examined.
      if (seen[i.Index]++ < addrsPerAdapter) i.Addrs.push_back(*a);
      break;
    }
    return {};
  });
}

std::optional<Addr> parseServer(std::string_view text) {
  // resolved writes "addr", "addr%ifindex#name" or "[addr]:port%ifindex#name".
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Takes what lies between the brackets: "[2001:db8::1]:53" becomes "2001:db8::1".
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text = text.substr(0, text.find(':'));
  }
  std::string s(text);
  // A numeric scope after % is an interface index, which asio reads too.
  boost::system::error_code ec;
  Addr a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  // Unmapping comes before the comparison, so an ignored address written in IPv4-mapped form is
  // recognised too.
  a = Unmap(a);
  static const Addr ignored[] = {
      ip::make_address("127.0.0.53"),  // systemd-resolved's stub
      ip::make_address("127.0.0.54"),  // and its proxy stub
      ip::make_address("198.18.0.2"),  // the capture's own DNS address
      ip::make_address("fd58:a6c2:93d1::2"),
  };
  for (const auto& i : ignored) {
    if (a == i) return std::nullopt;
  }
  return a;
}

// An unreadable file gives nothing, whereas an empty one gives an empty string; ReadSystem relies
// on the difference to tell whether resolved runs.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pieces are views into line, so the underlying text must outlive them. Runs of blanks never
// produce empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A last line without a newline is still delivered, and a trailing newline adds no empty line
// after it.
template <class Each>
void eachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    each(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<Addr> parseResolvConf(std::string_view text) {
  std::vector<Addr> out;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") {
      if (auto a = parseServer(f[1])) out.push_back(*a);
    }
  });
  return out;
}

std::vector<Addr> parseResolvedLink(std::string_view text) {
  std::vector<Addr> out;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with("SERVERS=")) return;
    line.remove_prefix(8);
    for (auto f : fields(line)) {
      if (auto a = parseServer(f)) out.push_back(*a);
    }
  });
  return out;
}

namespace {

// The first domain of a list that is a domain: resolved marks routing-only
// ones with '~', and "." is no suffix at all.
std::string firstDomain(const std::vector<std::string_view>& list) {
  for (auto d : list) {
    if (!d.empty() && d[0] != '~' && d != ".") return std::string(d);
  }
  return {};
}

}  // namespace

std::string parseResolvConfSuffix(std::string_view text) {
  std::string out;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() >= 2 && (f[0] == "search" || f[0] == "domain")) {
      // Each later line replaces the result, even with an empty one if it names no usable domain.
      out = firstDomain(std::vector<std::string_view>(f.begin() + 1, f.end()));
    }
  });
  return out;
}

std::string parseResolvedLinkSuffix(std::string_view text) {
  std::string out;
  eachLine(text, [&](std::string_view line) {
    if (line.starts_with("DOMAINS=")) out = firstDomain(fields(line.substr(8)));
  });
  return out;
}

Result<std::optional<Table>> ReadSystem(const SystemFiles& files) {
  Table t;
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = readRoutes(family, t.Routes); !r) return r.error();
  }
  std::vector<uint32_t> loopbacks;
  if (auto r = readLinks(t.Interfaces, loopbacks); !r) return r.error();
  if (auto r = readAddrs(t.Interfaces); !r) return r.error();

  // Keeps the first 16 servers, so the order in the files decides which survive.
  auto keep = [](std::vector<Addr> list) {
    if (list.size() > dnsPerAdapter) list.resize(dnsPerAdapter);
    return list;
  };
  // Set once any interface has usable servers of its own; from then on the global list is not used
  // for any interface, including those without servers.
  bool perLink = false;
  std::optional<std::string> global;
  if (auto conf = readFile(files.resolvedConf)) {
    for (auto& i : t.Interfaces) {
      if (auto state = readFile(files.resolvedLinks + "/" + std::to_string(i.Index))) {
        i.DNS = keep(parseResolvedLink(*state));
        i.DNSSuffix = parseResolvedLinkSuffix(*state);
        perLink = perLink || !i.DNS.empty();
      }
    }
    // Kept as the fallback for when resolved runs but no link state names a usable server.
    global = std::move(conf);
  } else {
    global = readFile(files.resolvConf);
  }
  // Servers that belong to no interface in particular serve every one the
  // traffic may leave through.
  if (!perLink && global) {
    auto list = keep(parseResolvConf(*global));
    auto suffix = parseResolvConfSuffix(*global);
    for (auto& i : t.Interfaces) {
      if (std::find(loopbacks.begin(), loopbacks.end(), i.Index) == loopbacks.end()) {
        i.DNS = list;
        // A suffix from the link's own state takes precedence over the global one.
        if (i.DNSSuffix.empty()) i.DNSSuffix = suffix;
      }
    }
  }
  return std::optional<Table>(std::move(t));
}

}  // namespace vrx::routes
