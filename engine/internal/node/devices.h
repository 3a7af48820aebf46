// The node's devices as the registry keeps them, the records of
// devices.json, and the records the control socket and the command line
// show.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/responder.h"
#include "engine/internal/jsonx/record.h"
#include "engine/internal/node/timefmt.h"

namespace vrx::node {

// One per device, shared with the handshake responder.
using handshake::NewReplayFilter;
using handshake::ReplayFilter;
using handshake::ReplayFilterPtr;
using handshake::RestoreReplayFilter;

inline constexpr size_t MaxDevices = 64;
inline constexpr size_t idLen = 8;

using DeviceKey = std::array<uint8_t, 32>;

// base64url without padding: 43 characters.
std::string keyText(const DeviceKey& k);

// A stored name made safe to show: bytes that are not UTF-8, control and
// bidirectional control characters escaped, backslashes doubled.
std::string escapeName(std::string_view name);

struct DeviceInfo {
  std::string ID;
  std::string State;  // "enrolled" or "revoked"
  int64_t Carriers = 0;
  std::string Name;  // escaped
  Time FirstSeen, LastSeen, RevokedAt;

  bool IsZero() const noexcept { return ID.empty(); }
};

struct DeviceList {
  std::vector<DeviceInfo> Devices;
  bool Locked = false;
  int64_t Secrets = 0;
};

struct Settings {
  bool AllowPrivate = false;
  std::string Ports;
  std::string Serving;  // ports the running node serves when they differ
};

struct settingsUpdate {
  std::optional<bool> AllowPrivate;
  std::optional<std::string> Ports;

  // The parameters of "settings.update".
  static constexpr auto Fields() {
    return std::tuple{jsonx::Member("allowPrivate", &settingsUpdate::AllowPrivate),
                      jsonx::Member("ports", &settingsUpdate::Ports)};
  }
};

// One enrolled or revoked device.
struct device {
  DeviceKey key{};
  std::string name;
  Time first, last;
  bool revoked = false;
  Time revokedAt;
  bool revokedHere = false;
  uint64_t rotationsAtRevoke = 0;
  ReplayFilterPtr filter;

  std::string text() const { return keyText(key); }
  std::string id() const { return text().substr(0, idLen); }
  DeviceInfo info(int64_t carriers) const;
};

using deviceMap = std::map<DeviceKey, std::shared_ptr<device>>;

// Device order: first seen, then key bytes.
std::vector<std::shared_ptr<device>> sortedDevices(const deviceMap& devices);

// One member of devices.json.
struct deviceRecord {
  std::string Key;
  std::string Name;
  Time First, Last;
  bool Revoked = false;
  Time RevokedAt;
  uint64_t Newest = 0;
};

deviceRecord record(const device& d);
std::vector<deviceRecord> recordsOf(const deviceMap& devices);
DeviceInfo recordInfo(const deviceRecord& r);

Result<std::vector<deviceRecord>> decodeDevices(std::string_view text);
std::string encodeDevices(const std::vector<deviceRecord>& records);
Result<deviceMap> devicesFrom(const std::vector<deviceRecord>& records);
// A missing file is an empty list.
Result<std::vector<deviceRecord>> loadDevices(const std::string& path);
Result<deviceMap> loadDeviceMap(const std::string& configPath);

// JSON forms, as the control socket carries them.
boost::json::value toJSON(const DeviceInfo& d);
boost::json::value toJSON(const DeviceList& l);
boost::json::value toJSON(const Settings& s);
Result<DeviceInfo> deviceInfoFrom(const boost::json::value& v);
Result<DeviceList> deviceListFrom(const boost::json::value& v);
Result<Settings> settingsFrom(const boost::json::value& v);

}  // namespace vrx::node
