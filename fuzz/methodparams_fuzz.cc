// Every engine method's parameter decoding and the checks made before the
// engine is asked. The first byte picks the method, the rest are its
// parameters. A refusal must be an API error with one of the codes a
// request's own task gives (never a crash or an unmapped error), and
// parameters a method takes must take the same again once written out.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/methods/params.h"

namespace {

using namespace vrx;

void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "method params fuzz: %s %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string_view> served = [] {
    auto names = methods::Served();
    names.push_back("no.such");
    return names;
  }();
  if (size == 0) return 0;
  std::string_view method = served[data[0] % served.size()];
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = methods::checkParams(method, raw);
  if (!r) {
    const auto* e = errs::As<api::CallError>(r.error());
    if (!e) fail("unmapped error", r.error().Message());
    const auto& code = e->Value.Code;
    if (code != "INVALID_PARAMS" && code != "INVALID_CONFIG" && code != "UNKNOWN_METHOD") fail("code", code);
    if (code == "UNKNOWN_METHOD" && method != "no.such") fail("a served method is unknown", method);
    return 0;
  }
  if (method == "no.such") fail("an unknown method was served");
  if (method == "settings.update") {
    auto noSeal = [](const secret::Text&) -> Result<std::string> { return std::string("sealed"); };
    auto ch = methods::parseSettings(raw, noSeal);
    if (!ch) fail("settings taken once, refused again");
    auto text = api::Encode(ch->u);
    if (!text) fail("settings do not encode");
    auto again = methods::parseSettings(*text, noSeal);
    if (!again) fail("written settings refused", *text);
    auto text2 = api::Encode(again->u);
    if (!text2 || *text2 != *text) fail("settings changed on the way round", *text);
    // The log form never carries a given password.
    auto logged = ch->u.LogForm();
    if (bool(logged.Password) != bool(ch->u.Password) || (logged.Password && logged.Password->Reveal() != "[redacted]"))
      fail("the log form shows the password");
  }
  return 0;
}
