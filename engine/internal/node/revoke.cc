/*
 * Carries out device revocation and access-secret rotation, and turns their outcome into JSON and
 * back. A query is resolved to one device, the device is marked, and a rotation edits the config
 * file and builds the link from what was written. The offline functions chain these steps directly
 * over the files. A revocation is written to the device list before the secrets are rotated, so a
 * failure in between can be repaired by running it again.
 */
#include "engine/internal/node/revoke.h"

#include <boost/json/parser.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/noise/crypto.h"

namespace vrx::node {

namespace json = boost::json;

// The link goes out in clear through Reveal, so the resulting JSON is as secret as the link
// itself. A zero device and an empty stranded list are left out.
json::value toJSON(const Outcome& o) {
  json::object out;
  if (!o.Device.IsZero()) out["device"] = toJSON(o.Device);
  out["link"] = o.Link.Reveal();
  out["rotated"] = o.Rotated;
  if (!o.Stranded.empty()) {
    json::array a;
    for (const auto& d : o.Stranded) a.push_back(toJSON(d));
    out["stranded"] = std::move(a);
  }
  return out;
}

// Keys match whatever their case, unknown keys are ignored and absent ones keep their defaults.
// Null is accepted for device and stranded, but is an error for link and rotated.
Result<Outcome> outcomeFrom(const json::value& v) {
  if (!v.is_object()) return errs::New("json: an outcome is not an object");
  Outcome o;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    const json::value& m = kv.value();
    if (jsonx::KeyEqualFold(k, "device")) {
      if (m.is_null()) continue;
      auto d = deviceInfoFrom(m);
      if (!d) return d.error();
      o.Device = *d;
    } else if (jsonx::KeyEqualFold(k, "link")) {
      if (!m.is_string()) return errs::New("json: link is not a string");
      o.Link = SecretLink(std::string(m.get_string()));
    } else if (jsonx::KeyEqualFold(k, "rotated")) {
      if (!m.is_bool()) return errs::New("json: rotated is not a boolean");
      o.Rotated = m.get_bool();
    } else if (jsonx::KeyEqualFold(k, "stranded")) {
      if (m.is_null()) continue;
      if (!m.is_array()) return errs::New("json: stranded is not an array");
      for (const auto& e : m.get_array()) {
        auto d = deviceInfoFrom(e);
        if (!d) return d.error();
        o.Stranded.push_back(*d);
      }
    }
  }
  return o;
}

bool IsDeviceQuery(std::string_view text) {
  // A 32-byte key makes 43 characters of unpadded base64url, so the upper bound is a whole key.
  bool ok = text.size() >= 4 && text.size() <= 43;
  for (char c : text) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  return ok;
}

Result<std::shared_ptr<device>> resolveDevice(const deviceMap& devices, std::string_view query) {
  // Checked first because an empty query would be a prefix of every device's text.
  if (!IsDeviceQuery(query)) return errs::Errorf("%w: %q", ErrDeviceID, query);
  std::vector<std::shared_ptr<device>> matches;
  for (const auto& d : sortedDevices(devices)) {
    if (d->text().starts_with(query)) matches.push_back(d);
  }
  if (matches.empty()) return errs::Errorf("%w: %q", ErrUnknownDevice, query);
  if (matches.size() > 1) {
    std::string ids;
    for (const auto& d : matches) ids += (ids.empty() ? "" : ", ") + d->id();
    return errs::Errorf("%w: %q matches %s", ErrAmbiguousDevice, query, ids);
  }
  return matches[0];
}

Result<std::pair<std::shared_ptr<device>, bool>> markRevoked(const deviceMap& devices, std::string_view query,
                                                             Time now) {
  auto d = resolveDevice(devices, query);
  if (!d) return d.error();
  // A device revoked without a time goes on to be stamped now, since rotatedSince can never be
  // true without one. The change is made in the map's own device, so the caller must save the
  // records afterwards.
  if ((*d)->revoked && (*d)->revokedAt.Set) return std::pair{*d, false};
  (*d)->revoked = true;
  (*d)->revokedAt = now;
  return std::pair{*d, true};
}

bool rotatedSince(const std::vector<Time>& since, Time revokedAt) {
  if (!revokedAt.Set) return false;
  for (const auto& s : since) {
    // Equal times count as rotated: with a revocation at 10:00, a secret since 10:00 gives true
    // and one since 09:59 does not. Secrets without a time prove nothing and are skipped.
    if (s.Set && !(s < revokedAt)) return true;
  }
  return false;
}

std::vector<DeviceInfo> stranded(const std::vector<deviceRecord>& records, Time cutoff) {
  std::vector<DeviceInfo> out;
  for (const auto& r : records) {
    if (!r.Revoked && r.Last < cutoff) out.push_back(recordInfo(r));
  }
  return out;
}

Result<Outcome> rotateConfigFile(const std::string& configPath, const std::vector<deviceRecord>& records, Time now,
                                 const writeFunc& write, std::pair<Config, parsed>* newConfig) {
  std::array<uint8_t, 32> fresh{};
  // Drawn before the file is touched, so a failure here leaves the config as it was.
  if (Error e = noise::SystemRand(fresh)) return e;
  rotation rot;
  auto edited = editConfig(configPath, write, [&](const Config& c) {
    // Kept outside the callback because the dropped flag and the cutoff are needed once the edit
    // has succeeded.
    rot = rotateSecrets(c.Secrets, fresh, now);
    json::array a;
    for (const auto& s : rot.secrets) {
      json::object o;
      o["key"] = s.Key;
      if (s.Since.Set) o["since"] = FormatRFC3339(s.Since.UTC());
      a.push_back(std::move(o));
    }
    return configEdit{"secrets", std::move(a)};
  });
  if (!edited) return edited.error();
  // The new secret is already on disk here, so an error from linkOf does not undo the rotation.
  auto link = linkOf(edited->first, edited->second);
  if (!link) return link.error();
  Outcome o;
  o.Link = *link;
  o.Rotated = true;
  // While no secret has been dropped, no device is reported as stranded, however long ago it was
  // last seen.
  if (rot.dropped) o.Stranded = stranded(records, rot.cutoff);
  // Moves the config away, so it has to come after the link has been built from it.
  if (newConfig) *newConfig = std::move(*edited);
  return o;
}

Result<DeviceList> OfflineDevices(const std::string& configPath) {
  auto cfg = loadConfigFile(configPath);
  if (!cfg) return cfg.error();
  auto devices = loadDeviceMap(configPath);
  if (!devices) return devices.error();
  DeviceList l;
  for (const auto& d : sortedDevices(*devices)) l.Devices.push_back(d->info(0));
  l.Locked = cfg->first.Locked;
  l.Secrets = int64_t(cfg->first.Secrets.size());
  return l;
}

Result<Outcome> offlineRevoke(const std::string& configPath, std::string_view query, const writeFunc& write) {
  auto cfg = loadConfigFile(configPath);
  if (!cfg) return cfg.error();
  auto devices = loadDeviceMap(configPath);
  if (!devices) return devices.error();
  auto marked = markRevoked(*devices, query, NowUTC());
  if (!marked) return marked.error();
  auto [dev, now] = *marked;
  Outcome out;
  out.Device = dev->info(0);
  auto records = recordsOf(*devices);
  // Written before the rotation. If that then fails, a second run finds the device marked but no
  // newer secret, skips the early return below and rotates.
  if (auto w = write(devicesPath(configPath), encodeDevices(records)); !w)
    return errs::Errorf("%w: %w", ErrPersist, w.error());
  // A repeated revocation that a rotation has already followed returns the current link, with
  // Rotated left false.
  if (!now && rotatedSince(cfg->second.since, dev->revokedAt)) {
    auto link = linkOf(cfg->first, cfg->second);
    if (!link) return link.error();
    out.Link = *link;
    return out;
  }
  auto rotated = rotateConfigFile(configPath, records, NowUTC(), write);
  if (!rotated) return rotated.error();
  // The rotation knows nothing of the device and leaves that field zero.
  rotated->Device = out.Device;
  return *rotated;
}

Result<Outcome> offlineRotate(const std::string& configPath, const writeFunc& write) {
  // The device list is only read, to work out which devices the rotation strands.
  auto devices = loadDeviceMap(configPath);
  if (!devices) return devices.error();
  return rotateConfigFile(configPath, recordsOf(*devices), NowUTC(), write);
}

Result<void> offlineSetLocked(const std::string& configPath, bool locked, const writeFunc& write) {
  auto r = editConfig(configPath, write, [&](const Config&) { return configEdit{"locked", locked}; });
  if (!r) return r.error();
  return {};
}

Result<Settings> OfflineSettings(const std::string& configPath) {
  auto c = LoadConfig(configPath);
  if (!c) return c.error();
  return Settings{c->AllowPrivate, c->Ports, ""};
}

// A field that was not given yields no edit, so its value in the file stays as it is.
std::vector<configEdit> settingsEdits(const settingsUpdate& u) {
  std::vector<configEdit> edits;
  if (u.AllowPrivate) edits.push_back(configEdit{"allowPrivate", *u.AllowPrivate});
  if (u.Ports) edits.push_back(configEdit{"ports", json::string(*u.Ports)});
  return edits;
}

Result<Settings> offlineUpdateSettings(const std::string& configPath, const settingsUpdate& u,
                                       const writeFunc& write) {
  auto r = editConfigFields(configPath, write, [&](const Config&) { return settingsEdits(u); });
  if (!r) return r.error();
  return Settings{r->first.AllowPrivate, r->first.Ports, ""};
}

}  // namespace vrx::node
