/*
 * Resolves host names along one of two paths, picked for each lookup by an atomic flag. An IP
 * literal is answered before the flag is read. With the flag on, the A and AAAA queries go out
 * side by side to the network's own servers and their answers are merged; with it off, getaddrinfo
 * runs on a pool thread while the coroutine waits. Failures on both paths are turned into DNSError
 * values here.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "engine/internal/dns/msg.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/outbound/lookup.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"

namespace vrx::outbound {

namespace ip = asio::ip;

namespace {

std::atomic<bool> networkDNS{false};

// Made at the first lookup that needs it. Its two threads mean that a third blocking lookup waits
// for one of the others to finish.
asio::thread_pool& lookupPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The flags come in the reverse of DNSError's order, and all are bool, so a swapped pair still
// compiles: false, true, false here means temporary only.
Error dnsError(std::string text, std::string name, bool notFound, bool temporary, bool timeout, Error wrapped = {}) {
  return errs::Make(DNSError{std::move(text), std::move(name), timeout, temporary, notFound, std::move(wrapped)});
}

Error notFound(const std::string& host) { return dnsError("no such host", host, true, false, false); }

int familyOf(const std::string& network) {
  if (network == "ip4") return AF_INET;
  if (network == "ip6") return AF_INET6;
  return AF_UNSPEC;
}

// One record type over the network's own servers.
asio::awaitable<Result<std::vector<ip::address>>> lookupType(Context ctx, std::string host, uint16_t qtype) {
  Bytes q;
  // A name that no query can be built for counts as not found rather than temporary, as asking
  // again would not help.
  if (auto r = dns::NewQuery(q, 0, host, qtype, dns::EDNSSize); !r) {
    co_return dnsError(r.error().Message(), host, true, false, false, r.error());
  }
  auto answer = co_await Exchange(ctx, std::move(q));
  if (!answer) {
    const Error& e = answer.error();
    // A deadline can surface from the context or from a connection, hence two errors to test for.
    // Any failed exchange is temporary, timeout or not.
    bool timeout = errs::Is(e, rt::ErrDeadlineExceeded) || errs::Is(e, netconn::ErrDeadline);
    co_return dnsError(e.Message(), host, false, true, timeout, e);
  }
  auto a = dns::ParseAnswer(*answer);
  if (!a) co_return dnsError(a.error().Message(), host, false, true, false, a.error());
  if (a->Rcode == dns::RcodeSuccess) co_return std::move(a->Addrs);
  if (a->Rcode == dns::RcodeNXDomain) co_return notFound(host);
  co_return dnsError(gofmt::Sprintf("server answered rcode %d", a->Rcode), host, false, true, false);
}

asio::awaitable<Result<std::vector<ip::address>>> networkLookup(Context ctx, std::string network, std::string host) {
  std::vector<uint16_t> types;
  if (network == "ip") {
    types = {dns::TypeA, dns::TypeAAAA};
  } else if (network == "ip4") {
    types = {dns::TypeA};
  } else if (network == "ip6") {
    types = {dns::TypeAAAA};
  } else {
    co_return dnsError("unknown network " + network, host, false, false, false);
  }
  // One slot per record type, so each task writes only its own and no lock is needed. The slots
  // start as errors until a task fills them.
  auto results = std::make_shared<std::vector<Result<std::vector<ip::address>>>>(types.size(), Error{});
  auto ex = co_await asio::this_coro::executor;
  {
    safe::Group group("outbound lookup");
    for (size_t i = 0; i < types.size(); ++i) {
      uint16_t t = types[i];
      group.Go("outbound network lookup", ex, [results, i, ctx, host, t]() -> asio::awaitable<void> {
        (*results)[i] = co_await lookupType(ctx, host, t);
      });
    }
    co_await group.Wait();
  }
  // Merged in the order of types, not of arrival, so IPv4 addresses come first. A failure counts
  // only when no address came at all: if A fails and AAAA gives one address, the result is that
  // address.
  std::vector<ip::address> all;
  Error first;
  for (auto& r : *results) {
    if (r) {
      all.insert(all.end(), r->begin(), r->end());
    } else if (!first) {
      first = r.error();
    }
  }
  if (!all.empty()) co_return all;
  if (first) co_return first;
  // Each query succeeded but held no address, which is reported like a name that does not exist.
  co_return notFound(host);
}

}  // namespace

void SetNetworkDNS(bool on) { networkDNS.store(on, std::memory_order_release); }
bool networkDNSOn() { return networkDNS.load(std::memory_order_acquire); }

asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> systemResolve(Context ctx, std::string network, std::string host,
                                                                    std::string service) {
  int family = familyOf(network);
  // Captures copies, because it runs on a pool thread.
  auto work = [family, host, service]() -> Result<std::vector<ip::tcp::endpoint>> {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) return notFound(host);
      return dnsError(::gai_strerror(rc), host, false, rc == EAI_AGAIN, false);
    }
    std::vector<ip::tcp::endpoint> out;
    for (auto* ai = list; ai; ai = ai->ai_next) {
      ip::tcp::endpoint ep;
      // Guards the copy below against an address larger than the endpoint's storage.
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep = ip::tcp::endpoint(routes::Unmap(ep.address()), ep.port());
      if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
  };
  co_return co_await rt::RunBlocking(lookupPool(), work);
}

asio::awaitable<Result<std::vector<ip::address>>> LookupNetIP(Context ctx, std::string network, std::string host) {
  boost::system::error_code ec;
  auto literal = ip::make_address(host, ec);
  if (!ec) {
    auto a = routes::Unmap(literal);
    if ((network == "ip4" && !a.is_v4()) || (network == "ip6" && a.is_v4())) {
      co_return dnsError("no suitable address", host, true, false, false);
    }
    co_return std::vector<ip::address>{a};
  }
  if (networkDNSOn()) co_return co_await networkLookup(std::move(ctx), std::move(network), std::move(host));
  // Checked here because familyOf would take an unknown network for "ip". networkLookup makes its
  // own check.
  if (network != "ip" && network != "ip4" && network != "ip6") {
    co_return dnsError("unknown network " + network, host, false, false, false);
  }
  auto eps = co_await systemResolve(ctx, network, host, "");
  if (!eps) co_return eps.error();
  std::vector<ip::address> out;
  for (const auto& ep : *eps) {
    if (std::find(out.begin(), out.end(), ep.address()) == out.end()) out.push_back(ep.address());
  }
  co_return out;
}

}  // namespace vrx::outbound
