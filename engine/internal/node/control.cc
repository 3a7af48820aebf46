/*
 * Runs one control request against the registry and shapes the outcome as JSON. Parameters are
 * decoded strictly for the method named before the registry is called, so a malformed request
 * changes nothing. An error from decoding or from the registry goes back unchanged, for the caller
 * to turn into an answer.
 */
#include "engine/internal/node/control.h"

#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/registry.h"

namespace vrx::node {

namespace json = boost::json;

namespace {

// Parameters are absent, null or an object of the method's members.
template <class T>
Result<void> controlParams(const jsonx::RawJSON& p, T& dst) {
  // Success here leaves dst at its defaults, so a method with a required member must check for it
  // itself.
  if (p.empty() || p.Text == "null") return {};
  return decodeStrict(p.Text, dst);
}

// With no members listed, params of {} pass and {"a":1} is refused.
struct controlNoParams {
  static constexpr auto Fields() { return std::tuple<>{}; }
};

struct controlRevokeParams {
  std::string ID;
  static constexpr auto Fields() { return std::tuple{jsonx::Member("id", &controlRevokeParams::ID)}; }
};

}  // namespace

asio::awaitable<Result<json::value>> dispatchControl(Context ctx, registry& reg, controlRequest req) {
  const std::string& m = req.Method;
  if (m == "devices.list" || m == "devices.lock" || m == "settings.get" || m == "secret.rotate" ||
      m == "devices.unlock") {
    controlNoParams none;
    if (auto r = controlParams(req.Params, none); !r) co_return r.error();
  }
  if (m == "devices.list") {
    auto r = co_await reg.Devices(ctx);
    if (!r) co_return r.error();
    co_return toJSON(*r);
  }
  if (m == "devices.lock" || m == "devices.unlock") {
    bool locked = m == "devices.lock";
    if (auto r = co_await reg.SetLocked(ctx, locked); !r) co_return r.error();
    json::object o;
    o["locked"] = locked;
    co_return json::value(std::move(o));
  }
  if (m == "devices.revoke") {
    controlRevokeParams p;
    if (auto r = controlParams(req.Params, p); !r) co_return r.error();
    const std::string& id = p.ID;
    // Also catches absent or null params, which leave ID empty.
    if (id.empty()) co_return errs::Errorf("%w: params.id names no device", ErrControlRequest);
    auto r = co_await reg.Revoke(ctx, id);
    if (!r) co_return r.error();
    co_return toJSON(*r);
  }
  if (m == "secret.rotate") {
    auto r = co_await reg.RotateSecret(ctx);
    if (!r) co_return r.error();
    co_return toJSON(*r);
  }
  if (m == "settings.get" || m == "settings.update") {
    // For settings.get this stays empty, which selects the plain read below.
    settingsUpdate u;
    if (m == "settings.update") {
      if (auto r = controlParams(req.Params, u); !r) co_return r.error();
    }
    Result<Settings> r = Settings{};
    // An update that names no setting, such as {}, is answered as a read.
    if (u.AllowPrivate || u.Ports) {
      r = co_await reg.UpdateSettings(ctx, u);
    } else {
      r = co_await reg.Settings(ctx);
    }
    if (!r) co_return r.error();
    co_return toJSON(*r);
  }
  co_return ErrUnknownMethod;
}

}  // namespace vrx::node
