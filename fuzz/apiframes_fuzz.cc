// A control connection's byte stream as a peer may send it: frames are cut
// from it until one is refused or the bytes run out, and each body is read
// as the envelopes are, as the server reads a request and as the client
// reads what the server sends. An envelope that reads must write out and
// read back the same.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/api/envelope.h"
#include "engine/api/frame.h"
#include "engine/api/messages.h"

namespace {

using namespace vrx::api;

void fail(const char* what) {
  std::fprintf(stderr, "api frames fuzz: %s\n", what);
  std::abort();
}

// An absent raw value is written as null, which reads back as the raw
// text null, as in Go: the two are the same value.
bool sameRaw(const vrx::jsonx::RawJSON& a, const vrx::jsonx::RawJSON& b) {
  auto isNull = [](const vrx::jsonx::RawJSON& r) { return r.Text.empty() || r.Text == "null"; };
  return a == b || (isNull(a) && isNull(b));
}

template <class T, class Same>
void roundTrip(std::string_view body, Same same) {
  T v;
  if (!Decode(body, v)) return;
  auto frame = EncodeFrame(v);
  // Only a value grown past the limit by escaping may fail to encode.
  if (!frame) {
    if (!vrx::errs::Is(frame.error(), ErrFrame)) fail("a decoded envelope does not encode");
    return;
  }
  auto split = SplitFrame(*frame);
  if (!split || split->Size != frame->size()) fail("a written frame does not split whole");
  T back;
  if (!Decode(split->Body, back)) fail("a written envelope does not read back");
  if (!same(v, back)) fail("an envelope changes when written and read again");
}

// The server's reading: a request it takes has a method and reads back the
// same; a refused one carries one of the two refusals.
void serverReads(std::string_view body) {
  auto d = decodeRequest(body);
  if (d.Refusal) {
    if (d.Refusal->Code != "INVALID_REQUEST") fail("a request refused with another code");
    return;
  }
  if (d.Req.Method.empty()) fail("a request without a method was taken");
  auto frame = EncodeFrame(d.Req);
  if (!frame) return;
  auto back = decodeRequest(std::string_view(*frame).substr(frameHeaderLen));
  if (back.Refusal || back.Req.ID != d.Req.ID || back.Req.Method != d.Req.Method) fail("a taken request changes");
}

// The client's reading: an answer it takes writes out and reads back with
// the same id and error.
void clientReads(std::string_view body) {
  auto in = decodeIncoming(body);
  if (!in) {
    if (!vrx::errs::Is(in.error(), ErrInvalid)) fail("a refused frame is not ErrInvalid");
    return;
  }
  if (!in->ID || !in->Event.empty()) return;
  Response r{*in->ID, in->Result, in->Error};
  if (r.Error) r.Result = {};
  auto frame = EncodeFrame(r);
  if (!frame) return;
  auto back = decodeIncoming(std::string_view(*frame).substr(frameHeaderLen));
  if (!back || back->ID != in->ID || back->Error != in->Error) fail("an answer changes when written and read again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  while (!stream.empty()) {
    auto f = SplitFrame(stream);
    if (!f) {
      if (!vrx::errs::Is(f.error(), ErrFrame)) fail("a refused frame is not ErrFrame");
      break;
    }
    if (f->Size == 0) break;
    if (f->Body.empty() || f->Body.size() > MaxFrame || f->Size != f->Body.size() + frameHeaderLen)
      fail("a frame out of bounds was cut");
    roundTrip<Request>(f->Body, [](const Request& a, const Request& b) {
      return a.ID == b.ID && a.Method == b.Method && sameRaw(a.Params, b.Params);
    });
    roundTrip<Response>(f->Body, [](const Response& a, const Response& b) {
      return a.ID == b.ID && sameRaw(a.Result, b.Result) && a.Error == b.Error;
    });
    roundTrip<Event>(f->Body, [](const Event& a, const Event& b) { return a.Topic == b.Topic && sameRaw(a.Data, b.Data); });
    serverReads(f->Body);
    clientReads(f->Body);
    stream.remove_prefix(f->Size);
  }
  return 0;
}
