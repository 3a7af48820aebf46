// The connection tables that process attribution reads: their fixed row
// layouts, and the decoding of what Linux reports (sock_diag messages,
// /proc/<pid>/stat and the targets of /proc/<pid>/fd links). Nothing here
// waits or allocates per row beyond the output, so the fuzz build links it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"

namespace vrx::procinfo {

// The four tables: TCP and UDP over IPv4 and IPv6.
enum class kind : uint8_t { tcp4 = 0, tcp6 = 1, udp4 = 2, udp6 = 3 };
inline constexpr size_t kinds = 4;

// "tcp4", "tcp6", "udp4", "udp6"; "unknown" for any other value.
std::string_view String(kind k) noexcept;
// The same protocol over the other family.
kind other(kind k) noexcept;
inline bool isTCP(kind k) noexcept { return k == kind::tcp4 || k == kind::tcp6; }
inline bool is6(kind k) noexcept { return k == kind::tcp6 || k == kind::udp6; }

inline const Error ErrTableTooLarge = errs::New("procinfo: connection table too large");
inline const Error ErrMalformedTable = errs::New("procinfo: malformed connection table");
inline const Error errShort = errs::New("procinfo: buffer too small");
inline const Error errDenied = errs::New("procinfo: access denied");

// Bytes of one row of a table.
size_t rowSize(kind k) noexcept;

// One row: the socket's local and remote ends (the remote is empty for UDP)
// and its owner; an IPv4-mapped address in an IPv6 row reads as IPv4.
struct row {
  flow::AddrPort local;
  flow::AddrPort remote;
  uint32_t pid = 0;
};

// A table read from a buffer: a 32-bit row count, then the rows.
class table {
 public:
  kind Kind() const noexcept { return kind_; }
  size_t Size() const noexcept { return count_; }
  row At(size_t i) const;

 private:
  friend Result<table> parseTable(kind k, std::span<const uint8_t> b);
  kind kind_{};
  size_t count_ = 0;
  std::span<const uint8_t> rows_;
};

Result<table> parseTable(kind k, std::span<const uint8_t> b);

// Appends r in k's layout to out (which begins with the 4-byte count, which
// this raises by one). The addresses must be of k's family; an IPv4 address
// in an IPv6 table is written in its mapped form.
void appendRow(std::vector<uint8_t>& out, kind k, const row& r);
// A table holding no rows yet.
std::vector<uint8_t> emptyTable();

// One socket of a sock_diag dump.
struct diagSocket {
  int family = 0;  // AF_INET or AF_INET6
  flow::AddrPort local;
  flow::AddrPort remote;
  uint32_t inode = 0;  // 0: no longer held by any process (TIME-WAIT)
};

// Walks the netlink messages of one read of a sock_diag dump. Each socket
// goes to each; done is set by the end of the dump. A kernel error is the
// error's number, negated; anything malformed wraps ErrMalformedTable.
struct diagBatch {
  bool done = false;
  int kernelError = 0;
};
Result<diagBatch> decodeDiag(std::span<const uint8_t> b, const std::function<void(const diagSocket&)>& each);

// The start time of a process, in clock ticks after boot, from the text of
// its /proc/<pid>/stat (the name in parentheses may hold anything).
std::optional<uint64_t> parseStartTime(std::string_view stat);
// The inode of a "socket:[N]" link target.
std::optional<uint32_t> parseSocketLink(std::string_view target);

}  // namespace vrx::procinfo
