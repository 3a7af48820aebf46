/*
 * Moves devices between live objects, the records kept in the devices file, and the JSON that
 * describes them in answers. Saving goes through sortedDevices, record and encodeDevices; loading
 * goes through decodeDevices and devicesFrom, which report bad content as ErrConfig. Names stay
 * raw in records and are escaped only on the way into a DeviceInfo. The toJSON functions and the
 * readers ending in From are two ends of the same objects: readers match member names without
 * case, skip unknown ones, take null as absent and stop at the first wrong type.
 */
#include "engine/internal/node/devices.h"

#include <algorithm>
#include <cerrno>

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "engine/internal/b64/b64.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/errors.h"

namespace vrx::node {

namespace json = boost::json;

std::string keyText(const DeviceKey& k) { return b64::RawURLEncode(k); }

namespace {

// The next rune of s at i and its width; width 1 and rune -1 for a byte
// that does not start a valid UTF-8 sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The cast matters: where char is signed, bytes from 0x80 up would turn negative and fail the
  // range tests.
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r, min;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII,
  // and those above 0xF4 because they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return {-1, 1};
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches the longer overlong forms: E0 80 80 has a valid shape but decodes to 0,
  // below 0x800. Surrogates are not valid in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Marks, embeddings, overrides and isolates that change the direction of text. Printed raw, they
// could make a device name appear in another order than it is stored.
bool isBidi(int32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

json::value timeValue(const Time& t) { return json::value(FormatRFC3339(t)); }

Result<void> typeMismatch(std::string_view what, std::string_view key) {
  return errs::New(fmt::format("json: cannot unmarshal {} into field {}", what, key));
}

Result<void> readTime(const json::value& v, std::string_view key, Time& out) {
  // Null leaves the target as it was, so the member keeps its default, just as if it were absent.
  // The other readers do the same.
  if (v.is_null()) return {};
  if (!v.is_string()) return typeMismatch("a non-string", key);
  auto t = ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return t.error();
  out = *t;
  return {};
}

Result<void> readString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeMismatch("a non-string", key);
  out = std::string(v.get_string());
  return {};
}

Result<void> readBool(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeMismatch("a non-boolean", key);
  out = v.get_bool();
  return {};
}

Result<json::value> parseJSON(std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  // Writing the whole text at once makes the parser demand one complete value: a text cut short or
  // with extra data after the value sets ec, so release is reached only with a finished value.
  p.write(text.data(), text.size(), ec);
  if (ec) return errs::New(fmt::format("json: {}", ec.message()));
  return p.release();
}

}  // namespace

std::string escapeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [r, w] = decodeRune(name, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", uint8_t(name[i]));
    } else if (r == '\\') {
      // A backslash is doubled so that a name which really contains the text \x1b cannot be taken
      // for an escaped control.
      out += "\\\\";
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out += fmt::format("\\x{:02x}", r);
    } else if (isBidi(r)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(name.substr(i, w));
    }
    // An invalid byte has width 1, so decoding resumes at the very next byte and a broken sequence
    // does not swallow the valid text after it.
    i += w;
  }
  return out;
}

// The device does not count its own carriers; the caller passes the number in.
DeviceInfo device::info(int64_t carriers) const {
  DeviceInfo d;
  d.ID = id();
  d.State = revoked ? "revoked" : "enrolled";
  d.Carriers = carriers;
  d.Name = escapeName(name);
  d.FirstSeen = first.UTC();
  d.LastSeen = last.UTC();
  d.RevokedAt = revokedAt.UTC();
  return d;
}

std::vector<std::shared_ptr<device>> sortedDevices(const deviceMap& devices) {
  std::vector<std::shared_ptr<device>> out;
  for (const auto& [k, d] : devices) out.push_back(d);
  // Oldest device first, with the key breaking ties, so the same devices give the same order
  // whatever order the map has. The result shares the device objects with the map and does not
  // copy them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a->first == b->first) return a->key < b->key;
    return a->first < b->first;
  });
  return out;
}

// The name is kept unescaped because devicesFrom reads it back; escaping here would double its
// backslashes with each save and load. Without a filter the newest number is written as 0.
deviceRecord record(const device& d) {
  deviceRecord r;
  r.Key = d.text();
  r.Name = d.name;
  r.First = d.first;
  r.Last = d.last;
  r.Revoked = d.revoked;
  r.RevokedAt = d.revokedAt.UTC();
  r.Newest = d.filter ? d.filter->Newest() : 0;
  return r;
}

std::vector<deviceRecord> recordsOf(const deviceMap& devices) {
  std::vector<deviceRecord> out;
  for (const auto& d : sortedDevices(devices)) out.push_back(record(*d));
  return out;
}

// Gives the same description as device::info for a record that has no live device, so the carrier
// count is left at its default.
DeviceInfo recordInfo(const deviceRecord& r) {
  DeviceInfo d;
  d.ID = r.Key.substr(0, idLen);
  d.State = r.Revoked ? "revoked" : "enrolled";
  d.Name = escapeName(r.Name);
  d.FirstSeen = r.First.UTC();
  d.LastSeen = r.Last.UTC();
  d.RevokedAt = r.RevokedAt.UTC();
  return d;
}

std::string encodeDevices(const std::vector<deviceRecord>& records) {
  json::array a;
  for (const auto& r : records) {
    json::object o;
    o["key"] = r.Key;
    o["name"] = r.Name;
    o["first"] = timeValue(r.First);
    o["last"] = timeValue(r.Last);
    // Both revocation members are left out unless set, and decodeDevices leaves the defaults in
    // place for absent members.
    if (r.Revoked) o["revoked"] = true;
    if (r.RevokedAt.Set) o["revokedAt"] = timeValue(r.RevokedAt.UTC());
    o["newest"] = r.Newest;
    a.push_back(std::move(o));
  }
  return jsonx::IndentJSON(jsonx::CompactJSON(a), "", "  ") + "\n";
}

Result<std::vector<deviceRecord>> decodeDevices(std::string_view text) {
  auto fail = [](const Error& e) { return errs::Errorf("%w: devices: %w", ErrConfig, e); };
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  std::vector<deviceRecord> out;
  // A file holding just null counts as an empty list. A null element further down still adds a
  // record with default values, which devicesFrom then has to judge by its key.
  if (v->is_null()) return out;
  if (!v->is_array()) return fail(errs::New("json: cannot unmarshal a non-array into the device list"));
  for (const auto& e : v->get_array()) {
    deviceRecord r;
    if (e.is_null()) {
      out.push_back(r);
      continue;
    }
    if (!e.is_object()) return fail(errs::New("json: cannot unmarshal a non-object into a device record"));
    // Two spellings of one name, such as "name" and "Name", both match, and the later one
    // overwrites the earlier.
    for (const auto& kv : e.get_object()) {
      std::string_view k = kv.key();
      const json::value& m = kv.value();
      Result<void> res;
      if (jsonx::KeyEqualFold(k, "key")) res = readString(m, "key", r.Key);
      else if (jsonx::KeyEqualFold(k, "name")) res = readString(m, "name", r.Name);
      else if (jsonx::KeyEqualFold(k, "first")) res = readTime(m, "first", r.First);
      else if (jsonx::KeyEqualFold(k, "last")) res = readTime(m, "last", r.Last);
      else if (jsonx::KeyEqualFold(k, "revoked")) res = readBool(m, "revoked", r.Revoked);
      else if (jsonx::KeyEqualFold(k, "revokedAt")) res = readTime(m, "revokedAt", r.RevokedAt);
      else if (jsonx::KeyEqualFold(k, "newest")) {
        // The parser stores a whole number as int64 when it fits and as uint64 only above that
        // range, so both kinds are needed: 5 arrives as int64, 9223372036854775808 as uint64.
        // Negative numbers and fractions are refused.
        if (m.is_uint64()) r.Newest = m.get_uint64();
        else if (m.is_int64() && m.get_int64() >= 0) r.Newest = uint64_t(m.get_int64());
        else if (!m.is_null()) res = typeMismatch("a value that is not an unsigned 64-bit number", "newest");
      }
      if (!res) return fail(res.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<deviceMap> devicesFrom(const std::vector<deviceRecord>& records) {
  deviceMap out;
  for (const auto& r : records) {
    auto k = b64::RawURLDecode(r.Key);
    // The length must be checked before the copy below, which writes as many bytes as were decoded
    // into the fixed-size key.
    if (!k || k->size() != 32) return errs::Errorf("%w: devices: key", ErrConfig);
    auto d = std::make_shared<device>();
    std::copy(k->begin(), k->end(), d->key.begin());
    // Duplicates are compared by decoded bytes. The message names only the first idLen characters
    // of the key, the same part recordInfo uses as the ID.
    if (out.count(d->key)) return errs::Errorf("%w: devices: %s is listed twice", ErrConfig, r.Key.substr(0, idLen));
    d->name = r.Name;
    d->first = r.First;
    d->last = r.Last;
    d->revoked = r.Revoked;
    d->revokedAt = r.RevokedAt;
    // The counterpart of record: the filter starts again from the saved newest number instead of
    // from nothing.
    d->filter = RestoreReplayFilter(r.Newest);
    out.emplace(d->key, d);
  }
  return out;
}

Result<std::vector<deviceRecord>> loadDevices(const std::string& path) {
  auto text = readBounded(path);
  if (!text) {
    // A missing file means that no device was saved yet and gives an empty list. Other read errors
    // are passed on, so an unreadable file is not mistaken for an empty one.
    if (errs::Is(text.error(), std::errc::no_such_file_or_directory)) return std::vector<deviceRecord>{};
    return text.error();
  }
  return decodeDevices(*text);
}

Result<deviceMap> loadDeviceMap(const std::string& configPath) {
  auto records = loadDevices(devicesPath(configPath));
  if (!records) return records.error();
  return devicesFrom(*records);
}

// JSON forms.

json::value toJSON(const DeviceInfo& d) {
  json::object o;
  o["id"] = d.ID;
  o["state"] = d.State;
  o["carriers"] = d.Carriers;
  o["name"] = d.Name;
  o["firstSeen"] = timeValue(d.FirstSeen.UTC());
  o["lastSeen"] = timeValue(d.LastSeen.UTC());
  // An unset time is left out instead of written as a date, so a reader can tell a device that was
  // never revoked.
  if (d.RevokedAt.Set) o["revokedAt"] = timeValue(d.RevokedAt.UTC());
  return o;
}

json::value toJSON(const DeviceList& l) {
  json::object o;
  json::array a;
  for (const auto& d : l.Devices) a.push_back(toJSON(d));
  o["devices"] = std::move(a);
  o["locked"] = l.Locked;
  o["secrets"] = l.Secrets;
  return o;
}

json::value toJSON(const Settings& s) {
  json::object o;
  o["allowPrivate"] = s.AllowPrivate;
  o["ports"] = s.Ports;
  if (!s.Serving.empty()) o["serving"] = s.Serving;
  return o;
}

namespace {

Result<void> readInt(const json::value& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // Values above the int64 range arrive as uint64 and 3.0 arrives as a double, so both are
  // refused.
  if (!v.is_int64()) return typeMismatch("a non-integer", key);
  out = v.get_int64();
  return {};
}

}  // namespace

Result<DeviceInfo> deviceInfoFrom(const json::value& v) {
  if (!v.is_object()) return errs::New("json: a device is not an object");
  DeviceInfo d;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    Result<void> r;
    if (jsonx::KeyEqualFold(k, "id")) r = readString(kv.value(), "id", d.ID);
    else if (jsonx::KeyEqualFold(k, "state")) r = readString(kv.value(), "state", d.State);
    else if (jsonx::KeyEqualFold(k, "carriers")) r = readInt(kv.value(), "carriers", d.Carriers);
    else if (jsonx::KeyEqualFold(k, "name")) r = readString(kv.value(), "name", d.Name);
    else if (jsonx::KeyEqualFold(k, "firstSeen")) r = readTime(kv.value(), "firstSeen", d.FirstSeen);
    else if (jsonx::KeyEqualFold(k, "lastSeen")) r = readTime(kv.value(), "lastSeen", d.LastSeen);
    else if (jsonx::KeyEqualFold(k, "revokedAt")) r = readTime(kv.value(), "revokedAt", d.RevokedAt);
    if (!r) return r.error();
  }
  return d;
}

Result<DeviceList> deviceListFrom(const json::value& v) {
  if (!v.is_object()) return errs::New("json: a device list is not an object");
  DeviceList l;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    Result<void> r;
    if (jsonx::KeyEqualFold(k, "devices")) {
      // Null stands for no devices, but a null inside the array is refused, since deviceInfoFrom
      // accepts only objects.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_array()) return errs::New("json: devices is not an array");
      for (const auto& e : kv.value().get_array()) {
        // One bad device fails the whole list, so the caller does not get a partial one.
        auto d = deviceInfoFrom(e);
        if (!d) return d.error();
        l.Devices.push_back(std::move(*d));
      }
    } else if (jsonx::KeyEqualFold(k, "locked")) r = readBool(kv.value(), "locked", l.Locked);
    else if (jsonx::KeyEqualFold(k, "secrets")) r = readInt(kv.value(), "secrets", l.Secrets);
    if (!r) return r.error();
  }
  return l;
}

// Members that are absent keep their defaults; toJSON leaves out an empty serving, which therefore
// comes back as the default.
Result<Settings> settingsFrom(const json::value& v) {
  if (!v.is_object()) return errs::New("json: settings are not an object");
  Settings s;
  for (const auto& kv : v.get_object()) {
    std::string_view k = kv.key();
    Result<void> r;
    if (jsonx::KeyEqualFold(k, "allowPrivate")) r = readBool(kv.value(), "allowPrivate", s.AllowPrivate);
    else if (jsonx::KeyEqualFold(k, "ports")) r = readString(kv.value(), "ports", s.Ports);
    else if (jsonx::KeyEqualFold(k, "serving")) r = readString(kv.value(), "serving", s.Serving);
    if (!r) return r.error();
  }
  return s;
}

}  // namespace vrx::node
