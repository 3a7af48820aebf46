/*
 * Turns received frames into requests, answers and events. decodeRequest uses the typed decoder
 * and falls back to lenientID, so that a refusal can still carry the request's id. decodeIncoming
 * walks the members itself, after a scan of the whole frame has found it well formed.
 */
#include "engine/api/messages.h"

#include <charconv>

#include "engine/internal/jsonx/jsonx.h"

namespace vrx::api {

namespace {

// A plain unsigned integer token; anything else is no number.
std::optional<uint64_t> uintToken(std::string_view v) {
  uint64_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole token must be digits that fit 64 bits: 12 passes, while -1, 1.5 and 1e3 do not.
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// literal is the key as written in the frame, so its quotes and escapes are resolved before the
// comparison.
bool keyIs(std::string_view literal, std::string_view name) {
  std::string key;
  jsonx::AppendUnquoted(key, literal);
  return jsonx::KeyEqualFold(key, name);
}

// The "id" of a frame that may be anything: the last member named so in any
// letter case when the frame is one well-formed object, else 0.
uint64_t lenientID(std::string_view frame) {
  auto scan = jsonx::Scan(frame, maxNesting);
  if (scan.Syntax) return 0;
  auto obj = jsonx::RawValue(frame);
  if (obj.empty() || obj.front() != '{') return 0;
  uint64_t id = 0;
  size_t pos = 0;
  std::string_view key, value;
  while (jsonx::NextMember(obj, pos, key, value)) {
    // A later id replaces an earlier one even when unreadable: {"id":5,"ID":"x"} gives 0.
    if (keyIs(key, "id")) id = uintToken(value).value_or(0);
  }
  return id;
}

}  // namespace

DecodedRequest decodeRequest(std::string_view frame) {
  DecodedRequest d;
  if (auto r = Decode(frame, d.Req); !r) {
    // Replaces whatever Decode may have filled in before it failed.
    d.Req = Request{lenientID(frame), "", {}};
    d.Refusal = api::Error{"INVALID_REQUEST", "not a request object"};
    return d;
  }
  if (d.Req.Method.empty()) d.Refusal = api::Error{"INVALID_REQUEST", "no method"};
  return d;
}

Result<Incoming> decodeIncoming(std::string_view frame) {
  auto invalid = [](std::string_view why) { return errs::Errorf("%w: %s", ErrInvalid, why); };
  auto scan = jsonx::Scan(frame, maxNesting);
  if (scan.Syntax) return errs::Errorf("%w: %w", ErrInvalid, scan.Syntax);
  auto obj = jsonx::RawValue(frame);
  if (obj.empty() || obj.front() != '{') return invalid("not an object");
  Incoming in;
  size_t pos = 0;
  std::string_view key, value;
  while (jsonx::NextMember(obj, pos, key, value)) {
    bool null = value == "null";
    if (keyIs(key, "id")) {
      if (null) continue;
      auto id = uintToken(value);
      if (!id) return invalid("the id is not an unsigned integer");
      in.ID = *id;
    } else if (keyIs(key, "result")) {
      // A null result is kept as the text null, whereas a null id, error or event counts as
      // absent.
      in.Result.Text = std::string(value);
    } else if (keyIs(key, "error")) {
      if (null) continue;
      api::Error e;
      if (value.front() != '{') return invalid("the error is not an object");
      size_t p = 0;
      std::string_view k, v;
      while (jsonx::NextMember(value, p, k, v)) {
        std::string* dst = keyIs(k, "code") ? &e.Code : keyIs(k, "message") ? &e.Message : nullptr;
        // Unknown and null members are skipped, so an empty error object still yields an Error,
        // with both texts empty.
        if (!dst || v == "null") continue;
        if (v.front() != '"') return invalid("an error text is not a string");
        // AppendUnquoted adds to its target, so without this a repeated key would join both texts.
        dst->clear();
        jsonx::AppendUnquoted(*dst, v);
      }
      in.Error = std::move(e);
    } else if (keyIs(key, "event")) {
      if (null) continue;
      if (value.front() != '"') return invalid("the event name is not a string");
      in.Event.clear();
      jsonx::AppendUnquoted(in.Event, value);
    } else if (keyIs(key, "data")) {
      in.Data.Text = std::string(value);
    }
  }
  return in;
}

}  // namespace vrx::api
