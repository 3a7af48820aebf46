#include "engine/internal/node/control.h"

#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/node/registry.h"

namespace vrx::node {

namespace json = boost::json;

namespace {

// Parameters of a method that takes none: absent, null or {}.
Result<void> noParams(const std::optional<json::value>& p) {
  if (!p || p->is_null()) return {};
  std::string text = jsonx::CompactJSON(*p);
  if (auto o = decodeStrict(text, {}); !o) return o.error();
  return {};
}

Result<json::object> paramsObject(const std::optional<json::value>& p, std::initializer_list<std::string_view> allowed) {
  if (!p || p->is_null()) return json::object{};
  return decodeStrict(jsonx::CompactJSON(*p), allowed);
}

}  // namespace

asio::awaitable<Result<json::value>> dispatchControl(Context ctx, registry& reg, controlRequest req) {
  const std::string& m = req.Method;
  if (m == "devices.list" || m == "devices.lock" || m == "settings.get" || m == "secret.rotate" ||
      m == "devices.unlock") {
    if (auto r = noParams(req.Params); !r) co_return r.error();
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
    auto p = paramsObject(req.Params, {"id"});
    if (!p) co_return p.error();
    std::string id;
    for (const auto& kv : *p) {
      if (!kv.value().is_string() && !kv.value().is_null())
        co_return errs::Errorf("%w: %w", ErrControlRequest, errs::New("json: params.id is not a string"));
      if (kv.value().is_string()) id = std::string(kv.value().get_string());
    }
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
    settingsUpdate u;
    if (m == "settings.update") {
      auto p = paramsObject(req.Params, {"allowPrivate", "ports"});
      if (!p) co_return p.error();
      for (const auto& kv : *p) {
        const json::value& v = kv.value();
        if (v.is_null()) continue;
        if (jsonx::KeyEqualFold(kv.key(), "allowPrivate")) {
          if (!v.is_bool()) co_return errs::Errorf("%w: %w", ErrControlRequest, errs::New("json: allowPrivate is not a boolean"));
          u.AllowPrivate = v.get_bool();
        } else {
          if (!v.is_string()) co_return errs::Errorf("%w: %w", ErrControlRequest, errs::New("json: ports is not a string"));
          u.Ports = std::string(v.get_string());
        }
      }
    }
    Result<Settings> r = Settings{};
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
