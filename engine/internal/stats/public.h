// The statistics as the control API shows them: the public record of a
// snapshot, folded to fit its byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/internal/jsonx/record.h"
#include "engine/internal/stats/collector.h"

namespace vrx::stats {

// The largest encoded statistics record, and what the fold leaves free
// below it.
inline constexpr size_t maxStatsBytes = 524288;
inline constexpr size_t foldSlack = 256;

struct AppStats {
  std::string Path, Name;
  std::uint64_t Up = 0, Down = 0, RateUp = 0, RateDown = 0;
  std::uint64_t Connections = 0, Associations = 0, Open = 0, Blocked = 0, Refused = 0;
  int64_t LastActive = 0;  // Unix ms; 0 when never

  static constexpr auto Fields() {
    using jsonx::Member;
    return std::tuple{Member("path", &AppStats::Path, jsonx::omitEmpty),
                      Member("name", &AppStats::Name, jsonx::omitEmpty),
                      Member("up", &AppStats::Up),
                      Member("down", &AppStats::Down),
                      Member("rateUp", &AppStats::RateUp),
                      Member("rateDown", &AppStats::RateDown),
                      Member("connections", &AppStats::Connections),
                      Member("associations", &AppStats::Associations),
                      Member("open", &AppStats::Open),
                      Member("blocked", &AppStats::Blocked),
                      Member("refused", &AppStats::Refused),
                      Member("lastActive", &AppStats::LastActive)};
  }
};

struct NodeStats {
  std::string ID;
  std::uint64_t Up = 0, Down = 0, RateUp = 0, RateDown = 0;
  std::uint64_t Connections = 0, Associations = 0, Open = 0;

  static constexpr auto Fields() {
    using jsonx::Member;
    return std::tuple{Member("id", &NodeStats::ID),
                      Member("up", &NodeStats::Up),
                      Member("down", &NodeStats::Down),
                      Member("rateUp", &NodeStats::RateUp),
                      Member("rateDown", &NodeStats::RateDown),
                      Member("connections", &NodeStats::Connections),
                      Member("associations", &NodeStats::Associations),
                      Member("open", &NodeStats::Open)};
  }
};

struct Stats {
  int64_t Since = 0;
  std::vector<AppStats> Apps;
  AppStats Other, Direct;
  std::vector<NodeStats> Nodes;

  static constexpr auto Fields() {
    using jsonx::Member;
    return std::tuple{Member("since", &Stats::Since), Member("apps", &Stats::Apps), Member("other", &Stats::Other),
                      Member("direct", &Stats::Direct), Member("nodes", &Stats::Nodes)};
  }
};

// The size of a value in the API's byte budgets: the length of its JSON
// encoding, or maxStatsBytes when it cannot be encoded.
template <class T>
size_t EncodedSize(const T& v) {
  auto text = jsonx::Encode(v);
  return text ? text->size() : maxStatsBytes;
}

// Unix milliseconds; the epoch itself (a zero time) is 0.
int64_t UnixMilli(Time t);

// The public record of s. Its applications are kept in order while the
// encoded record stays within maxStatsBytes - foldSlack; the first that
// does not fit and every one after it are added into "other".
Stats Public(const Snapshot& s);

}  // namespace vrx::stats
