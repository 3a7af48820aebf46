// Leak filters while the capture runs: DNS queries may leave only through
// the capture's adapter (or over loopback), and, on request, IPv6 only to
// link-local and multicast destinations, so that neither goes around the
// capture. The engine's own sockets carry its mark and always pass. The
// kernel's own answers to packets of other interfaces (resets, ICMP errors)
// never enter the adapter. The
// filters live in an nftables table owned by the process's netlink socket:
// they vanish when the session closes, and with the process if it dies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"

struct mnl_socket;
struct nftnl_rule;

namespace vrx::wfp {

inline const Error ErrAccessDenied = errs::New("wfp: requires administrator");
inline const Error ErrInvalidOptions = errs::New("wfp: invalid options");

struct Options {
  // The mark every socket of the engine carries (SO_MARK); must not be 0.
  uint32_t Mark = 0;
  // The capture adapter's interface index; must not be 0.
  uint64_t AdapterLUID = 0;
  // Also block IPv6, except link-local and multicast destinations.
  bool BlockIPv6 = false;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Removes the table and all its rules; a second call does nothing.
  Error Close();
  // The nftables table that holds this session's rules.
  const std::string& Table() const { return table_; }

 private:
  friend struct sessionMaker;
  Session(mnl_socket* nl, std::string table) : nl_(nl), table_(std::move(table)) {}
  std::mutex mu_;
  mnl_socket* nl_;
  std::string table_;
};

Result<std::unique_ptr<Session>> Open(const Options& o);

// What one Open installs: the table's name and, in order, each rule with the
// name of the filter it belongs to. A filter may take several rules (one
// per protocol where the answer differs).
struct planRule {
  std::string Filter;
  std::function<void(nftnl_rule*)> Build;
};
struct plan {
  std::string Table;
  std::vector<planRule> Rules;
};

plan newPlan(const Options& o, std::string table);
// Installs p in one batch: the table, its chain and every rule, or nothing.
Result<std::unique_ptr<Session>> apply(const plan& p);

// The rule for system errors: a refusal of privilege wraps ErrAccessDenied
// with the operation; anything else reads "wfp: <op>: <error>".
Error status(std::string_view op, int errnum);

}  // namespace vrx::wfp
