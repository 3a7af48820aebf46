// What the engine learns while it runs and keeps across restarts in
// state.json: the last handshake timestamp, the addresses node host names
// resolved to, revocations, the transport lists nodes announced and the
// carrier mode remembered per network and node.
//
// Reading keeps what is valid and drops the rest, entry by entry; the file
// is read with a bound, so a huge file is one dropped item and an empty
// record. Everything here is plain data and pure functions: the engine
// guards the record with its mutex and does the file work on its blocking
// pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/link/link.h"

namespace vrx::engine {

inline constexpr std::string_view stateFile = "state.json";
// Far above what 64 networks of 256 nodes and 64 nodes' addresses take.
inline constexpr size_t stateMaxBytes = 16 << 20;
inline constexpr size_t transportsMax = 256;
// Addresses kept per node; a name with more is dialled on the first ones.
inline constexpr size_t nodeAddrsMax = 64;
inline constexpr size_t transportsKeyLen = 16;

inline constexpr size_t networksMax = 64;
inline constexpr size_t networkNodesMax = 256;
inline constexpr int64_t networkTTLMs = int64_t(90) * 24 * 3600 * 1000;
inline constexpr int64_t networkSeenEveryMs = 3600 * 1000;
inline constexpr size_t modeReasonMax = 256;
inline constexpr int64_t probeEveryMaxMs = int64_t(24) * 3600 * 1000;

struct nodeAddrs {
  std::string host;
  std::vector<std::string> addrs;
  bool operator==(const nodeAddrs&) const = default;
};

struct nodeTransports {
  std::string key;  // linkHash of the link the list was announced under
  std::string t;
  bool operator==(const nodeTransports&) const = default;
};

struct networkNode {
  std::string link;  // memoryLink
  std::string mode;
  std::string reason;
  uint64_t downUDP = 0, upUDP = 0, downTCP = 0, upTCP = 0;
  int64_t probeEveryMs = 0;
  int64_t lastFailure = 0;  // Unix milliseconds, 0: none
  int64_t updated = 0;
  bool operator==(const networkNode&) const = default;
  bool valid() const;
};

struct network {
  int64_t seen = 0;  // Unix milliseconds
  std::map<std::string, networkNode> nodes;
  bool operator==(const network&) const = default;
};

// An empty map is an absent member: it is not written.
struct state {
  uint64_t LastTimestamp = 0;
  std::map<std::string, nodeAddrs> NodeAddrs;
  std::map<std::string, std::string> Revoked;
  std::map<std::string, nodeTransports> Transports;
  std::map<std::string, network> Networks;
  bool operator==(const state&) const = default;
};

// The record from a document, and how many items were dropped on the way.
std::pair<state, size_t> decodeState(std::string_view text);
// Compact JSON, members and map keys in their fixed order.
std::string encodeState(const state& s);

// Link digests: SHA-256 over a label, a zero byte and the fields an entry
// depends on, as lower-case hex.
std::string linkHash(const link::Link& l);
std::string revokedMarker(const link::Link& l);
std::string memoryLink(const link::Link& l);
// Lower-case hex of n bytes.
std::string hexOf(const uint8_t* p, size_t n);
// The key of a network identity in the record: 32 lower-case hex digits.
std::string networkKey(const std::array<uint8_t, 16>& id);
// Exactly 32 lower-case hex digits.
bool validKeyHash(std::string_view s);
bool validNetworkKey(std::string_view s);
// The form of a configured node id.
bool validNodeID(std::string_view id);
// Invalid UTF-8 runs become U+FFFD, then at most modeReasonMax bytes,
// never splitting a character.
std::string clipReason(std::string_view reason);

// Networks over keep, seen longest ago first (ties by key), are deleted;
// gives how many.
size_t evictNetworks(std::map<std::string, network>& nets, size_t keep);
// At load: drops networks not seen for 90 days and lowers times in the
// future to now; true when anything changed.
bool expireNetworks(state& s, int64_t nowMs);
// Refreshes seen of an existing network at most once an hour, or at once
// when it lies in the future; true when it changed.
bool touchNetwork(state& s, const std::string& key, int64_t nowMs);
// Puts entry (its link already set) under the network and node; true when
// the record changed. A new network first evicts down to 63.
bool storeNetworkNode(state& s, const std::string& key, const std::string& node, const networkNode& entry,
                      int64_t nowMs);

}  // namespace vrx::engine
