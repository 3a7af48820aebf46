/*
 * Converts socket tables between rows and bytes, and parses the kernel data on Linux that fills
 * them. A table is a little-endian 32-bit row count followed by fixed-size rows, whose offsets the
 * reader and the writer take from one shared array. Building starts from emptyTable and grows by
 * appendRow; reading goes through parseTable, which checks the count once so that At can index
 * without checks. Apart from tables, decodeDiag turns netlink replies into sockets for a callback,
 * and two small parsers take numbers out of /proc text.
 */
#include "engine/internal/procinfo/table.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::procinfo {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Ports are stored in network order: bytes 0x01 0xBB give 443.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void putBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

wire::IP ip4At(const uint8_t* p) { return wire::IP::V4({p[0], p[1], p[2], p[3]}); }
// IPv6 rows hold dual-stack sockets too: their mapped addresses compare
// with the IPv4 ends of lookups.
wire::IP ip6At(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return wire::IP::V6(b).Unmap();
}

// Byte offsets within one row. Bytes no field covers, such as the first four of a tcp4 row, are
// ignored on reading and written as zero.
struct layout {
  size_t size, local, localPort, remote, remotePort, pid;
};
// Offsets of the fields of each kind; remote at 0 means none.
constexpr layout layouts[kinds] = {
    {24, 4, 8, 12, 16, 20},
    {56, 0, 20, 24, 44, 52},
    {12, 0, 4, 0, 0, 8},
    {28, 0, 20, 0, 0, 24},
};

}  // namespace

std::string_view String(kind k) noexcept {
  switch (k) {
    case kind::tcp4: return "tcp4";
    case kind::tcp6: return "tcp6";
    case kind::udp4: return "udp4";
    case kind::udp6: return "udp6";
  }
  return "unknown";
}

kind other(kind k) noexcept {
  switch (k) {
    case kind::tcp4: return kind::tcp6;
    case kind::tcp6: return kind::tcp4;
    case kind::udp4: return kind::udp6;
    case kind::udp6: return kind::udp4;
  }
  // A value outside the enumerators comes back unchanged.
  return k;
}

// Gives 0 for an unknown kind, so parseTable must reject such kinds before it divides by this.
size_t rowSize(kind k) noexcept { return size_t(k) < kinds ? layouts[size_t(k)].size : 0; }

Result<table> parseTable(kind k, std::span<const uint8_t> b) {
  if (size_t(k) >= kinds) return errs::Errorf("%w: table kind %d", ErrMalformedTable, int(k));
  if (b.size() < 4) return errs::Errorf("%w: %d bytes", ErrMalformedTable, b.size());
  uint64_t count = le32(b.data());
  // Dividing the space keeps a huge count from overflowing a product. For tcp4, 52 bytes hold (52
  // - 4) / 24 = 2 rows, so a count of 3 is refused; spare bytes after the rows are allowed.
  if (count > (b.size() - 4) / rowSize(k)) {
    return errs::Errorf("%w: %d %s rows in %d bytes", ErrMalformedTable, count, String(k), b.size());
  }
  table t;
  t.kind_ = k;
  t.count_ = size_t(count);
  // The rows are a view into b, which must outlive the table.
  t.rows_ = b.subspan(4, t.count_ * rowSize(k));
  return t;
}

// The caller keeps i below the row count. UDP rows have no remote end, so r.remote keeps its
// default.
row table::At(size_t i) const {
  const layout& l = layouts[size_t(kind_)];
  const uint8_t* p = rows_.data() + i * l.size;
  bool v6 = is6(kind_);
  row r;
  r.local.IP = v6 ? ip6At(p + l.local) : ip4At(p + l.local);
  r.local.Port = be16(p + l.localPort);
  if (isTCP(kind_)) {
    r.remote.IP = v6 ? ip6At(p + l.remote) : ip4At(p + l.remote);
    r.remote.Port = be16(p + l.remotePort);
  }
  r.pid = le32(p + l.pid);
  return r;
}

std::vector<uint8_t> emptyTable() { return std::vector<uint8_t>(4, 0); }

// Needs a valid k, since the layout is looked up unchecked.
void appendRow(std::vector<uint8_t>& out, kind k, const row& r) {
  if (out.size() < 4) out.assign(4, 0);
  const layout& l = layouts[size_t(k)];
  size_t at = out.size();
  out.resize(at + l.size, 0);
  // Taken after the resize, which may move the storage.
  uint8_t* p = out.data() + at;
  auto putIP = [&](size_t off, const wire::IP& ip) {
    if (is6(k)) {
      auto b = ip.As16();
      std::memcpy(p + off, b.data(), 16);
    } else {
      auto b = ip.As4();
      std::memcpy(p + off, b.data(), 4);
    }
  };
  putIP(l.local, r.local.IP);
  putBE16(p + l.localPort, r.local.Port);
  if (isTCP(k)) {
    putIP(l.remote, r.remote.IP);
    putBE16(p + l.remotePort, r.remote.Port);
  }
  putLE32(p + l.pid, r.pid);
  putLE32(out.data(), le32(out.data()) + 1);
}

namespace {

// netlink framing and the inet_diag_msg record, by their fixed offsets.
constexpr size_t nlHeader = 16;
constexpr uint16_t nlError = 2, nlDone = 3, sockDiagByFamily = 20;
constexpr size_t diagMsgSize = 72;

}  // namespace

// Decodes one received buffer. A kernel error comes back inside the batch, a framing fault as an
// Error; sockets ahead of either have already gone to each. With done still false, the caller has
// to receive again.
Result<diagBatch> decodeDiag(std::span<const uint8_t> b, const std::function<void(const diagSocket&)>& each) {
  diagBatch out;
  size_t at = 0;
  while (b.size() - at >= nlHeader) {
    const uint8_t* h = b.data() + at;
    uint32_t len = le32(h);
    uint16_t type = uint16_t(h[4] | h[5] << 8);
    // len counts its own header, so a smaller value would wrap the body length below.
    if (len < nlHeader || len > b.size() - at) {
      return errs::Errorf("%w: netlink message of %d bytes at %d of %d", ErrMalformedTable, len, at, b.size());
    }
    std::span<const uint8_t> body = b.subspan(at + nlHeader, len - nlHeader);
    if (type == nlDone) {
      out.done = true;
      return out;
    }
    if (type == nlError) {
      if (body.size() < 4) return errs::Errorf("%w: short netlink error", ErrMalformedTable);
      int32_t e;
      std::memcpy(&e, body.data(), 4);
      out.kernelError = e;
      out.done = true;
      return out;
    }
    if (type == sockDiagByFamily) {
      // Only the fixed record is read; attributes after it are ignored.
      if (body.size() < diagMsgSize) {
        return errs::Errorf("%w: socket record of %d bytes", ErrMalformedTable, body.size());
      }
      const uint8_t* m = body.data();
      diagSocket s;
      s.family = m[0];
      if (s.family == AF_INET) {
        s.local.IP = ip4At(m + 8);
        s.remote.IP = ip4At(m + 24);
      } else if (s.family == AF_INET6) {
        s.local.IP = ip6At(m + 8);
        s.remote.IP = ip6At(m + 24);
      } else {
        return errs::Errorf("%w: socket of family %d", ErrMalformedTable, s.family);
      }
      s.local.Port = be16(m + 4);
      s.remote.Port = be16(m + 6);
      s.inode = le32(m + 68);
      each(s);
    }
    // Messages are padded to four bytes.
    size_t step = (size_t(len) + 3) & ~size_t(3);
    // The last message may lack its padding: with 90 bytes left and len 90, step is 92. Advancing
    // anyway would make b.size() - at wrap in the loop condition.
    if (step > b.size() - at) break;
    at += step;
  }
  return out;
}

// A name may itself hold spaces and parentheses: in "7 (a) b) S 1" the fields after the name start
// at S, field 3.
std::optional<uint64_t> parseStartTime(std::string_view stat) {
  // The name ends at the last ')'; start time is the 22nd field, the 20th
  // after the name.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; field++) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 22) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole field must be digits that fit 64 bits.
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
      return v;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  return std::nullopt;
}

// "socket:[123]" gives 123; links of other forms, such as pipes, give nullopt.
std::optional<uint32_t> parseSocketLink(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (target.size() < prefix.size() + 2 || target.substr(0, prefix.size()) != prefix || target.back() != ']') {
    return std::nullopt;
  }
  std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses stray characters and inodes beyond 32 bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace vrx::procinfo
