// Node links come from users: whatever Parse accepts must encode, and the
// encoding must read back as the same link and encode to the same text.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/internal/link/link.h"

namespace {

using namespace vrx::link;

// Does not return: abort ends the run, so callers may dereference a result straight after its
// check.
void fail(const char* what) {
  std::fprintf(stderr, "link fuzz: %s\n", what);
  std::abort();
}

// Compares field by field, so a field added to Link must be added here too, or its loss in Encode
// would go unnoticed.
bool sameLink(const Link& a, const Link& b) {
  return a.Host == b.Host && a.NodeKey == b.NodeKey && a.Secret.Equal(b.Secret) && a.Transports == b.Transports &&
         a.Pin == b.Pin && a.SNI == b.SNI && a.Label == b.Label;
}

// The complete list of errors Parse may give here. A new one must be added, or the first input
// that provokes it stops the run.
bool knownError(const vrx::Error& err) {
  for (const vrx::Error& e : {ErrSyntax, ErrVersion, ErrHost, ErrKey, ErrSecret, ErrTransport, ErrPin, ErrSNI,
                              ErrLabel, ErrTooLong}) {
    if (err == e) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The same bytes are first tried as a bare transport list, which reaches that parser even when
  // the text is no link.
  if (auto list = ParseTransports(text)) {
    auto again = ParseTransports(FormatTransports(*list));
    if (!again || *again != *list) fail("transport list does not survive formatting");
  } else if (list.error() != ErrTransport) {
    fail("transport list failed with a foreign error");
  }

  auto l = Parse(text);
  if (!l) {
    if (!knownError(l.error())) fail("parse failed with a foreign error");
    return 0;
  }
  auto encoded = l->Encode();
  if (!encoded) fail("a parsed link does not encode");
  if (encoded->size() > MaxLength) fail("an encoded link is too long to read");
  auto again = Parse(*encoded);
  if (!again) fail("an encoded link does not parse");
  if (!sameLink(*l, *again)) fail("an encoded link parses to another link");
  // The input text itself is never compared, since it may be spelled differently from its
  // encoding. Only the first and second encodings must match.
  auto twice = again->Encode();
  if (!twice || *twice != *encoded) fail("encoding is not stable");
  return 0;
}
