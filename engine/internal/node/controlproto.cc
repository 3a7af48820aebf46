/*
 * Translates between control messages and the bytes on the socket, for both ends. The node reads a
 * frame length, decodes the request and frames the success or failure it builds; the client
 * decodes the answer. Errors cross as short codes: controlCode chooses one on the node and
 * ControlError::Unwrap turns it back into an error that errs::Is can match, so the two lists must
 * change together.
 */
#include "engine/internal/node/controlproto.h"

#include <cstdlib>

#include <boost/json/parser.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/rt/context.h"

namespace vrx::node {

namespace json = boost::json;

// Several errors share a code, so the way back is coarser: ErrStopped leaves as BUSY and returns
// as ErrBusy. INTERNAL or an unknown code unwraps to nothing.
Error ControlError::Unwrap() const {
  if (Code == "BUSY") return ErrBusy;
  if (Code == "DENIED") return ErrControlDenied;
  if (Code == "TIMEOUT") return rt::ErrDeadlineExceeded;
  if (Code == "AMBIGUOUS") return ErrAmbiguousDevice;
  if (Code == "NOT_FOUND") return ErrUnknownDevice;
  if (Code == "BAD_REQUEST") return ErrControlRequest;
  if (Code == "PERSIST_FAILED") return ErrPersist;
  if (Code == "UNKNOWN_METHOD") return ErrUnknownMethod;
  if (Code == "INVALID_SETTING") return ErrInvalidSetting;
  return {};
}

Result<uint32_t> controlFrameLength(std::span<const uint8_t, controlHeaderLen> h) {
  // Each byte is widened before its shift, since a plain uint8_t would become a signed int and
  // 0x80 << 24 doesn't fit one.
  uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  if (n == 0 || n > controlMaxMessage) return errs::Errorf("%w: %d bytes", ErrControlFrame, n);
  return n;
}

Result<std::string> encodeControlFrame(const json::value& v) {
  std::string payload = jsonx::CompactJSON(v);
  // Checked before the size is narrowed to 32 bits, so the header can't disagree with the payload.
  if (payload.empty() || payload.size() > controlMaxMessage)
    return errs::Errorf("%w: %d bytes", ErrControlFrame, payload.size());
  uint32_t n = uint32_t(payload.size());
  std::string out;
  out.reserve(4 + n);
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += payload;
  return out;
}

Result<void> controlObjectShape(std::string_view payload, bool whole) {
  // The empty check also makes the call to back() below valid. Only the first and last bytes are
  // looked at, so passing this doesn't prove valid JSON.
  if (payload.empty() || payload[0] != '{') return errs::Errorf("%w: not a JSON object", ErrControlRequest);
  if (whole && payload.back() != '}') return errs::Errorf("%w: bytes after the JSON object", ErrControlRequest);
  return {};
}

std::pair<controlRequest, Error> decodeControlRequest(std::string_view payload) {
  controlRequest req;
  // A failed decode may have filled req in part, so a blank request goes back and the answer
  // carries id 0. Without a method the id is sound and is kept.
  if (auto r = decodeStrict(payload, req); !r) return {controlRequest{}, r.error()};
  if (req.Method.empty()) return {req, errs::Errorf("%w: no method", ErrControlRequest)};
  return {req, Error{}};
}

// The first match wins, so order matters where an error wraps several: invalidSetting around an
// ErrConfig must give INVALID_SETTING, not PERSIST_FAILED.
std::string controlCode(const Error& err) {
  if (errs::Is(err, ErrUnknownMethod)) return "UNKNOWN_METHOD";
  if (errs::Is(err, ErrControlRequest) || errs::Is(err, ErrControlFrame) || errs::Is(err, ErrDeviceID))
    return "BAD_REQUEST";
  if (errs::Is(err, ErrUnknownDevice)) return "NOT_FOUND";
  if (errs::Is(err, ErrAmbiguousDevice)) return "AMBIGUOUS";
  if (errs::Is(err, ErrBusy) || errs::Is(err, ErrStopped) || errs::Is(err, rt::ErrCanceled)) return "BUSY";
  if (errs::Is(err, ErrInvalidSetting)) return "INVALID_SETTING";
  if (errs::Is(err, ErrPersist) || errs::Is(err, ErrConfig)) return "PERSIST_FAILED";
  if (errs::Is(err, ErrControlDenied)) return "DENIED";
  if (errs::Is(err, rt::ErrDeadlineExceeded)) return "TIMEOUT";
  return "INTERNAL";
}

json::value failure(uint64_t id, const Error& err) {
  std::string code = controlCode(err);
  json::object e;
  e["code"] = code;
  e["message"] = code == "TIMEOUT" ? "node: the command did not finish in time" : err.Message();
  json::object o;
  o["id"] = id;
  o["error"] = std::move(e);
  return o;
}

json::value success(uint64_t id, json::value result) {
  json::object o;
  o["id"] = id;
  o["result"] = std::move(result);
  return o;
}

std::string ControlPath(std::string_view explicitPath) {
  if (!explicitPath.empty()) return std::string(explicitPath);
  if (const char* rd = std::getenv("RUNTIME_DIRECTORY"); rd && *rd) {
    std::string_view dirs(rd);
    // The variable may list several directories separated by colons: /run/a:/run/b gives
    // /run/a/control.sock. An empty first entry falls through to the default.
    std::string first(dirs.substr(0, dirs.find(':')));
    if (!first.empty()) return first + "/control.sock";
  }
  return "/run/vrx-node/control.sock";
}

std::pair<int64_t, bool> logThrottle::allow(std::chrono::steady_clock::time_point now,
                                            std::chrono::steady_clock::duration every) {
  // The first call passes. With 10 s between lines, calls at 0, 3, 6 and 10 s give yes, no, no,
  // yes, and the last reports 2 suppressed.
  if (!last || now - *last >= every) {
    int64_t n = suppressed;
    suppressed = 0;
    last = now;
    return {n, true};
  }
  suppressed++;
  return {0, false};
}

Result<json::value> decodeAnswer(std::string_view payload, bool wantResult) {
  json::parser p;
  boost::system::error_code ec;
  // Takes one complete JSON text, so truncated input and trailing bytes both set ec.
  p.write(payload.data(), payload.size(), ec);
  if (ec) return errs::Errorf("%w: %w", ErrControlAnswer, errs::New("json: " + ec.message()));
  json::value v = p.release();
  if (!v.is_object()) return errs::Errorf("%w: %w", ErrControlAnswer, errs::New("json: the answer is not an object"));
  const json::object& o = v.get_object();
  uint64_t id = 0;
  const json::value* result = nullptr;
  for (const auto& kv : o) {
    if (jsonx::KeyEqualFold(kv.key(), "id")) {
      // The parser stores small numbers as signed, so an id of 1 takes the second branch. A null
      // id leaves 0, which is refused below.
      if (kv.value().is_uint64()) id = kv.value().get_uint64();
      else if (kv.value().is_int64() && kv.value().get_int64() >= 0) id = uint64_t(kv.value().get_int64());
      else if (!kv.value().is_null())
        return errs::Errorf("%w: %w", ErrControlAnswer, errs::New("json: id is not an unsigned number"));
    } else if (jsonx::KeyEqualFold(kv.key(), "result")) {
      result = &kv.value();
    } else if (jsonx::KeyEqualFold(kv.key(), "error")) {
      const json::value& e = kv.value();
      if (e.is_null()) continue;
      if (!e.is_object()) return errs::Errorf("%w: %w", ErrControlAnswer, errs::New("json: error is not an object"));
      ControlError ce;
      for (const auto& m : e.get_object()) {
        if (jsonx::KeyEqualFold(m.key(), "code") && m.value().is_string()) ce.Code = std::string(m.value().get_string());
        if (jsonx::KeyEqualFold(m.key(), "message") && m.value().is_string())
          ce.MessageText = std::string(m.value().get_string());
      }
      if (ce.Code.empty()) return errs::Errorf("%w: an error without a code", ErrControlAnswer);
      // Returned before the id is compared, because a node that refuses early answers with id 0
      // and its reason must still get through.
      return errs::Make(ce);
    }
  }
  if (id != 1) return errs::Errorf("%w: it answers request %d", ErrControlAnswer, id);
  if (!wantResult) return json::value();
  if (!result || result->is_null())
    return errs::Errorf("%w: %w", ErrControlAnswer, errs::New("json: the answer carries no result"));
  // Copied out, as result points into v, which ends with this call.
  return *result;
}

}  // namespace vrx::node
