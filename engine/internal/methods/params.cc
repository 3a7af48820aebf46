/*
 * Checks request parameters by method name and converts settings between their requested, stored
 * and public forms. A settings update takes two steps: parseSettings does everything that needs no
 * document, sealing included, and applySettings writes the result and then compares the settings
 * before and after. The methods table drives both Served and checkParams, so a method missing from
 * it is neither listed nor accepted there. Its checks drop the parsed value and keep only the
 * error.
 */
#include "engine/internal/methods/params.h"

#include "engine/api/clip.h"
#include "engine/internal/config/document.h"
#include "engine/internal/methods/dns.h"
#include "engine/internal/methods/flows.h"
#include "engine/internal/methods/geo.h"
#include "engine/internal/methods/nodes.h"
#include "engine/internal/methods/rules.h"

namespace vrx::methods {

vrx::Error invalidParams(std::string message) { return apiErr("INVALID_PARAMS", std::move(message)); }

Result<void> withoutParams(std::string_view raw) {
  noParams p;
  return decode(raw, p);
}

Result<std::string> idParam(std::string_view raw) {
  IDParams p;
  if (auto r = decode(raw, p); !r) return r.error();
  if (p.ID.empty()) return invalidParams("id is required");
  return p.ID;
}

Result<std::string> selectionParam(std::string_view raw) {
  SelectionSet p;
  if (auto r = decode(raw, p); !r) return r.error();
  // Only emptiness is tested here; whether a node has that id cannot be known without the
  // document.
  if (p.Selected.empty()) return invalidParams("selection is required: auto or a node id");
  return p.Selected;
}

// Takes the status by value, so the pointers below reach into this copy and the caller's own
// status keeps its full texts. The texts are listed by hand: a new string field goes out at full
// length until it is added.
Status clipped(Status s) {
  for (auto* t : {&s.State, &s.Reason, &s.SafeReason, &s.Config.Source, &s.Config.Problem, &s.DeviceKey.Problem,
                  &s.Inbound.Listen, &s.Inbound.Bound, &s.Inbound.Problem, &s.Capture.Problem,
                  &s.Geo.Site.ProblemKind, &s.Geo.Site.Problem, &s.Geo.IP.ProblemKind, &s.Geo.IP.Problem,
                  &s.Control.Problem, &s.Selection.Selected, &s.Selection.Current})
    *t = api::clip(*t);
  for (auto& n : s.Nodes) {
    for (auto* t : {&n.ID, &n.State, &n.Reason, &n.Mode, &n.ModeReason, &n.Network}) *t = api::clip(*t);
    for (auto& c : n.Carriers) {
      c.Transport = api::clip(c.Transport);
      c.State = api::clip(c.State);
    }
  }
  return s;
}

Settings publicSettings(const config::Settings& s) {
  Settings p;
  p.InboundListen = s.InboundListen;
  p.AllowLan = s.AllowLan;
  p.Username = s.Username;
  // Tells only whether a password is stored; not even its sealed text is copied.
  p.PasswordSet = !s.Password.empty();
  p.WaitEstablished = s.WaitEstablished;
  p.FailMode = s.FailMode;
  p.FailClosedWait = config::MarshalText(s.FailClosedWait);
  p.DefaultAction = {s.DefaultAction.Action, s.DefaultAction.Node};
  p.CarriersMode = s.CarriersMode;
  p.CarriersUDP = s.CarriersUDP;
  p.CarriersTarget = s.CarriersTarget;
  p.CarriersMaxAge = config::MarshalText(s.CarriersMaxAge);
  p.CarriersByteBudget = s.CarriersByteBudget;
  p.MemoryBudgetMiB = s.MemoryBudgetMiB;
  p.SoftLimitMiB = s.SoftLimitMiB;
  p.LogLevel = s.LogLevel;
  p.CaptureEnabled = s.CaptureEnabled;
  p.DNSDefault = s.DNSDefault;
  p.DNSRouteDirect = s.DNSRouteDirect;
  p.DNSRouteNode = s.DNSRouteNode;
  p.DNSTunnel = s.DNSTunnel;
  p.GeoSiteURL = s.GeoSiteURL;
  p.GeoIPURL = s.GeoIPURL;
  p.GeoUpdateInterval = config::MarshalText(s.GeoUpdateInterval);
  return p;
}

SettingsUpdate SettingsUpdate::LogForm() const {
  SettingsUpdate c = *this;
  // An absent password stays absent, so the log shows whether the update carried one.
  if (c.Password) c.Password = api::Secret(std::string(secret::redacted));
  return c;
}

std::string SettingsUpdate::String() const {
  auto text = api::Encode(LogForm());
  return text ? *text : std::string(secret::redacted);
}

Result<std::string> sealPassword(const secret::Text& password) {
  // A scratch record: SetInboundPassword does the sealing, and only the resulting text is taken
  // from it, so no document is touched.
  config::Settings s;
  if (auto r = s.SetInboundPassword(password); !r) return r.error();
  return s.Password;
}

Result<settingsChange> parseSettings(std::string_view raw, const SealFunc& seal) {
  settingsChange ch;
  if (auto r = decode(raw, ch.u); !r) return r.error();
  // Absent text leaves out empty, which apply reads as no change. The key goes in front of the
  // parse error, so the answer tells which of the three durations was bad.
  auto duration = [](std::string_view key, const std::optional<std::string>& text,
                     std::optional<config::Duration>& out) -> Result<void> {
    if (!text) return {};
    auto d = config::UnmarshalText(*text);
    if (!d) return invalidParams(gofmt::Sprintf("%s: %v", key, d.error()));
    out = *d;
    return {};
  };
  if (auto r = duration("tunnel.failClosedWait", ch.u.FailClosedWait, ch.failClosedWait); !r) return r.error();
  if (auto r = duration("carriers.maxAge", ch.u.CarriersMaxAge, ch.maxAge); !r) return r.error();
  if (auto r = duration("geo.updateInterval", ch.u.GeoUpdateInterval, ch.geoInterval); !r) return r.error();
  // Tested here, before any document is involved, and answered with INVALID_CONFIG, unlike the
  // INVALID_PARAMS of the duration errors above.
  if (ch.u.LogLevel && !config::isLogLevel(*ch.u.LogLevel))
    return apiErr("INVALID_CONFIG", "log.level must be debug, info, warn or error");
  if (ch.u.Password) {
    // Comes after the other checks, so a request refused by them seals nothing. The sealing is
    // passed in, which lets the methods table run this same parse with a stub. Without a password
    // in the request, sealed stays empty and apply does not read it.
    auto sealed = seal(secret::NewText(ch.u.Password->Reveal()));
    if (!sealed) return sealed.error();
    ch.sealed = std::move(*sealed);
  }
  return ch;
}

namespace {

// Whether the given password is the one stored (sealed) in s.
bool samePassword(const config::Settings& s, const api::Secret& given) {
  // With nothing stored there is nothing to unseal, and only an empty password matches.
  if (s.Password.empty()) return given.empty();
  auto stored = s.InboundPassword();
  // A stored password that cannot be read counts as different, so apply replaces it with the newly
  // sealed one.
  return stored && stored->Equal(given.Reveal());
}

void apply(config::Settings& s, const settingsChange& ch) {
  const auto& u = ch.u;
  // Writes a field only when its optional holds a value. The durations come from ch and not from
  // u, which has them only as text.
  auto set = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  set(s.InboundListen, u.InboundListen);
  set(s.AllowLan, u.AllowLan);
  set(s.Username, u.Username);
  set(s.WaitEstablished, u.WaitEstablished);
  set(s.FailMode, u.FailMode);
  set(s.FailClosedWait, ch.failClosedWait);
  // Action and Node are replaced together, so the Node stored before does not linger beside a new
  // Action.
  if (u.DefaultAction) s.DefaultAction = {u.DefaultAction->Action, u.DefaultAction->Node};
  set(s.CarriersMode, u.CarriersMode);
  set(s.CarriersUDP, u.CarriersUDP);
  set(s.CarriersTarget, u.CarriersTarget);
  set(s.CarriersMaxAge, ch.maxAge);
  set(s.CarriersByteBudget, u.CarriersByteBudget);
  set(s.MemoryBudgetMiB, u.MemoryBudgetMiB);
  set(s.SoftLimitMiB, u.SoftLimitMiB);
  set(s.LogLevel, u.LogLevel);
  set(s.CaptureEnabled, u.CaptureEnabled);
  set(s.DNSDefault, u.DNSDefault);
  set(s.DNSRouteDirect, u.DNSRouteDirect);
  set(s.DNSRouteNode, u.DNSRouteNode);
  set(s.DNSTunnel, u.DNSTunnel);
  set(s.GeoSiteURL, u.GeoSiteURL);
  set(s.GeoIPURL, u.GeoIPURL);
  set(s.GeoUpdateInterval, ch.geoInterval);
  // Last: the comparison reads the stored password. Re-sending it keeps
  // the sealed text, so it neither weakens nor rewrites anything.
  if (u.Password && !samePassword(s, *u.Password)) s.Password = ch.sealed;
}

}  // namespace

// Mostly looks at direction: going from open to another fail mode, or turning AllowLan off,
// passes.
bool weakens(const config::Settings& old, const config::Settings& next) {
  if (next.FailMode == "open" && old.FailMode != "open") return true;
  if (next.AllowLan && !old.AllowLan) return true;
  // A move from one address beyond loopback to another counts too; an unchanged one does not, so
  // unrelated updates pass on an engine already listening there.
  if (next.InboundListen != old.InboundListen && config::BeyondLoopback(next.InboundListen)) return true;
  // Any difference counts, removal included. The passwords are compared as sealed text, which
  // works because apply keeps that text when the same password is sent again.
  return next.Username != old.Username || next.Password != old.Password;
}

Result<void> applySettings(config::Engine& doc, const settingsChange& ch, bool privileged, Settings& out) {
  // Copied before apply, as weakens needs both states.
  config::Settings old = doc.Settings;
  // Writes to doc before the privilege test. After ELEVATION_REQUIRED the document already holds
  // the refused change, so the caller has to discard it.
  apply(doc.Settings, ch);
  // Runs before the comparison and the public form, so both see the settings as they will stand.
  config::CanonicalDNS(doc);
  if (!privileged && weakens(old, doc.Settings))
    return apiErr("ELEVATION_REQUIRED",
                  "the update weakens protection (tunnel.failMode open, inbound.allowLan, inbound.listen beyond "
                  "loopback or the inbound credentials); run it elevated");
  out = publicSettings(doc.Settings);
  return {};
}

namespace {

// Only whether a parse succeeded.
template <class T>
Result<void> checked(const Result<T>& r) {
  // Drops the value, so parsers with different result types fit the one checker signature.
  if (!r) return r.error();
  return {};
}

using checker = Result<void> (*)(std::string_view);

struct paramsEntry {
  std::string_view name;
  // A plain function pointer: the table's lambdas convert to it only as long as they capture
  // nothing.
  checker check;
};

Result<void> checkID(std::string_view raw) { return checked(idParam(raw)); }

// Every method served, with its parameters' checks.
const std::vector<paramsEntry>& paramsTable() {
  // Built once, at the first call. Names must be unique, since checkParams stops at the first
  // match.
  static const std::vector<paramsEntry> t{
      {"engine.info", withoutParams},
      {"engine.retry", withoutParams},
      {"status.get", withoutParams},
      {"selection.get", withoutParams},
      {"selection.set", [](std::string_view raw) { return checked(selectionParam(raw)); }},
      {"tunnel.connect", withoutParams},
      {"tunnel.disconnect", withoutParams},
      {"settings.get", withoutParams},
      {"settings.update",
       [](std::string_view raw) {
         // Stands in for the real sealing and ignores the password; its fixed text is dropped with
         // the rest of the parsed update.
         auto noSeal = [](const secret::Text&) -> Result<std::string> { return std::string("sealed"); };
         return checked(parseSettings(raw, noSeal));
       }},
      {"stats.get", withoutParams},
      {"flows.list", [](std::string_view raw) { return checked(parseFlowsQuery(raw)); }},
      {"nodes.list", withoutParams},
      {"nodes.get", checkID},
      {"nodes.create", [](std::string_view raw) { return checked(parseNodeCreate(raw, false)); }},
      {"nodes.update", [](std::string_view raw) { return checked(parseNodeUpdate(raw, false)); }},
      {"nodes.delete", checkID},
      {"nodes.probe", [](std::string_view raw) { return checked(parseNodeProbe(raw)); }},
      {"rules.list", withoutParams},
      {"rules.get", checkID},
      {"rules.create", [](std::string_view raw) { return checked(parseRule(raw, false)); }},
      {"rules.update", [](std::string_view raw) { return checked(parseRule(raw, true)); }},
      {"rules.delete", checkID},
      {"dns.servers.list", withoutParams},
      {"dns.servers.get", checkID},
      {"dns.servers.create", [](std::string_view raw) { return checked(parseDNSServer(raw, false)); }},
      {"dns.servers.update", [](std::string_view raw) { return checked(parseDNSServer(raw, true)); }},
      {"dns.servers.delete", checkID},
      {"dns.rules.list", withoutParams},
      {"dns.rules.get", checkID},
      {"dns.rules.create", [](std::string_view raw) { return checked(parseDNSRule(raw, false)); }},
      {"dns.rules.update", [](std::string_view raw) { return checked(parseDNSRule(raw, true)); }},
      {"dns.rules.delete", checkID},
      {"dns.check", [](std::string_view raw) { return checked(parseDNSCheck(raw)); }},
      {"dns.journal", [](std::string_view raw) { return checked(parseDNSJournal(raw)); }},
      {"geo.update", [](std::string_view raw) { return checked(parseGeoUpdate(raw)); }},
      {"geo.categories", [](std::string_view raw) { return checked(parseGeoCategoriesQuery(raw)); }},
      {"diag.dump", withoutParams},
  };
  return t;
}

}  // namespace

std::vector<std::string_view> Served() {
  // The views point at the table's string literals, so they stay valid after the call.
  std::vector<std::string_view> names;
  for (const auto& e : paramsTable()) names.push_back(e.name);
  return names;
}

// The method name is settled first; raw is not read for an unknown one. For nodes.get with an
// empty id, the path is checkID, then idParam, then INVALID_PARAMS.
Result<void> checkParams(std::string_view method, std::string_view raw) {
  for (const auto& e : paramsTable())
    if (e.name == method) return e.check(raw);
  return apiErr("UNKNOWN_METHOD", "no such method");
}

}  // namespace vrx::methods
