// The identity's Linux source: the route view for routes and suffixes,
// rtnetlink for neighbours, sysfs and ethtool for interfaces.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netmon/identity.h"

namespace vrx::netmon {

namespace {

Error sysErr(std::string_view op, int e) {
  auto ec = std::error_code(e, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("netmon: %s: %s", op, ec.message()));
}

constexpr auto pollEvery = std::chrono::milliseconds(50);

class linuxSource final : public source {
 public:
  linuxSource(routes::View& view, int nl, int ctl) : view_(view), nl_(nl), ctl_(ctl) {}
  ~linuxSource() override {
    ::close(nl_);
    ::close(ctl_);
  }

  Result<hop> route(const Addr& dst) override {
    if (!view_.Loaded()) {
      if (auto r = view_.Refresh(); !r) return r.error();
    }
    auto picked = view_.PickRoute(dst);
    if (!picked) return errs::Errorf("netmon: no route to %s: %w", dst.to_string(), errNotFound);
    hop h;
    h.luid = picked->Interface.LUID;
    h.index = picked->Interface.Index;
    h.addr = picked->Route.NextHop;
    h.source = picked->Interface.Source(dst);
    std::lock_guard lock(mu_);
    suffixes_[h.luid] = picked->Interface.DNSSuffix;
    return h;
  }

  // The suffix of the interface that the route view picked: the view's
  // snapshot answers, no file is read here.
  Result<std::string> dnsSuffix(uint64_t luid) override {
    std::lock_guard lock(mu_);
    auto it = suffixes_.find(luid);
    if (it == suffixes_.end()) return errs::Errorf("netmon: interface %#x: %w", luid, errNotFound);
    return it->second;
  }

  // Asked through a socket of the source's namespace: sysfs and
  // if_indextoname would answer for the namespace of whoever mounted or
  // asks.
  Result<netmon::iface> iface(uint64_t luid) override {
    ifreq ifr{};
    ifr.ifr_ifindex = int(luid);
    if (::ioctl(ctl_, SIOCGIFNAME, &ifr) < 0) return sysErr("interface name", errno);
    std::string name = ifr.ifr_name;
    if (::ioctl(ctl_, SIOCGIFHWADDR, &ifr) < 0) return sysErr("interface address", errno);
    netmon::iface out;
    out.typ = ifr.ifr_hwaddr.sa_family;  // ARPHRD_*
    for (int i = 0; i < 14; i++) out.hasMAC = out.hasMAC || ifr.ifr_hwaddr.sa_data[i] != 0;
    // The interface's own name for itself: its permanent address where the
    // hardware has one (it survives renames), else its name.
    std::string what = "name:" + name;
    if (auto perm = permanentAddress(name)) what = "perm:" + *perm;
    uint8_t sum[32];
    unsigned n = 0;
    EVP_Digest(what.data(), what.size(), sum, &n, EVP_sha256(), nullptr);
    std::memcpy(out.guid.data(), sum, 16);
    return out;
  }

  Result<neighbourRow> neighbour(const hop& h) override {
    std::lock_guard lock(mu_);
    uint32_t seq = ++seq_;
    auto req = neighbourGet(*h.addr, h.index, seq);
    if (::send(nl_, req.data(), req.size(), 0) < 0) return sysErr("neighbour request", errno);
    std::vector<uint8_t> buf(8192);
    for (;;) {
      ssize_t n = ::recv(nl_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysErr("neighbour reply", errno);
      }
      // A late answer to an earlier request that timed out is not ours.
      if (!answers(buf, n, seq)) continue;
      auto r = decodeNeighbour(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!r) return r.error();
      if (r->kernelError == -ENOENT) return errNotFound;
      if (r->kernelError != 0) return sysErr("neighbour", -r->kernelError);
      if (r->row) return *r->row;
    }
  }

  // Asks the kernel to resolve the neighbour and watches its entry for up
  // to a second.
  Result<void> resolve(const hop& h) override {
    {
      std::lock_guard lock(mu_);
      uint32_t seq = ++seq_;
      auto req = neighbourUse(*h.addr, h.index, seq);
      if (::send(nl_, req.data(), req.size(), 0) < 0) return sysErr("neighbour resolve", errno);
      std::vector<uint8_t> buf(8192);
      ssize_t n;
      do n = ::recv(nl_, buf.data(), buf.size(), 0);
      while ((n < 0 && errno == EINTR) || (n >= 0 && !answers(buf, n, seq)));
      if (n < 0) return sysErr("neighbour resolve", errno);
      auto r = decodeNeighbour(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (r && r->kernelError != 0) return sysErr("neighbour resolve", -r->kernelError);
    }
    for (auto waited = std::chrono::milliseconds(0); waited < resolveFor; waited += pollEvery) {
      std::this_thread::sleep_for(pollEvery);
      auto n = neighbour(h);
      if (!n) {
        if (errs::Is(n.error(), errNotFound)) continue;
        return n.error();
      }
      if (n->linkAddr()) return {};
      if (n->state == nlnsUnreachable && n->macLen == 0 && waited > pollEvery) return errNoMAC;
    }
    return errNoMAC;
  }

 private:
  static bool answers(const std::vector<uint8_t>& buf, ssize_t n, uint32_t seq) {
    uint32_t got = 0;
    if (n >= 12) std::memcpy(&got, buf.data() + 8, 4);
    return got == seq;
  }

  std::optional<std::string> permanentAddress(const std::string& name) {
    // ethtool_perm_addr followed by room for its address.
    alignas(ethtool_perm_addr) uint8_t raw[sizeof(ethtool_perm_addr) + maxPhysAddrLen] = {};
    auto* head = reinterpret_cast<ethtool_perm_addr*>(raw);
    head->cmd = ETHTOOL_GPERMADDR;
    head->size = maxPhysAddrLen;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IF_NAMESIZE - 1);
    ifr.ifr_data = reinterpret_cast<char*>(raw);
    int r = ::ioctl(ctl_, SIOCETHTOOL, &ifr);
    if (r < 0 || head->size == 0 || head->size > maxPhysAddrLen) return std::nullopt;
    const uint8_t* data = raw + sizeof(ethtool_perm_addr);
    bool any = false;
    std::string hex;
    for (uint32_t i = 0; i < head->size; i++) {
      any = any || data[i] != 0;
      hex += gofmt::Sprintf("%02x", data[i]);
    }
    if (!any) return std::nullopt;
    return hex;
  }

  routes::View& view_;
  std::mutex mu_;  // one request at a time on the socket; suffixes_
  std::map<uint64_t, std::string> suffixes_;
  int nl_;
  int ctl_;  // for interface ioctls
  uint32_t seq_ = 0;
};

}  // namespace

std::unique_ptr<source> newSystemSource(routes::View& view) {
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return nullptr;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(nl, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(nl);
    return nullptr;
  }
  // A reply that never comes must not hold the identity for good.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) {
    ::close(nl);
    return nullptr;
  }
  return std::make_unique<linuxSource>(view, nl, ctl);
}

}  // namespace vrx::netmon
