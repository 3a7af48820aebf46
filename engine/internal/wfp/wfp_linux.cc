// netinet/in.h before the kernel headers, which then leave its definitions alone.
#include <netinet/in.h>
#include <cstdio>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tun/netlink.h"
#include "engine/internal/wfp/wfp.h"

namespace vrx::wfp {

namespace {

constexpr const char* chainName = "output";
// How long Open waits for the kernel's answers to its batch.
constexpr int answerTimeoutSeconds = 5;
constexpr uint16_t dnsPort = 53;

// Expressions, each loading into or testing register 1.
void add(nftnl_rule* r, nftnl_expr* e) { nftnl_rule_add_expr(r, e); }

void meta(nftnl_rule* r, uint32_t key) {
  nftnl_expr* e = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  add(r, e);
}

void payload(nftnl_rule* r, uint32_t base, uint32_t offset, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("payload");
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  add(r, e);
}

void compare(nftnl_rule* r, uint32_t op, const void* data, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  add(r, e);
}

void equal(nftnl_rule* r, const void* data, uint32_t len) { compare(r, NFT_CMP_EQ, data, len); }

void masked(nftnl_rule* r, const void* mask, uint32_t len) {
  const uint8_t zero[16]{};
  nftnl_expr* e = nftnl_expr_alloc("bitwise");
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, len);
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask, len);
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero, len);
  add(r, e);
}

// The type of the packet's source address as the interface it leaves by
// sees it: local only for an address of that interface.
void sourceTypeOnOutput(nftnl_rule* r) {
  nftnl_expr* e = nftnl_expr_alloc("fib");
  nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
  nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_FLAGS, NFTA_FIB_F_SADDR | NFTA_FIB_F_OIF);
  nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_DREG, NFT_REG_1);
  add(r, e);
}

void verdict(nftnl_rule* r, uint32_t v) {
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, v);
  add(r, e);
}

void accept(nftnl_rule* r) { verdict(r, NF_ACCEPT); }

// Applications fail at once instead of waiting out their timeouts: TCP gets
// a reset, anything else an administratively-prohibited unreachable.
void reject(nftnl_rule* r, bool tcp) {
  nftnl_expr* e = nftnl_expr_alloc("reject");
  nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, tcp ? NFT_REJECT_TCP_RST : NFT_REJECT_ICMPX_UNREACH);
  nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, tcp ? 0 : NFT_REJECT_ICMPX_ADMIN_PROHIBITED);
  add(r, e);
}

void l4proto(nftnl_rule* r, uint8_t proto) {
  meta(r, NFT_META_L4PROTO);
  equal(r, &proto, 1);
}

void ipv6Only(nftnl_rule* r) {
  uint8_t v6 = NFPROTO_IPV6;
  meta(r, NFT_META_NFPROTO);
  equal(r, &v6, 1);
}

void dnsPortIs(nftnl_rule* r) {
  uint16_t port = htons(dnsPort);
  payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
  equal(r, &port, 2);
}

// The IPv6 destination address starts at byte 24 of the header.
constexpr uint32_t ipv6DstOffset = 24;

Error sysStatus(std::string_view op, int errnum) { return status(op, errnum); }

std::string nextTableName() {
  static std::atomic<uint32_t> counter{0};
  return gofmt::Sprintf("vrx-capture-%d-%d", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Error status(std::string_view op, int errnum) {
  auto sys = errs::FromCode(std::error_code(errnum, std::system_category()));
  if (errnum == EPERM || errnum == EACCES) return errs::Errorf("%w: %s: %w", ErrAccessDenied, op, sys);
  return errs::Errorf("wfp: %s: %w", op, sys);
}

plan newPlan(const Options& o, std::string table) {
  plan p;
  p.Table = std::move(table);
  const uint32_t mark = o.Mark;
  const uint32_t oif = static_cast<uint32_t>(o.AdapterLUID);
  p.Rules.push_back({"permit the engine", [mark](nftnl_rule* r) {
                       meta(r, NFT_META_MARK);
                       equal(r, &mark, 4);
                       accept(r);
                     }});
  // The kernel answers a packet that came in on another interface from that
  // interface's address: a reset for a carrier the engine has closed, a
  // port unreachable for its closed UDP socket. The capture's routes would
  // hand those answers to the adapter as if an application had sent them,
  // and the node would never hear them. An application's socket may send
  // through the adapter from any address it is bound to; a packet of no
  // socket (the kernel's own) goes there only from an address of the
  // adapter.
  p.Rules.push_back({"permit applications on the adapter", [oif](nftnl_rule* r) {
                       meta(r, NFT_META_OIF);
                       equal(r, &oif, 4);
                       // Loads only for a packet of a process's socket.
                       meta(r, NFT_META_SKUID);
                       accept(r);
                     }});
  p.Rules.push_back({"keep the kernel's answers for other interfaces off the adapter", [oif](nftnl_rule* r) {
                       const uint32_t local = RTN_LOCAL;
                       meta(r, NFT_META_OIF);
                       equal(r, &oif, 4);
                       sourceTypeOnOutput(r);
                       compare(r, NFT_CMP_NEQ, &local, 4);
                       verdict(r, NF_DROP);
                     }});
  p.Rules.push_back({"permit the adapter", [oif](nftnl_rule* r) {
                       meta(r, NFT_META_OIF);
                       equal(r, &oif, 4);
                       accept(r);
                     }});
  p.Rules.push_back({"permit loopback", [](nftnl_rule* r) {
                       uint16_t loopback = ARPHRD_LOOPBACK;
                       meta(r, NFT_META_OIFTYPE);
                       equal(r, &loopback, 2);
                       accept(r);
                     }});
  for (bool tcp : {true, false}) {
    p.Rules.push_back({"block DNS elsewhere", [tcp](nftnl_rule* r) {
                         l4proto(r, tcp ? IPPROTO_TCP : IPPROTO_UDP);
                         dnsPortIs(r);
                         reject(r, tcp);
                       }});
  }
  if (o.BlockIPv6) {
    p.Rules.push_back({"permit IPv6 link-local and multicast", [](nftnl_rule* r) {
                         const uint8_t mask[2] = {0xff, 0xc0}, fe80[2] = {0xfe, 0x80};
                         ipv6Only(r);
                         payload(r, NFT_PAYLOAD_NETWORK_HEADER, ipv6DstOffset, 2);
                         masked(r, mask, 2);
                         equal(r, fe80, 2);
                         accept(r);
                       }});
    p.Rules.push_back({"permit IPv6 link-local and multicast", [](nftnl_rule* r) {
                         const uint8_t ff = 0xff;
                         ipv6Only(r);
                         payload(r, NFT_PAYLOAD_NETWORK_HEADER, ipv6DstOffset, 1);
                         equal(r, &ff, 1);
                         accept(r);
                       }});
    p.Rules.push_back({"block IPv6", [](nftnl_rule* r) {
                         ipv6Only(r);
                         l4proto(r, IPPROTO_TCP);
                         reject(r, true);
                       }});
    p.Rules.push_back({"block IPv6", [](nftnl_rule* r) {
                         ipv6Only(r);
                         reject(r, false);
                       }});
  }
  return p;
}

struct sessionMaker {
  static std::unique_ptr<Session> make(mnl_socket* nl, std::string table) {
    return std::unique_ptr<Session>(new Session(nl, std::move(table)));
  }
};

Result<std::unique_ptr<Session>> apply(const plan& p) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl) return sysStatus("netlink socket", errno);
  struct closer {
    mnl_socket*& nl;
    ~closer() {
      if (nl) mnl_socket_close(nl);
    }
  } guard{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0) return sysStatus("netlink bind", errno);
  timeval tv{answerTimeoutSeconds, 0};
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // What each sequence number of the batch stands for, for the error.
  std::map<uint32_t, std::string> ops;
  std::vector<char> buf(std::max<size_t>(MNL_SOCKET_BUFFER_SIZE * 4, 64 * 1024));
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf.data(), buf.size());
  uint32_t seq = 1;
  const uint32_t beginSeq = seq;
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);

  nftnl_table* t = nftnl_table_alloc();
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, p.Table.c_str());
  nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, NFPROTO_INET);
  // Owned by this socket: the kernel removes the table when it closes.
  nftnl_table_set_u32(t, NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  nlmsghdr* h = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWTABLE,
                                      NFPROTO_INET, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq);
  nftnl_table_nlmsg_build_payload(h, t);
  nftnl_table_free(t);
  ops[seq++] = "NFT_MSG_NEWTABLE " + p.Table;
  mnl_nlmsg_batch_next(batch);

  nftnl_chain* c = nftnl_chain_alloc();
  nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, p.Table.c_str());
  nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, chainName);
  nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
  nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, 0);
  nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
  h = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWCHAIN, NFPROTO_INET,
                            NLM_F_CREATE | NLM_F_ACK, seq);
  nftnl_chain_nlmsg_build_payload(h, c);
  nftnl_chain_free(c);
  ops[seq++] = "NFT_MSG_NEWCHAIN";
  mnl_nlmsg_batch_next(batch);

  for (const planRule& pr : p.Rules) {
    nftnl_rule* r = nftnl_rule_alloc();
    nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_rule_set_str(r, NFTNL_RULE_TABLE, p.Table.c_str());
    nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chainName);
    pr.Build(r);
    // The filter's name shows as the rule's comment in nft's listing.
    nftnl_udata_buf* ud = nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN);
    nftnl_udata_put_strz(ud, NFTNL_UDATA_RULE_COMMENT, ("vrx: " + pr.Filter).c_str());
    nftnl_rule_set_data(r, NFTNL_RULE_USERDATA, nftnl_udata_buf_data(ud), nftnl_udata_buf_len(ud));
    nftnl_udata_buf_free(ud);
    h = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWRULE, NFPROTO_INET,
                              NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK, seq);
    nftnl_rule_nlmsg_build_payload(h, r);
    nftnl_rule_free(r);
    ops[seq++] = gofmt::Sprintf("NFT_MSG_NEWRULE %q", pr.Filter);
    mnl_nlmsg_batch_next(batch);
  }
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);
  ssize_t sent = mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
  mnl_nlmsg_batch_stop(batch);
  if (sent < 0) return sysStatus("sending the batch", errno);

  // Every request is answered: an acknowledgement, or its error. The kernel
  // commits all of the batch or none of it.
  std::vector<uint8_t> in(MNL_SOCKET_BUFFER_SIZE);
  uint32_t firstFailed = 0;
  int failedErrno = 0;
  size_t answered = 0;
  while (answered < ops.size()) {
    ssize_t n = mnl_socket_recvfrom(nl, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (firstFailed != 0) break;
      return sysStatus("reading the answers", errno);
    }
    auto r = tun::ParseNetlink(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)),
                               [&](const tun::NetlinkMessage& m) {
                                 if (m.Type != NLMSG_ERROR) return true;
                                 // A batch refused as a whole (without the
                                 // privilege) is answered at its start only.
                                 if (m.Seq == beginSeq && m.Errno != 0) {
                                   firstFailed = ops.begin()->first;
                                   failedErrno = m.Errno;
                                   answered = ops.size();
                                   return false;
                                 }
                                 if (!ops.count(m.Seq)) return true;
                                 answered++;
                                 if (m.Errno != 0 && (firstFailed == 0 || m.Seq < firstFailed)) {
                                   firstFailed = m.Seq;
                                   failedErrno = m.Errno;
                                 }
                                 return true;
                               });
    if (!r) return errs::Errorf("wfp: %w", r.error());
  }
  if (firstFailed != 0) return sysStatus(ops[firstFailed], failedErrno);
  auto s = sessionMaker::make(nl, p.Table);
  nl = nullptr;
  return s;
}

Result<std::unique_ptr<Session>> Open(const Options& o) {
  if (o.Mark == 0) return errs::Errorf("%w: no socket mark", ErrInvalidOptions);
  if (o.AdapterLUID == 0 || o.AdapterLUID > UINT32_MAX) {
    return errs::Errorf("%w: no adapter LUID", ErrInvalidOptions);
  }
  return apply(newPlan(o, nextTableName()));
}

Session::~Session() { (void)Close(); }

Error Session::Close() {
  std::lock_guard lock(mu_);
  if (!nl_) return {};
  // The table belongs to this socket: closing it removes the table.
  int rc = mnl_socket_close(nl_);
  nl_ = nullptr;
  if (rc != 0) return status("closing the netlink socket", errno);
  return {};
}

}  // namespace vrx::wfp
