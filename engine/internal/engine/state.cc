/*
 * Converts the engine's stored state to JSON text and back, derives digests from links, and keeps
 * the remembered networks bounded in number and age. Decoding is lenient: an entry that does not
 * parse or pass its checks is dropped and counted while its neighbours survive, and only text that
 * is no JSON object loses everything. Encoding writes the sections in a fixed order and leaves out
 * empty ones. The functions that expire, touch or store networks change the state in place and
 * report whether they did. Nothing here takes a lock, so the caller must keep other threads off
 * the state.
 */
#include "engine/internal/engine/state.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>

#include "engine/internal/jsonx/jsonx.h"

namespace vrx::engine {

namespace json = boost::json;

namespace {


// Only A to Z change, whatever the locale; bytes of UTF-8 characters pass through.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Gathers labelled fields and hashes them in one go. The label and its zero byte come first, so
// equal fields under different labels give unrelated digests. Stored digests depend on the label,
// the order of the fields and their encoding; changing one of these makes the old values match no
// longer.
class digestInput {
 public:
  explicit digestInput(std::string_view label) {
    buf_.assign(label.begin(), label.end());
    buf_.push_back(0);
  }
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // The length goes first, in two bytes with the high one leading, so that neighbouring texts
  // cannot run together: "ab", "c" and "a", "bc" give different input. A length of 300 is written
  // as 01 2c. Longer texts are cut at 65535 bytes, the most the two bytes can hold.
  void text(std::string_view s) {
    size_t n = std::min<size_t>(s.size(), 0xffff);
    buf_.push_back(uint8_t(n >> 8));
    buf_.push_back(uint8_t(n));
    buf_.insert(buf_.end(), s.begin(), s.begin() + n);
  }
  // keep counts bytes of the digest, not digits, and must not exceed 32; a keep of 16 gives 32
  // digits.
  std::string hex(size_t keep) const {
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256(buf_.data(), buf_.size(), sum);
    return hexOf(sum, keep);
  }

 private:
  std::vector<uint8_t> buf_;
};

// A member of obj by name, matched as the decoder of records does: exactly,
// else without regard to letter case; the last of equal keys wins.
const json::value* member(const json::object& obj, std::string_view name) {
  // Both kinds of match are tracked, and later ones overwrite earlier ones. For "host", the keys
  // "Host", "host", "HOST" give the value of "host"; without the exact key it would be that of
  // "HOST".
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : obj) {
    std::string_view k(kv.key());
    if (k == name) exact = &kv.value();
    else if (jsonx::KeyEqualFold(k, name)) folded = &kv.value();
  }
  return exact ? exact : folded;
}

// Reads of one field; false when the value has another type. Absent and
// null leave the field as it is.
bool readString(const json::object& o, std::string_view name, std::string& out) {
  const json::value* v = member(o, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that, so
// both kinds must be accepted. Negative numbers and those parsed as floating point, such as 5.0,
// are refused and leave out unchanged.
bool readUint(const json::value* v, uint64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = uint64_t(v->get_int64());
  else return false;
  return true;
}

// The counterpart for signed fields: a uint64 is taken only up to INT64_MAX, so the cast cannot
// wrap.
bool readInt(const json::value* v, int64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
  else return false;
  return true;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    // The leading bits give the length: 0 one byte, 110 two, 1110 three, 11110 four. A
    // continuation byte or another value in first place gives 0 and fails, as does a character cut
    // off by the end of the text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      auto d = uint8_t(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses code points written longer than needed, those above 10ffff, and surrogates. The
    // bytes c0 80 decode to 0, which is below 80 for a length of two; ed a0 80 decode to d800, a
    // surrogate.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

bool parseNodeAddrs(const json::value& v, nodeAddrs& out) {
  if (v.is_null()) return false;  // the zero record has no host
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  if (!readString(o, "host", out.host)) return false;
  if (const json::value* a = member(o, "addrs"); a && !a->is_null()) {
    if (!a->is_array()) return false;
    for (const auto& e : a->get_array()) {
      if (e.is_null()) {
        // A null item counts as an empty string. Items beyond nodeAddrsMax are left out without
        // counting as dropped.
        if (out.addrs.size() < nodeAddrsMax) out.addrs.emplace_back();
        continue;
      }
      // The type is checked even past the maximum, so one wrong item anywhere refuses the whole
      // record.
      if (!e.is_string()) return false;
      if (out.addrs.size() < nodeAddrsMax) out.addrs.emplace_back(e.get_string());
    }
  }
  // An absent or null host passes readString unchanged and is caught here.
  return !out.host.empty();
}

bool parseRevoked(const json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return !out.empty();
}

bool parseTransports(const json::value& v, nodeTransports& out) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  if (!readString(o, "key", out.key) || !readString(o, "t", out.t)) return false;
  // The size is tested before the parse, so an overlong text never reaches ParseTransports.
  return validKeyHash(out.key) && out.t.size() <= transportsMax && link::ParseTransports(out.t).has_value();
}

bool parseNetworkNode(const json::value& v, networkNode& out) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  // A field of the wrong type refuses the whole entry; ranges and the text rules are left to
  // valid().
  if (!readString(o, "link", out.link) || !readString(o, "mode", out.mode) || !readString(o, "reason", out.reason) ||
      !readUint(member(o, "downUDP"), out.downUDP) || !readUint(member(o, "upUDP"), out.upUDP) ||
      !readUint(member(o, "downTCP"), out.downTCP) || !readUint(member(o, "upTCP"), out.upTCP) ||
      !readInt(member(o, "probeEveryMs"), out.probeEveryMs) || !readInt(member(o, "lastFailure"), out.lastFailure) ||
      !readInt(member(o, "updated"), out.updated))
    return false;
  return out.valid();
}

// One map member: entries that parse and pass are kept, each other entry
// and a member that is not an object count as dropped.
template <class T, class Parse>
std::map<std::string, T> decodeEntries(const json::value* v, size_t& dropped, Parse parse) {
  std::map<std::string, T> out;
  // An absent section is normal and does not count as dropped.
  if (!v || v->is_null()) return out;
  if (!v->is_object()) {
    dropped++;
    return out;
  }
  for (const auto& kv : v->get_object()) {
    // Each entry needs a fresh value: the readers leave absent fields alone, so a reused one would
    // carry fields over from the entry before.
    T value{};
    if (!parse(kv.value(), value)) {
      dropped++;
      continue;
    }
    // The key is taken as it stands; for the nodes of a network, decodeNetworks checks it
    // afterwards.
    out[std::string(kv.key())] = std::move(value);
  }
  return out;
}

std::map<std::string, network> decodeNetworks(const json::value* v, size_t& dropped) {
  std::map<std::string, network> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) {
    dropped++;
    return out;
  }
  for (const auto& kv : v->get_object()) {
    std::string_view key(kv.key());
    network net;
    // The object test must come before get_object. seen has to be positive, as eviction and expiry
    // go by it.
    if (!validNetworkKey(key) || !kv.value().is_object() || !readInt(member(kv.value().get_object(), "seen"), net.seen) ||
        net.seen <= 0) {
      dropped++;
      continue;
    }
    const json::value* nodes = member(kv.value().get_object(), "nodes");
    if (nodes && !nodes->is_null() && !nodes->is_object()) {
      dropped++;
      continue;
    }
    net.nodes = decodeEntries<networkNode>(nodes, dropped, parseNetworkNode);
    for (auto it = net.nodes.begin(); it != net.nodes.end();) {
      if (validNodeID(it->first)) {
        ++it;
        continue;
      }
      // erase returns the next iterator; the erased one must not be advanced.
      it = net.nodes.erase(it);
      dropped++;
    }
    while (net.nodes.size() > networkNodesMax) {
      // The map is sorted, so the ids that come last in byte order go first, and the same text
      // always keeps the same nodes.
      net.nodes.erase(std::prev(net.nodes.end()));
      dropped++;
    }
    // A network without nodes holds nothing worth keeping. It is not counted itself; its bad nodes
    // already were.
    if (net.nodes.empty()) continue;
    out[std::string(key)] = std::move(net);
  }
  // Done after all networks are read, so that the ones seen last survive, wherever they stood in
  // the text.
  dropped += evictNetworks(out, networksMax);
  return out;
}

// Writes the comma between members. The flag belongs to one object: each nested object needs its
// own, starting as true.
void appendKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  jsonx::AppendString(out, key);
  out.push_back(':');
}

// Plain decimal digits, which readUint takes back over the whole uint64 range without passing
// through a double.
void appendUintMember(std::string& out, std::string_view key, uint64_t v, bool& first) {
  appendKey(out, key, first);
  out += std::to_string(v);
}

void appendIntMember(std::string& out, std::string_view key, int64_t v, bool& first) {
  appendKey(out, key, first);
  out += std::to_string(v);
}

void appendStringMember(std::string& out, std::string_view key, std::string_view v, bool& first) {
  appendKey(out, key, first);
  jsonx::AppendString(out, v);
}

}  // namespace

// Lower-case digits only, as hexOf writes them; 32 digits stand for 16 bytes.
bool validKeyHash(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validNetworkKey(std::string_view s) {
  return validKeyHash(s) && s.find_first_not_of('0') != std::string_view::npos;
}

bool validNodeID(std::string_view id) {
  // "auto" is what the selector's refusals print for the automatic choice, so it cannot also name
  // a node.
  if (id.empty() || id.size() > 32 || id == "auto") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// An empty mode is allowed. The reason's limit is in bytes, and text from clipReason meets both
// tests on it.
bool networkNode::valid() const {
  return validKeyHash(link) && (mode.empty() || mode == "udp" || mode == "tcp") && reason.size() <= modeReasonMax &&
         validUTF8(reason) && probeEveryMs >= 0 && probeEveryMs <= probeEveryMaxMs && lastFailure >= 0 &&
         updated >= 0;
}

// Makes any bytes fit for a stored reason. Each run of invalid bytes becomes a single U+FFFD, so
// "a", ff, fe, "b" turns into a, one replacement, b. The cut to modeReasonMax comes last, because
// a replacement takes three bytes and the text can grow.
std::string clipReason(std::string_view reason) {
  std::string out;
  size_t i = 0;
  bool bad = false;
  while (i < reason.size()) {
    // The longest valid character at i, if any.
    size_t n = 0;
    // Lengths are tried from 1 up, and the first that validates is exactly one character: for c3
    // a9 a length of 1 fails and 2 passes.
    for (size_t k = 1; k <= 4 && i + k <= reason.size(); k++)
      if (validUTF8(reason.substr(i, k))) {
        n = k;
        break;
      }
    if (n == 0) {
      if (!bad) out += "\xef\xbf\xbd";
      bad = true;
      i++;
      continue;
    }
    bad = false;
    out.append(reason.substr(i, n));
    i += n;
  }
  if (out.size() > modeReasonMax) {
    // out[cut] is the first byte to go. While it is a continuation byte the cut would split a
    // character, so it moves back to the lead byte: a three-byte character starting one byte
    // before the limit is dropped whole.
    size_t cut = modeReasonMax;
    while (cut > 0 && (uint8_t(out[cut]) & 0xc0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

// Two digits per byte, the high half first, so 0f gives "0f"; p must have n readable bytes.
std::string hexOf(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// 16 bytes give the 32 digits that validKeyHash asks for.
std::string networkKey(const std::array<uint8_t, 16>& id) { return hexOf(id.data(), id.size()); }

// The host and SNI are lowered first, so links that differ only in their letter case give the same
// hash. A change to the node key, the pin or the formatted transports gives another.
std::string linkHash(const link::Link& l) {
  digestInput in("vrx transports v2");
  in.bytes(l.NodeKey);
  in.bytes(l.Pin);
  in.text(lowerASCII(l.Host));
  in.text(link::FormatTransports(l.Transports));
  in.text(lowerASCII(l.SNI));
  return in.hex(transportsKeyLen);
}

// Depends on the node key and the secret alone: a new host or new transports leave the marker as
// it is, a new secret changes it. The full digest is kept, 64 digits.
std::string revokedMarker(const link::Link& l) {
  digestInput in("vrx revoked marker v1");
  in.bytes(l.NodeKey);
  in.bytes(l.Secret.Reveal());
  return in.hex(32);
}

// Leaves out the pin, the SNI and the transports, so changing those keeps the value, while a new
// host or node key does not. 16 bytes give the 32 digits that validKeyHash requires.
std::string memoryLink(const link::Link& l) {
  digestInput in("vrx network memory v1");
  in.bytes(l.NodeKey);
  in.text(lowerASCII(l.Host));
  return in.hex(16);
}

std::pair<state, size_t> decodeState(std::string_view text) {
  state s;
  size_t dropped = 0;
  json::parse_options opts;
  // The deepest text encodeState writes has five levels: the document, networks, one network, its
  // nodes, one node. Text nested beyond 16 fails to parse as a whole.
  opts.max_depth = 16;
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  // Unreadable text counts as one dropped entry, so the caller can tell it from a valid but empty
  // state.
  if (ec || !doc.is_object()) return {state{}, 1};
  const auto& o = doc.get_object();
  if (!readUint(member(o, "lastTimestamp"), s.LastTimestamp)) {
    s.LastTimestamp = 0;
    dropped++;
  }
  s.NodeAddrs = decodeEntries<nodeAddrs>(member(o, "nodeAddrs"), dropped, parseNodeAddrs);
  s.Revoked = decodeEntries<std::string>(member(o, "revoked"), dropped, parseRevoked);
  s.Transports = decodeEntries<nodeTransports>(member(o, "transports"), dropped, parseTransports);
  s.Networks = decodeNetworks(member(o, "networks"), dropped);
  return {std::move(s), dropped};
}

// Builds the text by hand with one comma flag per nesting level: first, f, g, h, m. It checks no
// entry, so what the decoder's rules refuse is written here but dropped on the next read; a
// network without nodes is one such case.
std::string encodeState(const state& s) {
  std::string out = "{";
  bool first = true;
  appendUintMember(out, "lastTimestamp", s.LastTimestamp, first);
  if (!s.NodeAddrs.empty()) {
    appendKey(out, "nodeAddrs", first);
    out.push_back('{');
    bool f = true;
    for (const auto& [id, a] : s.NodeAddrs) {
      appendKey(out, id, f);
      bool g = true;
      out.push_back('{');
      appendStringMember(out, "host", a.host, g);
      appendKey(out, "addrs", g);
      out.push_back('[');
      for (size_t i = 0; i < a.addrs.size(); i++) {
        if (i) out.push_back(',');
        jsonx::AppendString(out, a.addrs[i]);
      }
      // Closes the address list and the record.
      out += "]}";
    }
    out.push_back('}');
  }
  if (!s.Revoked.empty()) {
    appendKey(out, "revoked", first);
    out.push_back('{');
    bool f = true;
    for (const auto& [id, marker] : s.Revoked) appendStringMember(out, id, marker, f);
    out.push_back('}');
  }
  if (!s.Transports.empty()) {
    appendKey(out, "transports", first);
    out.push_back('{');
    bool f = true;
    for (const auto& [id, t] : s.Transports) {
      appendKey(out, id, f);
      bool g = true;
      out.push_back('{');
      appendStringMember(out, "key", t.key, g);
      appendStringMember(out, "t", t.t, g);
      out.push_back('}');
    }
    out.push_back('}');
  }
  if (!s.Networks.empty()) {
    appendKey(out, "networks", first);
    out.push_back('{');
    bool f = true;
    for (const auto& [key, net] : s.Networks) {
      appendKey(out, key, f);
      bool g = true;
      out.push_back('{');
      appendIntMember(out, "seen", net.seen, g);
      appendKey(out, "nodes", g);
      out.push_back('{');
      bool h = true;
      for (const auto& [id, n] : net.nodes) {
        appendKey(out, id, h);
        bool m = true;
        out.push_back('{');
        appendStringMember(out, "link", n.link, m);
        // From here on empty and zero values are left out, as the decoder leaves the field of an
        // absent member alone. link above is always written because valid() demands it.
        if (!n.mode.empty()) appendStringMember(out, "mode", n.mode, m);
        if (!n.reason.empty()) appendStringMember(out, "reason", n.reason, m);
        if (n.downUDP) appendUintMember(out, "downUDP", n.downUDP, m);
        if (n.upUDP) appendUintMember(out, "upUDP", n.upUDP, m);
        if (n.downTCP) appendUintMember(out, "downTCP", n.downTCP, m);
        if (n.upTCP) appendUintMember(out, "upTCP", n.upTCP, m);
        if (n.probeEveryMs) appendIntMember(out, "probeEveryMs", n.probeEveryMs, m);
        if (n.lastFailure) appendIntMember(out, "lastFailure", n.lastFailure, m);
        if (n.updated) appendIntMember(out, "updated", n.updated, m);
        out.push_back('}');
      }
      // Closes the nodes and the network itself.
      out += "}}";
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Removes the networks seen longest ago until keep are left and returns how many went: with five
// networks and a keep of three, the two oldest go. Equal times are settled by the key, so the
// outcome does not depend on chance.
size_t evictNetworks(std::map<std::string, network>& nets, size_t keep) {
  if (nets.size() <= keep) return 0;
  // Holds copies of the keys, since each erase destroys the map's own.
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(nets.size());
  for (const auto& [key, net] : nets) order.emplace_back(net.seen, key);
  std::sort(order.begin(), order.end());
  size_t n = nets.size() - keep;
  for (size_t i = 0; i < n; i++) nets.erase(order[i].second);
  return n;
}

bool expireNetworks(state& s, int64_t nowMs) {
  bool changed = false;
  int64_t cutoff = nowMs - networkTTLMs;
  for (auto it = s.Networks.begin(); it != s.Networks.end();) {
    network& net = it->second;
    // Strictly older than the cutoff: a network seen exactly networkTTLMs ago stays.
    if (net.seen < cutoff) {
      it = s.Networks.erase(it);
      changed = true;
      continue;
    }
    // A time ahead of nowMs, as after the clock was set back, is pulled down to it. Left alone, it
    // would make the network look the most recent and delay its expiry.
    auto lower = [&](int64_t& t) {
      if (t > nowMs) {
        t = nowMs;
        changed = true;
      }
    };
    lower(net.seen);
    for (auto& [id, n] : net.nodes) {
      lower(n.lastFailure);
      lower(n.updated);
    }
    ++it;
  }
  return changed;
}

// Refreshes a network's time at most once per networkSeenEveryMs, so frequent calls mostly report
// no change. An unknown key is not added.
bool touchNetwork(state& s, const std::string& key, int64_t nowMs) {
  auto it = s.Networks.find(key);
  if (it == s.Networks.end()) return false;
  int64_t& seen = it->second.seen;
  // A time in the future fails the first test and is overwritten. Without that test the negative
  // difference would count as recent, and the future time would stay.
  if (seen <= nowMs && nowMs - seen < networkSeenEveryMs) return false;
  seen = nowMs;
  return true;
}

bool storeNetworkNode(state& s, const std::string& key, const std::string& node, const networkNode& entry,
                      int64_t nowMs) {
  auto it = s.Networks.find(key);
  if (it != s.Networks.end()) {
    auto n = it->second.nodes.find(node);
    // An equal entry needs no rewriting; only the network's time may move, at the pace
    // touchNetwork allows.
    if (n != it->second.nodes.end() && n->second == entry) return touchNetwork(s, key, nowMs);
  } else {
    // Makes room before adding, so the total stays within networksMax and the newcomer cannot be
    // the one evicted.
    evictNetworks(s.Networks, networksMax - 1);
    it = s.Networks.emplace(key, network{}).first;
  }
  it->second.nodes[node] = entry;
  // Set without touchNetwork's pacing, as the state has changed anyway.
  it->second.seen = nowMs;
  return true;
}

}  // namespace vrx::engine
