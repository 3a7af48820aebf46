// The geo list readers: the category index of both kinds, and the matchers
// of every entry, over any bytes.
#include <cstddef>
#include <cstdint>

#include "engine/internal/geo/index.h"
#include "engine/internal/geo/matcher.h"

using namespace vrx;
using namespace vrx::geo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  for (Kind k : {Kind::Site, Kind::IP}) {
    Index ix;
    ix.Kind = k;
    // An error from walk converts to true, so costs are asked only for an index that was read to
    // its end. A category without attributes is asked with an empty one.
    if (!ix.walk(nullptr, b)) {
      for (const auto& c : ix.Categories) ix.Cost(c.Name, c.Attrs.empty() ? "" : c.Attrs[0].Name);
    }
  }
  static const wire::IP probes[] = {*wire::IP::Parse("10.1.2.3"), *wire::IP::Parse("2001:db8::1"),
                                    *wire::IP::Parse("255.255.255.255")};
  // Each entry is tried as both kinds, whatever the list really holds. The callback reports no
  // error even when nothing compiles, so a bad entry by itself gives walkList no reason to stop.
  walkList(b, [&](Bytes entry) -> Error {
    auto site = compileSite(nullptr, entry, "", 0);
    if (site) {
      (*site)->MatchName("a.example.com");
      (*site)->MatchName("com");
    }
    auto ads = compileSite(nullptr, entry, "ads", 4);
    if (ads) (*ads)->MatchName("x.y");
    auto ip = compileIP(nullptr, entry);
    if (ip)
      for (const auto& p : probes) (*ip)->MatchAddr(p);
    return {};
  });
  return 0;
}
