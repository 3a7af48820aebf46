// Revocation and access-secret rotation: the rules the running registry and
// the command line's offline edits share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/internal/node/config.h"
#include "engine/internal/node/devices.h"

namespace vrx::node {

struct Outcome {
  DeviceInfo Device;  // zero for a plain rotation
  SecretLink Link;
  bool Rotated = false;
  std::vector<DeviceInfo> Stranded;
};

boost::json::value toJSON(const Outcome& o);
Result<Outcome> outcomeFrom(const boost::json::value& v);

// Whether a rotation has already followed a revocation, given the since
// times of node.json's secrets.
using rotationTest = std::function<bool(const std::vector<Time>& since)>;

// Whether text has the shape of a device query: 4 to 43 base64url
// characters. Such a query may begin with "-".
bool IsDeviceQuery(std::string_view text);
// The device a query (4 to 43 base64url characters, a prefix of the key's
// text) names.
Result<std::shared_ptr<device>> resolveDevice(const deviceMap& devices, std::string_view query);
// Marks the queried device revoked at now unless it is revoked with a time
// already; gives the device and whether it was marked now.
Result<std::pair<std::shared_ptr<device>, bool>> markRevoked(const deviceMap& devices, std::string_view query,
                                                             Time now);
// True when revokedAt is set and some secret became current at or after it.
bool rotatedSince(const std::vector<Time>& since, Time revokedAt);
// Enrolled devices last seen before cutoff, in record order.
std::vector<DeviceInfo> stranded(const std::vector<deviceRecord>& records, Time cutoff);
// Makes a new current secret in node.json and gives the new link.
// newConfig, when given, receives node.json as written.
Result<Outcome> rotateConfigFile(const std::string& configPath, const std::vector<deviceRecord>& records, Time now,
                                 const writeFunc& write, std::pair<Config, parsed>* newConfig = nullptr);

// The command line's work on the files of a stopped node (the caller holds
// the directory lock).
Result<DeviceList> OfflineDevices(const std::string& configPath);
Result<Outcome> offlineRevoke(const std::string& configPath, std::string_view query, const writeFunc& write);
Result<Outcome> offlineRotate(const std::string& configPath, const writeFunc& write);
Result<void> offlineSetLocked(const std::string& configPath, bool locked, const writeFunc& write);
Result<Settings> OfflineSettings(const std::string& configPath);
Result<Settings> offlineUpdateSettings(const std::string& configPath, const settingsUpdate& u,
                                       const writeFunc& write);
std::vector<configEdit> settingsEdits(const settingsUpdate& u);

}  // namespace vrx::node
