// The engine's methods apart from any I/O: parameter decoding and the checks
// made in the request's task, the error mapping into the API's codes, and
// the settings' public form, update and weakening test. (The mapping of the
// engine's errors into codes is the handler's.) Free of coroutines:
// the fuzz build links it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/envelope.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/secret/secret.h"

namespace vrx::methods {

// The API error a method answers.
inline vrx::Error apiErr(std::string_view code, std::string message) {
  return api::Error{std::string(code), std::move(message)}.Err();
}
vrx::Error invalidParams(std::string message);

// Strict decoding of a method's parameters; INVALID_PARAMS on failure.
template <class T>
Result<void> decode(std::string_view raw, T& dst) {
  if (auto r = api::Decode(raw, dst); !r) return invalidParams(r.error().Message());
  return {};
}
// The parameters of a method that takes none: absent, {} or null.
Result<void> withoutParams(std::string_view raw);
// The id of IDParams, which must not be empty.
Result<std::string> idParam(std::string_view raw);
// The choice of selection.set, which must not be empty.
Result<std::string> selectionParam(std::string_view raw);

// The public form of the settings.
Settings publicSettings(const config::Settings& s);

// A parsed settings.update: the update, its durations, and the given
// password sealed (empty for an empty password).
struct settingsChange {
  SettingsUpdate u;
  std::optional<config::Duration> failClosedWait, maxAge, geoInterval;
  std::string sealed;
};

// Seals a proxy password as the configuration stores it.
using SealFunc = std::function<Result<std::string>(const secret::Text&)>;
// The configuration's own sealing.
Result<std::string> sealPassword(const secret::Text& password);

// Decodes and checks a settings.update in the request's task.
Result<settingsChange> parseSettings(std::string_view raw, const SealFunc& seal);

// Whether next weakens protection against old: the fail mode opened, the
// LAN allowed, the proxy listening beyond loopback, or its credentials
// changed.
bool weakens(const config::Settings& old, const config::Settings& next);

// The change of settings.update, run on the engine's copy: applies ch,
// refuses a weakening unless privileged, and fills out with the result.
Result<void> applySettings(config::Engine& doc, const settingsChange& ch, bool privileged, Settings& out);

// The methods served, in the table's order.
std::vector<std::string_view> Served();

// Decodes raw as the parameters of method and makes every check that
// needs no configuration, without sealing anything: the fuzz target's
// entry. UNKNOWN_METHOD for a method not served.
Result<void> checkParams(std::string_view method, std::string_view raw);

}  // namespace vrx::methods
