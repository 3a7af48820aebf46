/*
 * Turns the text of engine.json into a validated Engine and back. Reading runs from load through
 * readBounded to decode, which scans the raw text, parses it over the defaults, migrates old
 * schemas, sorts and validates. Writing runs from Save through encode to writeEngine, on a sorted
 * copy that has to validate before it is formatted. Both directions share canonicalRules,
 * CanonicalDNS and Validate, so a document is held to the same form whether it comes from disk or
 * goes to it.
 */
#include "engine/internal/config/document.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/json/parse.hpp>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/read.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"

namespace vrx::config {

namespace json = boost::json;

// ---- Writing ----

namespace {

// Builds compact JSON by appending. One flag is enough for all nesting levels, because a closed
// container counts as an element already written in its parent. For {"a":[1],"b":2}, the ']'
// leaves first false, so key("b") puts the comma before itself.
struct writer {
  std::string out;
  bool first = true;

  // Writes no comma itself. Inside a list the caller has to call sep first; right after a key none
  // is due.
  void open(char c) {
    out.push_back(c);
    first = true;
  }
  void close(char c) {
    out.push_back(c);
    first = false;
  }
  void sep() {
    if (!first) out.push_back(',');
    first = false;
  }
  void key(std::string_view k) {
    sep();
    jsonx::AppendString(out, k);
    out.push_back(':');
    first = true;  // the value that follows needs no comma
  }
  void str(std::string_view s) {
    sep();
    jsonx::AppendString(out, s);
  }
  void raw(std::string_view s) {
    sep();
    out += s;
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void num(int64_t n) { raw(std::to_string(n)); }
  void unum(uint64_t n) { raw(std::to_string(n)); }
  void dur(Duration d) { str(MarshalText(d)); }
  // An empty list is written as [], unlike strsIf, which drops the member together with its key.
  void strs(const std::vector<std::string>& list) {
    sep();
    open('[');
    for (const auto& s : list) str(s);
    close(']');
  }
  // Members written only when not empty.
  void strIf(std::string_view k, std::string_view v) {
    if (v.empty()) return;
    key(k);
    str(v);
  }
  void strsIf(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k);
    strs(v);
  }
};

void writeRule(writer& w, const policy::Rule& r) {
  // Right after a key or an opening bracket this adds nothing, so the same function serves the
  // first record and the later ones.
  w.sep();
  w.open('{');
  // The comma operator runs key before the value, so the pair always lands in the text in that
  // order.
  w.key("id"), w.str(r.ID);
  w.key("order"), w.num(r.Order);
  w.strsIf("apps", r.Apps);
  w.strsIf("domains", r.Domains);
  w.strsIf("ips", r.IPs);
  w.strsIf("ports", r.Ports);
  w.strIf("network", r.Network);
  w.key("action"), w.str(r.Action);
  w.strIf("node", r.Node);
  w.close('}');
}

void writeRules(writer& w, const std::vector<policy::Rule>& rules) {
  w.sep();
  w.open('[');
  for (const auto& r : rules) writeRule(w, r);
  w.close(']');
}

void writeDNSRules(writer& w, const std::vector<DNSRule>& rules) {
  w.sep();
  w.open('[');
  for (const auto& r : rules) {
    w.sep();
    w.open('{');
    w.key("id"), w.str(r.ID);
    w.key("order"), w.num(r.Order);
    w.strsIf("domains", r.Domains);
    w.key("action"), w.str(r.Action);
    w.strIf("server", r.Server);
    w.close('}');
  }
  w.close(']');
}

void writeNode(writer& w, const Node& n) {
  w.sep();
  w.open('{');
  w.key("id"), w.str(n.ID);
  w.strIf("label", n.Label);
  w.key("host"), w.str(n.Host);
  w.key("nodeKey"), w.str(n.NodeKey);
  w.key("transports"), w.str(n.Transports);
  w.strIf("pin", n.Pin);
  w.strIf("sni", n.SNI);
  w.key("secret"), w.str(n.Secret);
  w.key("enabled"), w.boolean(n.Enabled);
  // Only overrides that are set are written. The test is the Set flag and not the value, so an
  // override of 0 survives a round trip and stays distinct from no override.
  if (const auto& c = n.Carriers; !c.Empty()) {
    w.key("carriers");
    w.open('{');
    // The comma operator keeps both calls under the unbraced condition; as two statements, the
    // value would be written without its key.
    if (c.Mode.Set) w.key("mode"), w.str(c.Mode.Value);
    if (c.UDP.Set) w.key("udp"), w.num(c.UDP.Value);
    if (c.Target.Set) w.key("target"), w.num(c.Target.Value);
    if (c.MaxAge.Set) w.key("maxAge"), w.dur(c.MaxAge.Value);
    if (c.ByteBudget.Set) w.key("byteBudget"), w.unum(c.ByteBudget.Value);
    w.close('}');
  }
  w.close('}');
}

// These names have to agree with SettingKeys, which the reader matches against. A name written
// here that is absent there would be refused as an unknown key on the next load. The function
// calls no sep, so it has to follow a key.
void writeSettings(writer& w, const Settings& s) {
  w.open('{');
  w.key("inbound.listen"), w.str(s.InboundListen);
  w.key("inbound.allowLan"), w.boolean(s.AllowLan);
  w.key("inbound.username"), w.str(s.Username);
  w.key("inbound.password"), w.str(s.Password);
  w.key("inbound.waitEstablished"), w.boolean(s.WaitEstablished);
  w.key("tunnel.failMode"), w.str(s.FailMode);
  w.key("tunnel.failClosedWait"), w.dur(s.FailClosedWait);
  w.key("defaultAction");
  w.open('{');
  w.key("action"), w.str(s.DefaultAction.Action);
  w.strIf("node", s.DefaultAction.Node);
  w.close('}');
  w.key("carriers.mode"), w.str(s.CarriersMode);
  w.key("carriers.udp"), w.num(s.CarriersUDP);
  w.key("carriers.target"), w.num(s.CarriersTarget);
  w.key("carriers.maxAge"), w.dur(s.CarriersMaxAge);
  w.key("carriers.byteBudget"), w.unum(s.CarriersByteBudget);
  w.key("memory.budgetMiB"), w.num(s.MemoryBudgetMiB);
  w.key("memory.softLimitMiB"), w.num(s.SoftLimitMiB);
  w.key("log.level"), w.str(s.LogLevel);
  w.key("capture.enabled"), w.boolean(s.CaptureEnabled);
  w.key("dns.default"), w.str(s.DNSDefault);
  w.key("dns.routeDirect"), w.str(s.DNSRouteDirect);
  w.key("dns.routeNode"), w.str(s.DNSRouteNode);
  w.key("dns.tunnel"), w.strs(s.DNSTunnel);
  w.key("geo.siteUrl"), w.str(s.GeoSiteURL);
  w.key("geo.ipUrl"), w.str(s.GeoIPURL);
  w.key("geo.updateInterval"), w.dur(s.GeoUpdateInterval);
  w.close('}');
}

std::string writeEngine(const Engine& e) {
  writer w;
  w.open('{');
  // The constant is written, not e.Version, so the file carries the current schema number whatever
  // the caller left in the field.
  w.key("version"), w.num(Version);
  w.key("desired");
  w.open('{');
  w.key("connected"), w.boolean(e.Desired.Connected);
  w.key("selection"), w.str(e.Desired.Selection);
  w.close('}');
  w.key("settings");
  writeSettings(w, e.Settings);
  w.key("nodes");
  w.open('[');
  for (const auto& n : e.Nodes) writeNode(w, n);
  w.close(']');
  w.key("rules");
  writeRules(w, e.Rules);
  w.key("dnsServers");
  w.open('[');
  for (const auto& s : e.DNSServers) {
    w.sep();
    w.open('{');
    w.key("id"), w.str(s.ID);
    w.strIf("label", s.Label);
    w.key("address"), w.str(s.Address);
    w.key("transport"), w.str(s.Transport);
    w.key("path"), w.str(s.Path);
    w.strIf("node", s.Node);
    w.close('}');
  }
  w.close(']');
  w.key("dnsRules");
  writeDNSRules(w, e.DNSRules);
  w.close('}');
  // Indentation is applied to the finished compact text, so none of the write functions deals with
  // white space or depth.
  return jsonx::IndentJSON(w.out, "", "  ") + "\n";
}

}  // namespace

// Measures the list by really writing it. The two-space prefix stands for the level at which the
// list sits inside the top-level object, so that indentation is counted; the key before the list
// is not.
size_t writtenRulesSize(const std::vector<policy::Rule>& rules) {
  writer w;
  writeRules(w, rules);
  return jsonx::IndentJSON(w.out, "  ", "  ").size();
}

size_t writtenDNSRulesSize(const std::vector<DNSRule>& rules) {
  writer w;
  writeDNSRules(w, rules);
  return jsonx::IndentJSON(w.out, "  ", "  ").size();
}

// ---- Reading ----

namespace {

using Kind = jsonx::ScanVisitor::Kind;

// The few values looked at before anything else: the schema version, and
// whether "rules" and settings' "defaultAction" are present at all.
struct preRead : jsonx::ScanVisitor {
  // Stays 0 when the member is absent or null, which decode then treats as older than every schema
  // it migrates.
  int64_t version = 0;
  bool rules = false;
  bool defaultAction = false;
  Error err;

  int top = -1;  // the top-level member being read
  // Set when the value of settings arrives, which has to happen before the keys inside it are
  // reported, since Key depends on it.
  bool settingsObject = false;

  void fail(std::string text) {
    if (!err) err = errs::New(std::move(text));
  }
  // For {"settings":{"defaultAction":{}}} the calls are Key at depth 1, which sets top to 1, then
  // Value at depth 1, which sets settingsObject, then Key at depth 2, which sets defaultAction.
  // Keys at depth 2 under other members are passed over.
  void Key(size_t depth, std::string_view key) override {
    static constexpr std::string_view names[] = {"version", "settings", "rules"};
    if (depth == 1) {
      top = jsonx::MatchKey(names, key);
      // The key alone counts, so "rules": null is present and yields an empty list, whereas
      // leaving the member out yields the default rules.
      if (top == 2) rules = true;
    } else if (depth == 2 && top == 1 && settingsObject) {
      static constexpr std::string_view inner[] = {"defaultAction"};
      if (jsonx::MatchKey(inner, key) == 0) defaultAction = true;
    }
  }
  void Value(size_t depth, Kind kind, int64_t i, uint64_t u) override {
    if (depth == 0) {
      if (kind != Kind::Object) fail("json: the document is not a JSON object");
      return;
    }
    if (depth != 1) return;
    if (top == 0) {
      if (kind == Kind::Int) version = i;
      else if (kind != Kind::Null) fail("json: version: want an integer");
    } else if (top == 1) {
      settingsObject = kind == Kind::Object;
      if (kind != Kind::Object && kind != Kind::Null) fail("json: settings: want an object");
    }
  }
};

// The reader of the value tree, with the path of the value for its errors.
struct reader {
  Error err;

  // Returns false so that a caller can record the error and leave in one return statement.
  bool fail(std::string text) {
    if (!err) err = errs::New("json: " + text);
    return false;
  }
  // Joins with a dot unless the path is empty: at("settings", "dns.tunnel") gives
  // settings.dns.tunnel, and at("", "nodes") gives nodes.
  static std::string at(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
  }

  bool str(const json::value& v, std::string_view path, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(std::string(path) + ": want a text");
    out = std::string(v.get_string());
    return true;
  }
  bool boolean(const json::value& v, std::string_view path, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return fail(std::string(path) + ": want true or false");
    out = v.get_bool();
    return true;
  }
  // Boost.JSON stores an integer as int64 when it fits, as uint64 when it is above the int64
  // range, and as double when it has a fraction or an exponent. So 9223372036854775808 is refused,
  // and so is 1e3, although its value is whole.
  bool integer(const json::value& v, std::string_view path, int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
      out = v.get_int64();
      return true;
    }
    if (v.is_uint64() || v.is_double()) return fail(std::string(path) + ": want a whole number within 64 bits");
    return fail(std::string(path) + ": want a whole number");
  }
  bool unsignedInt(const json::value& v, std::string_view path, uint64_t& out) {
    if (v.is_null()) return true;
    if (v.is_uint64()) {
      out = v.get_uint64();
      return true;
    }
    // The parser gives small positive numbers as int64, so both kinds have to be accepted: 5
    // arrives here, not in the branch above. A value of -1 falls through to the range message.
    if (v.is_int64() && v.get_int64() >= 0) {
      out = static_cast<uint64_t>(v.get_int64());
      return true;
    }
    if (v.is_int64() || v.is_double()) return fail(std::string(path) + ": want a whole number from 0 within 64 bits");
    return fail(std::string(path) + ": want a whole number");
  }
  bool duration(const json::value& v, std::string_view path, Duration& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(std::string(path) + ": want a duration text such as 15m0s");
    auto d = UnmarshalText(v.get_string());
    if (!d) return fail(std::string(path) + ": " + d.error().Message());
    out = *d;
    return true;
  }
  bool strs(const json::value& v, std::string_view path, std::vector<std::string>& out) {
    // Cleared first, so a list in the file replaces the default list instead of adding to it, and
    // a null empties it.
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return fail(std::string(path) + ": want a list");
    for (const auto& e : v.get_array()) {
      // Fresh for each element, so a null element becomes an empty text rather than a repeat of
      // the one before.
      std::string s;
      if (!str(e, path, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
  template <class T, class F>
  bool overrideOf(const json::value& v, std::string_view path, Override<T>& out, F read) {
    if (v.is_null()) {
      out = {};
      return true;
    }
    T value{};
    if (!(this->*read)(v, path, value)) return false;
    out = {value, true};
    return true;
  }

  // Calls member(index, value, path) for each member of an object, the key
  // matched to names; a key that matches none is refused. A null leaves the
  // record as it was.
  template <size_t N, class F>
  bool object(const json::value& v, std::string_view path, const std::string_view (&names)[N], F member) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail((path.empty() ? std::string("the document") : std::string(path)) + ": want an object");
    for (const auto& kv : v.get_object()) {
      // The result is the position in names, and that number is what the switch statements of the
      // callers select on.
      int i = jsonx::MatchKey(names, kv.key());
      if (i < 0) {
        return fail("unknown key " + gofmt::Quote(kv.key()) +
                    (path.empty() ? std::string() : " in " + std::string(path)));
      }
      // Built from the table's spelling, so an error path reads the same whatever letter case the
      // document used.
      std::string p = at(path, names[i]);
      if (!member(i, kv.value(), p)) return false;
    }
    return true;
  }

  // A list of records, each starting empty.
  template <class T, class F>
  bool list(const json::value& v, std::string_view path, std::vector<T>& out, F element) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) return fail(std::string(path) + ": want a list");
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      // Each record is built apart and appended only once it has been read in full. Its path
      // carries the zero-based index, so a bad host in the third node is reported under
      // nodes[2].host.
      T x{};
      std::string p = std::string(path) + "[" + std::to_string(i++) + "]";
      if (!element(e, p, x)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }

  bool rule(const json::value& v, std::string_view path, policy::Rule& r) {
    // The case numbers below are positions in this table, and default takes the last name.
    // Inserting or appending a name means renumbering the cases too, or values land in the wrong
    // field without an error.
    static constexpr std::string_view names[] = {"id", "order", "apps", "domains", "ips", "ports", "network", "action", "node"};
    return object(v, path, names, [&](int i, const json::value& m, const std::string& p) {
      switch (i) {
        case 0: return str(m, p, r.ID);
        case 1: return integer(m, p, r.Order);
        case 2: return strs(m, p, r.Apps);
        case 3: return strs(m, p, r.Domains);
        case 4: return strs(m, p, r.IPs);
        case 5: return strs(m, p, r.Ports);
        case 6: return str(m, p, r.Network);
        case 7: return str(m, p, r.Action);
        default: return str(m, p, r.Node);
      }
    });
  }

  bool node(const json::value& v, std::string_view path, Node& n) {
    static constexpr std::string_view names[] = {"id",  "label",  "host",    "nodeKey", "transports",
                                                 "pin", "sni",    "secret",  "enabled", "carriers"};
    static constexpr std::string_view carrierNames[] = {"mode", "udp", "target", "maxAge", "byteBudget"};
    return object(v, path, names, [&](int i, const json::value& m, const std::string& p) {
      switch (i) {
        case 0: return str(m, p, n.ID);
        case 1: return str(m, p, n.Label);
        case 2: return str(m, p, n.Host);
        case 3: return str(m, p, n.NodeKey);
        case 4: return str(m, p, n.Transports);
        case 5: return str(m, p, n.Pin);
        case 6: return str(m, p, n.SNI);
        case 7: return str(m, p, n.Secret);
        case 8: return boolean(m, p, n.Enabled);
        default:
          // A nested object with its own table and index k. Its members become overrides, so those
          // not mentioned stay as the fresh node had them.
          return object(m, p, carrierNames, [&](int k, const json::value& c, const std::string& cp) {
            auto& o = n.Carriers;
            switch (k) {
              case 0: return overrideOf(c, cp, o.Mode, &reader::str);
              case 1: return overrideOf(c, cp, o.UDP, &reader::integer);
              case 2: return overrideOf(c, cp, o.Target, &reader::integer);
              case 3: return overrideOf(c, cp, o.MaxAge, &reader::duration);
              default: return overrideOf(c, cp, o.ByteBudget, &reader::unsignedInt);
            }
          });
      }
    });
  }

  bool settings(const json::value& v, Settings& s) {
    static constexpr std::string_view actionNames[] = {"action", "node"};
    // SettingKeys is the table here, so its order is tied to these case numbers. A setting the
    // file omits is never visited and keeps the default that decode put in place.
    return object(v, "settings", SettingKeys, [&](int i, const json::value& m, const std::string& p) {
      switch (i) {
        case 0: return str(m, p, s.InboundListen);
        case 1: return boolean(m, p, s.AllowLan);
        case 2: return str(m, p, s.Username);
        case 3: return str(m, p, s.Password);
        case 4: return boolean(m, p, s.WaitEstablished);
        case 5: return str(m, p, s.FailMode);
        case 6: return duration(m, p, s.FailClosedWait);
        case 7:
          return object(m, p, actionNames, [&](int k, const json::value& a, const std::string& ap) {
            return k == 0 ? str(a, ap, s.DefaultAction.Action) : str(a, ap, s.DefaultAction.Node);
          });
        case 8: return str(m, p, s.CarriersMode);
        case 9: return integer(m, p, s.CarriersUDP);
        case 10: return integer(m, p, s.CarriersTarget);
        case 11: return duration(m, p, s.CarriersMaxAge);
        case 12: return unsignedInt(m, p, s.CarriersByteBudget);
        case 13: return integer(m, p, s.MemoryBudgetMiB);
        case 14: return integer(m, p, s.SoftLimitMiB);
        case 15: return str(m, p, s.LogLevel);
        case 16: return boolean(m, p, s.CaptureEnabled);
        case 17: return str(m, p, s.DNSDefault);
        case 18: return str(m, p, s.DNSRouteDirect);
        case 19: return str(m, p, s.DNSRouteNode);
        case 20: return strs(m, p, s.DNSTunnel);
        case 21: return str(m, p, s.GeoSiteURL);
        case 22: return str(m, p, s.GeoIPURL);
        default: return duration(m, p, s.GeoUpdateInterval);
      }
    });
  }

  bool engine(const json::value& v, Engine& e) {
    static constexpr std::string_view names[] = {"version", "desired",    "settings", "nodes",
                                                 "rules",   "dnsServers", "dnsRules"};
    static constexpr std::string_view desiredNames[] = {"connected", "selection"};
    static constexpr std::string_view serverNames[] = {"id", "label", "address", "transport", "path", "node"};
    static constexpr std::string_view dnsRuleNames[] = {"id", "order", "domains", "action", "server"};
    return object(v, "", names, [&](int i, const json::value& m, const std::string& p) {
      switch (i) {
        // Read for its type check and so that the key is known; decode later overwrites the field.
        case 0: return integer(m, p, e.Version);
        case 1:
          return object(m, p, desiredNames, [&](int k, const json::value& d, const std::string& dp) {
            return k == 0 ? boolean(d, dp, e.Desired.Connected) : str(d, dp, e.Desired.Selection);
          });
        case 2: return settings(m, e.Settings);
        case 3: return list(m, p, e.Nodes, [&](const json::value& x, const std::string& xp, Node& n) {
            return node(x, xp, n);
          });
        case 4: return list(m, p, e.Rules, [&](const json::value& x, const std::string& xp, policy::Rule& r) {
            return rule(x, xp, r);
          });
        case 5:
          return list(m, p, e.DNSServers, [&](const json::value& x, const std::string& xp, DNSServer& s) {
            return object(x, xp, serverNames, [&](int k, const json::value& f, const std::string& fp) {
              // The pointers follow the order of serverNames, so k picks the field directly; the
              // two arrays have to change together.
              std::string* fields[] = {&s.ID, &s.Label, &s.Address, &s.Transport, &s.Path, &s.Node};
              return str(f, fp, *fields[k]);
            });
          });
        default:
          return list(m, p, e.DNSRules, [&](const json::value& x, const std::string& xp, DNSRule& r) {
            return object(x, xp, dnsRuleNames, [&](int k, const json::value& f, const std::string& fp) {
              switch (k) {
                case 0: return str(f, fp, r.ID);
                case 1: return integer(f, fp, r.Order);
                case 2: return strs(f, fp, r.Domains);
                case 3: return str(f, fp, r.Action);
                default: return str(f, fp, r.Server);
              }
            });
          });
      }
    });
  }
};

// Brings values that older schemas allowed into the present ranges, so that such a file still gets
// through validation where it can.
void migrateVersion3(Engine& e) {
  auto& s = e.Settings;
  // Only a budget between the present and the former maximum is lowered. One above the former
  // maximum is left alone, for Validate to judge.
  if (s.MemoryBudgetMiB > maxBudgetMiB && s.MemoryBudgetMiB <= maxVersion3BudgetMiB) s.MemoryBudgetMiB = maxBudgetMiB;
  // Runs after the budget is lowered, so the soft limit is raised only as far as the final budget
  // needs. A limit that is already higher is kept.
  s.SoftLimitMiB = std::max(s.SoftLimitMiB, s.MemoryBudgetMiB + softLimitHeadroomMiB);
  if (!isLogLevel(s.LogLevel)) s.LogLevel = "info";
}

}  // namespace

// The comparison is exact and in lower case: "Info" is not a level, and migrateVersion3 would turn
// it into "info".
bool isLogLevel(std::string_view level) noexcept {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

// Runs the scan that decode runs, with the same nesting bound but without a visitor, and reports a
// syntax error ahead of a shape error.
Result<void> uniqueKeys(std::string_view text) {
  auto r = jsonx::Scan(text, maxNesting);
  if (r.Syntax) return r.Syntax;
  if (r.Shape) return r.Shape;
  return {};
}

std::vector<policy::Rule> canonicalRules(std::vector<policy::Rule> rules) {
  // Stability matters for equal orders: rules A, B and C with orders 5, 1 and 5 become B, A, C, so
  // A stays ahead of C on each load and save.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
  return rules;
}

// Addresses are rewritten and DNS rules sorted, but servers and tunnel resolvers keep the order
// the user gave them.
void CanonicalDNS(Engine& e) {
  for (auto& s : e.DNSServers) s.Address = canonicalDNSAddress(s.Address);
  std::stable_sort(e.DNSRules.begin(), e.DNSRules.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
  for (auto& t : e.Settings.DNSTunnel) t = canonicalDNSAddress(t);
}

// Tries the plain name, then suffixes from 2 upwards. With windows-ncsi and windows-ncsi-2 in use
// it returns windows-ncsi-3. The loop ends because a finite list can hold only finitely many of
// the candidates.
std::string freeNCSIID(const std::vector<policy::Rule>& rules) {
  auto taken = [&](std::string_view id) {
    return std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.ID == id; });
  };
  if (!taken("windows-ncsi")) return "windows-ncsi";
  for (uint64_t k = 2;; ++k) {
    std::string id = "windows-ncsi-" + std::to_string(k);
    if (!taken(id)) return id;
  }
}

// Starting from 1 makes the result at most 0: an empty list or orders 10 and 20 give 0, while
// orders -3 and 4 give -4. The smallest int64 is returned unchanged, since subtracting would
// overflow. The new rule then ties with the lowest one, and its place at the front together with
// the stable sort still keeps it first.
int64_t orderBelow(const std::vector<policy::Rule>& rules) {
  int64_t lowest = 1;
  for (const auto& r : rules) lowest = std::min(lowest, r.Order);
  return lowest == std::numeric_limits<int64_t>::min() ? lowest : lowest - 1;
}

// Expects e.Rules to be sorted already, as decode has done; putting the lowest order in front then
// keeps the list sorted.
void migrateVersion4(Engine& e) {
  policy::Rule ncsi = ncsiRule();
  ncsi.ID = freeNCSIID(e.Rules);
  ncsi.Order = orderBelow(e.Rules);
  std::vector<policy::Rule> rules;
  rules.reserve(e.Rules.size() + 1);
  rules.push_back(std::move(ncsi));
  rules.insert(rules.end(), e.Rules.begin(), e.Rules.end());
  // The enlarged list is tried on a copy, so e stays as it was if the extra rule would pass a
  // limit. Other validation errors do not stop the insertion; they come up again in the final
  // check in decode.
  Engine copy = e;
  copy.Rules = rules;
  if (auto v = copy.Validate(); !v && errs::Is(v.error(), ErrLimit)) return;
  e.Rules = std::move(rules);
}

// The order of the steps is part of the behaviour: cheap checks on the raw text come first, then
// the tree, then migration by the version found, and validation last, on the migrated result.
Result<Engine> decode(std::string_view text) {
  preRead pre;
  auto scan = jsonx::Scan(text, maxNesting, &pre);
  if (scan.Syntax) return errs::Errorf("%w: %w", ErrInvalid, scan.Syntax);
  if (pre.err) return errs::Errorf("%w: %w", ErrInvalid, pre.err);
  // Checked ahead of the shape error and of unknown keys, so a file from a newer schema is
  // reported as such and not as invalid merely because it holds things this reader does not know.
  if (pre.version > Version) return ErrVersion;
  if (scan.Shape) return errs::Errorf("%w: %w", ErrInvalid, scan.Shape);

  // The reader writes over these values, so a member missing from the file keeps its default.
  Engine e = Defaults();
  e.Rules.clear();
  // Members of an object are merged into what is there. Without this reset, a file that gives only
  // "action" would silently keep the node of the built-in default action.
  if (pre.defaultAction) e.Settings.DefaultAction = {};
  {
    json::parse_options opt;
    // The scan above has already enforced maxNesting; the extra level keeps the parser from being
    // the one to refuse a document at the bound.
    opt.max_depth = maxNesting + 1;
    json::error_code ec;
    json::value tree = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) return errs::Errorf("%w: %w", ErrInvalid, errs::New("json: " + ec.message()));
    reader r;
    if (!r.engine(tree, e)) return errs::Errorf("%w: %w", ErrInvalid, r.err);
  }
  // The migrations go by pre.version, the number in the file, because the next line replaces
  // e.Version. A version 3 file with rules passes through both migrations, a version 4 file with
  // rules only through the second.
  if (pre.version < 4) migrateVersion3(e);
  e.Version = Version;
  if (!pre.rules) e.Rules = DefaultRules();
  e.Rules = canonicalRules(std::move(e.Rules));
  CanonicalDNS(e);
  // Comes after the sort, which migrateVersion4 relies on, and is skipped when the file had no
  // rules, since the default rules were then taken as they are.
  if (pre.rules && pre.version < 5) migrateVersion4(e);
  if (auto v = e.Validate(); !v) return v.error();
  return e;
}

Result<std::string> encode(const Engine& e) {
  // Works on a copy, so sorting and address rewriting do not show in the caller's Engine.
  Engine c = e;
  c.Rules = canonicalRules(std::move(c.Rules));
  CanonicalDNS(c);
  if (auto v = c.Validate(); !v) return v.error();
  return writeEngine(c);
}

// A document that fails validation returns before the file is touched. The text includes node
// secrets and the inbound password, and mode 0600 lets only the file's owner read and write it.
Result<void> Save(std::string_view path, const Engine& e) {
  auto text = encode(e);
  if (!text) return text.error();
  return WriteFileAtomic(path, *text, 0600);
}

Result<std::string> readBounded(std::string_view path) {
  auto r = ReadFileBounded(path, MaxFileSize);
  // An oversized file becomes ErrInvalid, the same class as a malformed one. Other errors pass
  // through unchanged, which load needs in order to recognise a missing file.
  if (!r && errs::Is(r.error(), ErrTooLarge))
    return errs::Errorf("%w: the file is larger than %d bytes", ErrInvalid, static_cast<int64_t>(MaxFileSize));
  return r;
}

Result<loaded> load(std::string_view path) {
  auto text = readBounded(path);
  if (!text) {
    // Only a missing file yields the defaults. An existing but empty file goes on to decode like
    // any other text, and an unreadable one is returned as an error, so neither is mistaken for a
    // first start.
    if (errs::Is(text.error(), std::errc::no_such_file_or_directory)) return loaded{Defaults(), false};
    return text.error();
  }
  auto e = decode(*text);
  if (!e) return e.error();
  return loaded{std::move(*e), true};
}

}  // namespace vrx::config
