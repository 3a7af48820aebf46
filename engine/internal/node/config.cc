/*
 * Loads, checks, creates and edits the node's JSON configuration. decodeDocument maps the text
 * onto a Config, and parse then checks its fields, alone and against each other, and derives the
 * keys, ports, pin and limits kept in parsed. There are two ways to write: Save encodes a whole
 * Config, while editConfigFields replaces single members in the existing text and keeps the rest,
 * unknown members included. Both run parse on the outcome first, so a configuration that would not
 * load is not written. CreateConfig joins Init, Save and Link under the directory lock.
 */
#include "engine/internal/node/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "engine/internal/b64/b64.h"
#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/config/atomic.h"
#include "engine/internal/localsock/localsock.h"
#include "engine/internal/config/read.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/lock.h"

namespace vrx::node {

namespace json = boost::json;

// A variable and not a constant, so it can be pointed at another file; ephemeralOverlap opens it
// afresh on each call.
std::string ephemeralRangePath = "/proc/sys/net/ipv4/ip_local_port_range";

// "/etc/node/config.json" gives "/etc/node", "/config.json" gives "/", and a bare "config.json"
// gives ".". The result is never empty for such paths, so a file name can be joined to it.
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<void> configPresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return {};  // the read that follows tells the reason
  return errs::Errorf("%w at %s: create it with vrx-node init --host <public address>, or name the file with --config",
                      ErrConfigMissing, path);
}

std::string modeText(unsigned m) { return localsock::ModeText(m); }

std::string devicesPath(std::string_view configPath) { return dirOf(configPath) + "/devices.json"; }

namespace {

// Creates dir and its parents with mode 0700; existing ones keep theirs.
Result<void> mkdirAll(const std::string& dir) {
  // Ends the recursion: dirOf shortens a path step by step until it reaches "." or "/".
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::PathError(ENOTDIR, "mkdir", dir);
  }
  if (auto r = mkdirAll(dirOf(dir)); !r) return r;
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errs::PathError(errno, "mkdir", dir);
  return {};
}

// Decoding errors read as the JSON reader's own would.
Error typeErr(std::string_view what, std::string_view key, std::string_view type) {
  return errs::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type));
}

// The three number kinds share one name, since the error text does not tell integers from
// fractions.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// As in the other get functions below, null leaves out as it was, so a null member acts like an
// absent one and the default stays.
Result<void> getString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeErr(kindName(v), key, "string");
  out = std::string(v.get_string());
  return {};
}

Result<void> getBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeErr(kindName(v), key, "bool");
  out = v.get_bool();
  return {};
}

Result<void> getInt(const json::value& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The parser uses uint64 only for numbers too large for int64, such as 9223372036854775808, so
  // the value cannot fit.
  if (v.is_uint64()) return typeErr("number " + std::to_string(v.get_uint64()), key, "int");
  // A number written with a fraction or an exponent is parsed as a double and refused, even when
  // it is whole, such as 16.0.
  if (v.is_double()) return typeErr("number", key, "int");
  return typeErr(kindName(v), key, "int");
}

Result<void> getFloat(const json::value& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  // Integers are accepted as well, so a rate may be written as 5 or as 5.0.
  if (v.is_int64()) out = double(v.get_int64());
  else if (v.is_uint64()) out = double(v.get_uint64());
  else if (v.is_double()) out = v.get_double();
  else return typeErr(kindName(v), key, "float64");
  return {};
}

Result<void> getTime(const json::value& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeErr(kindName(v), key, "Time");
  auto t = ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return t.error();
  out = *t;
  return {};
}

// Members are matched to keys without regard to case; a later duplicate
// wins, as it would overwrite the earlier value.
template <class F>
Result<void> eachMember(const json::object& o, F&& f) {
  // Stops at the first member that f refuses and returns that error.
  for (const auto& kv : o) {
    if (auto r = f(std::string_view(kv.key()), kv.value()); !r) return r;
  }
  return {};
}

// null removes limits read earlier. A second object under another spelling, such as "limits" and
// then "Limits", is merged into the first, because out is created only when it is still empty.
Result<void> decodeLimits(const json::value& v, std::optional<Limits>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return typeErr(kindName(v), "limits", "Limits");
  if (!out) out.emplace();
  Limits& l = *out;
  return eachMember(v.get_object(), [&](std::string_view k, const json::value& m) -> Result<void> {
    if (jsonx::KeyEqualFold(k, "preAuth")) return getInt(m, "limits.preAuth", l.PreAuth);
    if (jsonx::KeyEqualFold(k, "perPrefix")) return getInt(m, "limits.perPrefix", l.PerPrefix);
    if (jsonx::KeyEqualFold(k, "lingering")) return getInt(m, "limits.lingering", l.Lingering);
    if (jsonx::KeyEqualFold(k, "rateTable")) return getInt(m, "limits.rateTable", l.RateTable);
    if (jsonx::KeyEqualFold(k, "rateBurst")) return getInt(m, "limits.rateBurst", l.RateBurst);
    if (jsonx::KeyEqualFold(k, "ratePerSecond")) return getFloat(m, "limits.ratePerSecond", l.RatePerSecond);
    if (jsonx::KeyEqualFold(k, "budgetMiB")) return getInt(m, "limits.budgetMiB", l.BudgetMiB);
    return {};
  });
}

// An entry may be a bare string, which is just the key and leaves Since unset, or an object with
// key and since. Order is kept, and it matters: linkRecord puts the first secret into the link.
Result<void> decodeSecrets(const json::value& v, std::vector<AccessSecret>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeErr(kindName(v), "secrets", "[]AccessSecret");
  // Unlike limits, a second list replaces the first and is not added to it.
  out.clear();
  for (const auto& e : v.get_array()) {
    AccessSecret s;
    if (e.is_string()) {
      s.Key = std::string(e.get_string());
    } else if (e.is_object()) {
      auto r = eachMember(e.get_object(), [&](std::string_view k, const json::value& m) -> Result<void> {
        if (jsonx::KeyEqualFold(k, "key")) return getString(m, "secrets.key", s.Key);
        if (jsonx::KeyEqualFold(k, "since")) return getTime(m, "secrets.since", s.Since);
        return {};
      });
      if (!r) return r;
    } else if (!e.is_null()) {
      return errs::New("node: an access secret is a string or an object");
    }
    out.push_back(std::move(s));
  }
  return {};
}

// Checks only the JSON form and the member types; ranges and required fields are left to parse.
Result<Config> decodeDocument(std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  // The text must be one complete JSON value. Anything but white space after it is an error.
  p.write(text.data(), text.size(), ec);
  if (ec) return errs::Errorf("%w: %s", ErrConfig, ec.message());
  json::value v = p.release();
  if (!v.is_object()) return errs::Errorf("%w: %s", ErrConfig, typeErr(kindName(v), "", "Config").Message());
  Config c;
  auto r = eachMember(v.get_object(), [&](std::string_view k, const json::value& m) -> Result<void> {
    if (jsonx::KeyEqualFold(k, "host")) return getString(m, "host", c.Host);
    if (jsonx::KeyEqualFold(k, "label")) return getString(m, "label", c.Label);
    if (jsonx::KeyEqualFold(k, "sni")) return getString(m, "sni", c.SNI);
    if (jsonx::KeyEqualFold(k, "key")) return getString(m, "key", c.Key);
    if (jsonx::KeyEqualFold(k, "secrets")) return decodeSecrets(m, c.Secrets);
    if (jsonx::KeyEqualFold(k, "cert")) return getString(m, "cert", c.Cert);
    if (jsonx::KeyEqualFold(k, "certKey")) return getString(m, "certKey", c.CertKey);
    if (jsonx::KeyEqualFold(k, "ports")) return getString(m, "ports", c.Ports);
    if (jsonx::KeyEqualFold(k, "listen")) return getString(m, "listen", c.Listen);
    if (jsonx::KeyEqualFold(k, "flowPorts")) return getString(m, "flowPorts", c.FlowPorts);
    if (jsonx::KeyEqualFold(k, "allowPrivate")) return getBool(m, "allowPrivate", c.AllowPrivate);
    if (jsonx::KeyEqualFold(k, "locked")) return getBool(m, "locked", c.Locked);
    if (jsonx::KeyEqualFold(k, "limits")) return decodeLimits(m, c.Limits);
    // Unknown members are passed over, so a file that has them still loads.
    return {};
  });
  if (!r) return errs::Errorf("%w: %w", ErrConfig, r.error());
  return c;
}

// The error does not quote the text, which may be a private key or an access secret.
Result<std::array<uint8_t, 32>> decodeKey32(std::string_view text) {
  auto b = b64::RawURLDecode(text);
  if (!b || b->size() != 32) return errs::New("not a 32-byte key");
  std::array<uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Takes a range or a single port: "50000-50100" gives that pair, and "50000" gives 50000 for both
// ends. "0-10", "20-10" and "1-2-3" are refused, and empty text stands for defaultFlowPorts.
Result<std::pair<uint16_t, uint16_t>> parseFlowPorts(std::string_view text) {
  if (text.empty()) text = defaultFlowPorts;
  auto bad = [] {
    return errs::Errorf("%w: flowPorts must be a range of UDP ports such as %s", ErrConfig, defaultFlowPorts);
  };
  auto dash = text.find('-');
  std::string_view a = text.substr(0, dash), b = dash == std::string_view::npos ? a : text.substr(dash + 1);
  auto num = [](std::string_view s, uint16_t& out) {
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    // Reading into a uint16_t makes a number above 65535 fail here, and the end check below
    // refuses trailing characters.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  uint16_t lo = 0, hi = 0;
  if (!num(a, lo) || !num(b, hi) || lo < 1 || hi < lo) return bad();
  return std::pair{lo, hi};
}

// One row ties a member's name to where it is read from, where it is stored and the range allowed,
// both ends included.
struct limitRange {
  std::string_view key;
  int64_t Limits::*field;
  int64_t resolvedLimits::*out;
  int64_t lo, hi;
};

}  // namespace

// Starts from the defaults of resolvedLimits and the memory budget chosen for this system, then
// lays the configured limits over them.
Result<resolvedLimits> resolve(const std::optional<Limits>& in) {
  resolvedLimits r;
  r.BudgetFrom = chooseMemoryBudget(systemMemorySources());
  // Whole MiB, rounded down: 1610612736 bytes give 1536.
  r.BudgetMiB = int64_t(r.BudgetFrom.bytes >> 20);
  if (!in) return r;
  // A new integer limit needs a row here as well as a line in decodeLimits and in encodeConfig.
  static const limitRange ranges[] = {
      {"preAuth", &Limits::PreAuth, &resolvedLimits::PreAuth, 16, 65536},
      {"perPrefix", &Limits::PerPrefix, &resolvedLimits::PerPrefix, 1, 65536},
      {"lingering", &Limits::Lingering, &resolvedLimits::Lingering, 1, 1048576},
      {"rateTable", &Limits::RateTable, &resolvedLimits::RateTable, 16, 1048576},
      {"rateBurst", &Limits::RateBurst, &resolvedLimits::RateBurst, 1, 65536},
      {"budgetMiB", &Limits::BudgetMiB, &resolvedLimits::BudgetMiB, 16, 65536},
  };
  for (const auto& lr : ranges) {
    int64_t v = (*in).*lr.field;
    // Zero means not set and keeps the default, so a 0 in the file is not an error even where the
    // range starts at 16.
    if (v == 0) continue;
    if (v < lr.lo || v > lr.hi) return errs::Errorf("%w: limits.%s must be from %d to %d", ErrConfig, lr.key, lr.lo, lr.hi);
    r.*lr.out = v;
  }
  double rate = in->RatePerSecond;
  if (rate != 0) {
    // Written as a negated range so that a NaN, which fails every comparison, is refused as well.
    if (!(rate > 0 && rate <= 1000)) return errs::Errorf("%w: limits.ratePerSecond must be above 0 and at most 1000", ErrConfig);
    r.RatePerSecond = rate;
  }
  // Compares the values after defaults are filled in, so setting only one of the two can fail
  // against the other's default. With preAuth at 16, a perPrefix of 32 is refused although it lies
  // in its own range.
  if (r.PerPrefix > r.PreAuth) return errs::Errorf("%w: limits.perPrefix exceeds limits.preAuth", ErrConfig);
  // Keeps bytes and source in step with a configured BudgetMiB: 16 becomes 16777216 bytes, with
  // "limits.budgetMiB" as the source.
  if (in->BudgetMiB != 0) r.BudgetFrom = memoryBudgetChoice{uint64_t(r.BudgetMiB) << 20, "limits.budgetMiB"};
  return r;
}

// Later steps rely on earlier ones: the port overlap check needs both the transports and the flow
// range, and linkRecord at the end needs the key, secrets, transports and pin. Errors for the key,
// secrets and certificate name only the field, not its content.
Result<parsed> parse(const Config& c) {
  parsed p;
  auto key = decodeKey32(c.Key);
  if (!key) return errs::Errorf("%w: key", ErrConfig);
  auto pair = handshake::KeyPairFrom(secret::KeyFromArray(*key));
  if (!pair) return errs::Errorf("%w: key", ErrConfig);
  p.key = *pair;

  if (c.Secrets.empty() || c.Secrets.size() > maxSecrets) return errs::Errorf("%w: secrets", ErrConfig);
  for (const auto& s : c.Secrets) {
    auto k = decodeKey32(s.Key);
    if (!k) return errs::Errorf("%w: secrets", ErrConfig);
    // secrets and since grow together, so an index means the same entry in both.
    p.secrets.push_back(*k);
    p.since.push_back(s.Since);
  }

  auto all = link::ParseTransports(c.Ports);
  if (!all) return errs::Errorf("%w: ports: %w", ErrConfig, all.error());
  p.all = *all;
  std::vector<uint16_t> seen;
  for (const auto& t : p.all) {
    // TCP and TLS both listen on a TCP port, so they share one list of used ports: the same number
    // under both kinds is refused. Other kinds stay in p.all but not in p.transports.
    if (t.Kind != link::TCP && t.Kind != link::TLS) continue;
    if (std::find(seen.begin(), seen.end(), t.Port) != seen.end())
      return errs::Errorf("%w: ports: tcp port %d is named twice", ErrConfig, t.Port);
    seen.push_back(t.Port);
    p.transports.push_back(t);
  }
  p.udpPorts = link::UDPPorts(p.all);
  std::string text = link::FormatTransports(p.all);
  // A port list that is too long is not an error; announce just stays unset.
  if (text.size() <= maxAnnounce) p.announce = text;

  auto pin = carrier::Pin(c.Cert);
  if (!pin || !carrier::ServerTLS(c.Cert, c.CertKey)) return errs::Errorf("%w: certificate", ErrConfig);
  p.pin = *pin;

  auto limits = resolve(c.Limits);
  if (!limits) return limits.error();
  p.limits = *limits;

  if (!c.Listen.empty()) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(c.Listen, ec);
    if (ec) return errs::Errorf("%w: listen must be an IP address", ErrConfig);
    p.listen = a;
  }

  auto flow = parseFlowPorts(c.FlowPorts);
  if (!flow) return flow.error();
  p.flowLow = flow->first;
  p.flowHigh = flow->second;

  for (const auto& t : p.all) {
    if (t.Kind != link::UDP) continue;
    // Last is 0 for a single port, which then counts as a range of one.
    uint16_t last = t.Last ? t.Last : t.Port;
    // Two ranges overlap when each starts no later than the other ends. Against flow ports
    // 50000-50100, UDP 49990-50000 is refused, since 49990 <= 50100 and 50000 <= 50000, while port
    // 50101 alone passes.
    if (t.Port <= p.flowHigh && p.flowLow <= last)
      return errs::Errorf("%w: ports: %s overlaps flowPorts %d-%d", ErrConfig, link::FormatTransports({t}), p.flowLow,
                          p.flowHigh);
  }

  // The record itself is dropped. It is built to run the link's own validation, so a host, label
  // or SNI that no link could carry is found at load and not when a link is asked for.
  auto l = linkRecord(c, p);
  if (!l) return errs::Errorf("%w: %w", ErrConfig, l.error());
  return p;
}

// Expects a parsed whose key, secrets, all and pin are filled in. parse calls it on its own
// unfinished value, so it must not use fields that are set later.
Result<link::Link> linkRecord(const Config& c, const parsed& p) {
  link::Link l;
  l.Host = c.Host;
  l.NodeKey = p.key.Public;
  // The first secret is the newest, because rotateSecrets puts the fresh one at the front.
  if (!p.secrets.empty()) l.Secret = secret::KeyFromArray(p.secrets[0]);
  l.Transports = p.all;
  l.Pin = p.pin;
  l.SNI = c.SNI;
  l.Label = c.Label;
  if (auto v = l.Validate(); !v) return v.error();
  return l;
}

Result<SecretLink> linkOf(const Config& c, const parsed& p) {
  auto l = linkRecord(c, p);
  if (!l) return l.error();
  auto text = l->Encode();
  if (!text) return text.error();
  return SecretLink(std::move(*text));
}

// Parses again from c, so it needs no earlier load; callers that already hold a parsed can use
// linkOf.
Result<SecretLink> Link(const Config& c) {
  auto p = parse(c);
  if (!p) return p.error();
  return linkOf(c, *p);
}

// A file that is too large or not a regular file counts as a configuration error. Other failures,
// such as a missing file, keep their own error so callers can tell them apart.
Result<std::string> readBounded(const std::string& path, unsigned* mode) {
  auto r = config::ReadFileBounded(path, maxFileSize, mode);
  if (!r && errs::Is(r.error(), config::ErrTooLarge))
    return errs::Errorf("%w: %s is larger than %d bytes", ErrConfig, path, maxFileSize);
  if (!r && errs::Is(r.error(), config::ErrNotRegular)) return errs::Errorf("%w: %w", ErrConfig, r.error());
  return r;
}

// Text to checked configuration without touching the disk, so editConfigFields can use it on
// edited text before that is written.
Result<std::pair<Config, parsed>> decodeConfig(std::string_view text) {
  auto c = decodeDocument(text);
  if (!c) return c.error();
  auto p = parse(*c);
  if (!p) return p.error();
  return std::pair{std::move(*c), std::move(*p)};
}

Result<std::pair<Config, parsed>> loadConfigFile(const std::string& path, unsigned* mode) {
  auto text = readBounded(path, mode);
  if (!text) return text.error();
  return decodeConfig(*text);
}

// Gives up the parsed part, but the whole check has still run, so a Config from here has passed
// parse.
Result<Config> LoadConfig(const std::string& path, unsigned* mode) {
  auto r = loadConfigFile(path, mode);
  if (!r) return r.error();
  return std::move(r->first);
}

namespace {

// Writes the object form even for a secret read as a bare string. since is left out when it is not
// known, so it is read back as unset.
json::value secretValue(const AccessSecret& s) {
  json::object o;
  o["key"] = s.Key;
  if (s.Since.Set) o["since"] = FormatRFC3339(s.Since.UTC());
  return o;
}

json::value secretsValue(const std::vector<AccessSecret>& list) {
  json::array a;
  for (const auto& s : list) a.push_back(secretValue(s));
  return a;
}

json::value numberValue(double d) {
  // Whole rates are written without a fraction: 5.0 becomes 5, while 2.5 stays a double. getFloat
  // reads both.
  if (d == double(int64_t(d)) && d > -1e15 && d < 1e15) return json::value(int64_t(d));
  return json::value(d);
}

}  // namespace

// Optional fields at their empty or zero value are left out, as decodeDocument yields the same
// value for an absent member. Members unknown to Config are not written, so changing an existing
// file is better done through editConfigFields, which keeps them.
std::string encodeConfig(const Config& c) {
  json::object o;
  o["host"] = c.Host;
  if (!c.Label.empty()) o["label"] = c.Label;
  if (!c.SNI.empty()) o["sni"] = c.SNI;
  o["key"] = c.Key;
  o["secrets"] = secretsValue(c.Secrets);
  o["cert"] = c.Cert;
  o["certKey"] = c.CertKey;
  o["ports"] = c.Ports;
  if (!c.Listen.empty()) o["listen"] = c.Listen;
  if (!c.FlowPorts.empty()) o["flowPorts"] = c.FlowPorts;
  if (c.AllowPrivate) o["allowPrivate"] = true;
  if (c.Locked) o["locked"] = true;
  if (c.Limits) {
    const Limits& l = *c.Limits;
    json::object lo;
    if (l.PreAuth) lo["preAuth"] = l.PreAuth;
    if (l.PerPrefix) lo["perPrefix"] = l.PerPrefix;
    if (l.Lingering) lo["lingering"] = l.Lingering;
    if (l.RateTable) lo["rateTable"] = l.RateTable;
    if (l.RateBurst) lo["rateBurst"] = l.RateBurst;
    if (l.RatePerSecond != 0) lo["ratePerSecond"] = numberValue(l.RatePerSecond);
    if (l.BudgetMiB) lo["budgetMiB"] = l.BudgetMiB;
    o["limits"] = std::move(lo);
  }
  return jsonx::IndentJSON(jsonx::CompactJSON(o), "", "  ") + "\n";
}

// Mode 0600 because the text holds the private key and the access secrets.
Result<void> writeKeepingOwner(const std::string& path, std::string_view data) {
  return config::WriteFileAtomic(path, data, 0600, {config::KeepOwner});
}

Result<void> Save(const Config& c, const std::string& path) {
  // Checked first, so an invalid Config creates neither directories nor a file.
  if (auto p = parse(c); !p) return p.error();
  std::string text = encodeConfig(c);
  if (auto r = mkdirAll(dirOf(path)); !r) return r;
  return writeKeepingOwner(path, text);
}

// Makes a new key pair, one access secret that is current from now on, and a certificate for host.
// Nothing is stored; the closing parse is what checks host, ports and label from the caller.
Result<Config> Init(std::string_view host, std::string_view ports, std::string_view label) {
  auto pair = handshake::GenerateKeyPair();
  if (!pair) return pair.error();
  auto sec = secret::RandomKey();
  if (!sec) return sec.error();
  auto cert = carrier::GenerateCertificate(host);
  if (!cert) return cert.error();
  Config c;
  c.Host = std::string(host);
  c.Label = std::string(label);
  c.Key = b64::RawURLEncode(pair->Private.Reveal());
  c.Secrets.push_back(AccessSecret{b64::RawURLEncode(sec->Reveal()), NowUTC()});
  c.Cert = cert->CertificatePEM;
  c.CertKey = cert->KeyPEM;
  c.Ports = std::string(ports);
  if (auto p = parse(c); !p) return p.error();
  return c;
}

Result<SecretLink> CreateConfig(const std::string& path, bool force, std::string_view host, std::string_view ports,
                                std::string_view label, bool allowPrivate) {
  auto exists = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  // An early refusal, before any directory is made or the lock is taken.
  if (exists() && !force) return errs::Errorf("%w: %s", ErrConfigExists, path);
  std::string dir = dirOf(path);
  if (auto r = mkdirAll(dir); !r) return r.error();
  // Zero wait: if the lock is held, as by a running node, this fails at once, and force does not
  // get past it.
  auto lock = LockConfigDir(dir, std::chrono::milliseconds(0));
  if (!lock) return lock.error();
  // Asked again under the lock, since another process may have created the file after the first
  // check. Without this its keys would be overwritten.
  if (exists() && !force) return errs::Errorf("%w: %s", ErrConfigExists, path);
  auto c = Init(host, ports, label);
  if (!c) return c.error();
  c->AllowPrivate = allowPrivate;
  if (auto s = Save(*c, path); !s) return s.error();
  return Link(*c);
}

// Field edits.

Result<std::vector<jsonField>> readFields(std::string_view text) {
  // Splits the top level of the object into keys and the raw text of their values, in file order
  // and with duplicates kept. Raw text lets members that are not edited, unknown ones too, pass
  // through without being converted. Text after the closing brace is not looked at; decodeDocument
  // has that check.
  auto notObject = [] { return errs::Errorf("%w: not a JSON object", ErrConfig); };
  size_t pos = 0;
  auto skipWS = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) pos++;
  };
  // One whole JSON value at pos, as raw text; the reader stops at its end.
  auto value = [&]() -> Result<std::pair<json::value, std::string>> {
    skipWS();
    auto one = jsonx::parseOne(text.substr(pos));
    if (!one) return one.error();
    std::string raw(text.substr(pos, one->second));
    // The parser may also consume white space after the value, which must not become part of the
    // stored text.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
      raw.pop_back();
    pos += one->second;
    return std::pair{std::move(one->first), std::move(raw)};
  };
  skipWS();
  if (pos >= text.size() || text[pos] != '{') return notObject();
  pos++;
  std::vector<jsonField> out;
  for (bool first = true;; first = false) {
    skipWS();
    // Tested before the comma, so "{}" gives an empty list. In {"a":1,} the brace after the comma
    // is instead met by the quote check below and refused.
    if (pos < text.size() && text[pos] == '}') return out;
    if (!first) {
      if (pos >= text.size() || text[pos] != ',') return notObject();
      pos++;
      skipWS();
    }
    // value() would accept any JSON value, so this makes sure the key is a string before
    // get_string is used on it.
    if (pos >= text.size() || text[pos] != '"') return notObject();
    auto key = value();
    if (!key) return key.error();
    skipWS();
    if (pos >= text.size() || text[pos] != ':') return notObject();
    pos++;
    auto v = value();
    if (!v) return v.error();
    out.push_back(jsonField{std::string(key->first.get_string()), std::move(v->second)});
  }
}

// One member per line, indented by two spaces: a field a with value 1 gives an opening brace, the
// line "a": 1 and a closing brace with a newline. Nested values are indented to match.
std::string writeFields(const std::vector<jsonField>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += ",";
    out += "\n  " + jsonx::QuoteJSON(fields[i].key) + ": " + jsonx::IndentJSON(fields[i].value, "  ", "  ");
  }
  out += "\n}\n";
  return out;
}

// Replaces the value in place and keeps the key's spelling and position; a key not found is added
// at the end.
Result<std::string> patchField(std::string_view text, std::string_view key, const json::value& value) {
  std::string encoded = jsonx::CompactJSON(value);
  auto fields = readFields(text);
  if (!fields) return fields.error();
  bool matched = false;
  // Sets every member that matches, not just the first. Otherwise a later duplicate in another
  // case, such as "Locked" after "locked", would win on loading and undo the edit.
  for (auto& f : *fields) {
    if (jsonx::KeyEqualFold(f.key, key)) {
      f.value = encoded;
      matched = true;
    }
  }
  if (!matched) fields->push_back(jsonField{std::string(key), encoded});
  return writeFields(*fields);
}

// Reads the file, lets edit choose its changes from the current Config, patches the text and
// writes it with write. The returned pair describes the text as written.
Result<std::pair<Config, parsed>> editConfigFields(const std::string& path, const writeFunc& write,
                                                   const std::function<std::vector<configEdit>(const Config&)>& edit) {
  auto text = readBounded(path);
  if (!text) return errs::Errorf("%w: %w", ErrPersist, text.error());
  // The file must be valid before the edit as well, so an edit cannot be used to repair a broken
  // one.
  auto current = decodeConfig(*text);
  if (!current) return current.error();
  std::string patched = *text;
  // Each edit works on the text left by the one before, so of two edits to the same key the last
  // one counts. With no edits the text is written back unchanged.
  for (const auto& e : edit(current->first)) {
    auto next = patchField(patched, e.key, e.value);
    if (!next) return errs::Is(next.error(), ErrConfig) ? next.error() : errs::Errorf("%w: %w", ErrConfig, next.error());
    patched = std::move(*next);
  }
  // The patched text goes through the full check before write. A fault found here comes from the
  // new values, as the old text has just passed, and so it gets its own error through
  // invalidSetting.
  auto result = decodeConfig(patched);
  if (!result) return invalidSetting(result.error());
  if (auto w = write(path, patched); !w) return errs::Errorf("%w: %w", ErrPersist, w.error());
  return result;
}

Result<std::pair<Config, parsed>> editConfig(const std::string& path, const writeFunc& write,
                                             const std::function<configEdit(const Config&)>& edit) {
  return editConfigFields(path, write, [&](const Config& c) { return std::vector<configEdit>{edit(c)}; });
}

// Puts the fresh secret first and keeps the newest of the current ones behind it, never more than
// maxSecrets in all. current must be ordered newest first.
rotation rotateSecrets(const std::vector<AccessSecret>& current, const std::array<uint8_t, 32>& fresh, Time now) {
  rotation r;
  r.secrets.push_back(AccessSecret{b64::RawURLEncode(fresh), now});
  // One place is taken by the fresh secret. If maxSecrets were 3, a list of 3 would keep entries 0
  // and 1 and drop entry 2.
  size_t keep = std::min<size_t>(current.size(), maxSecrets - 1);
  for (size_t i = 0; i < keep; i++) r.secrets.push_back(current[i]);
  // Nothing was pushed out, so dropped and cutoff keep their initial values.
  if (current.size() < maxSecrets) return r;
  r.dropped = true;
  // Used only when no kept entry has a known time.
  r.cutoff = now;
  // The oldest kept entry that knows when it became current, looking from
  // the oldest towards the newest.
  for (size_t i = keep; i-- > 0;) {
    if (current[i].Since.Set) {
      // An entry became current when the next older one was replaced, so for the oldest kept entry
      // this is when the newest dropped secret stopped being current.
      r.cutoff = current[i].Since;
      break;
    }
  }
  return r;
}

// Tells whether a port in the list lies in the range from which the system picks local ports. The
// list must be sorted in ascending order for the binary search below.
Result<ephemeralRange> ephemeralOverlap(const std::vector<uint16_t>& ascending) {
  std::ifstream in(ephemeralRangePath);
  // A failed stream open need not set errno, so ENOENT stands in when it is 0.
  if (!in) return errs::Errorf("node: ephemeral port range: %w", errs::PathError(errno ? errno : ENOENT, "open", ephemeralRangePath));
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> fields;
  std::string f;
  while (ss >> f) fields.push_back(f);
  if (fields.size() != 2) return errs::Errorf("node: %s does not hold two port numbers", ephemeralRangePath);
  int64_t v[2];
  for (int i = 0; i < 2; i++) {
    auto [p, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v[i]);
    if (ec != std::errc() || p != fields[i].data() + fields[i].size())
      return errs::Errorf("node: %s: %w", ephemeralRangePath, errs::New(fmt::format("invalid number {}", gofmt::Quote(fields[i]))));
  }
  // Also makes the cast to uint16_t below lossless, since both ends now lie from 1 to 65535.
  if (v[0] < 1 || v[1] < v[0] || v[1] > 65535)
    return errs::Errorf("node: %s holds %d-%d, not a port range", ephemeralRangePath, v[0], v[1]);
  ephemeralRange r{false, int(v[0]), int(v[1])};
  // Finds the first port not below the range; if that one is above the end, so are those after it.
  // For 32768-60999 and ports 443 and 40000 it finds 40000, which is at most 60999, so they
  // overlap.
  auto it = std::lower_bound(ascending.begin(), ascending.end(), uint16_t(v[0]));
  r.overlap = it != ascending.end() && *it <= v[1];
  return r;
}

// Only UDP ports are compared; TCP and TLS entries in the text are parsed but play no part in the
// answer.
Result<ephemeralRange> EphemeralOverlap(std::string_view ports) {
  auto all = link::ParseTransports(ports);
  if (!all) return errs::Errorf("%w: ports: %w", ErrConfig, all.error());
  return ephemeralOverlap(link::UDPPorts(*all));
}

}  // namespace vrx::node
