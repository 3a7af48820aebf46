/*
 * Compiles ordered domain lists into one index that answers which list a name matches first. Sizes
 * are checked before anything is parsed, and the geosite bound is checked over all lists before
 * the index is built, so geo is passed on only for input that has passed.
 */
#include "engine/internal/policy/domains.h"

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::policy {

std::string ListError::Message() const { return gofmt::Sprintf("domain list %d: %v", Index, Err); }

Error listError(size_t index, Error err) { return errs::Make(ListError{static_cast<int>(index), std::move(err)}); }

int DomainLists::First(std::string_view name) const {
  mask out;
  // Collects the positions of all matching lists in a mask, whose lowest one is the answer.
  index.match(name, index.constrains, out);
  return out.first();
}

Result<DomainLists> CompileDomainLists(std::span<const std::vector<std::string>> lists, const Geo* geo) {
  if (lists.size() > MaxRules)
    return errs::Errorf("%w: %w: %d domain lists, at most %d", ErrInvalid, ErrLimit, lists.size(), MaxRules);
  size_t total = 0;
  for (size_t k = 0; k < lists.size(); ++k) {
    size_t n = lists[k].size();
    total += n;
    if (n > MaxFieldEntries) {
      Error why = errs::Errorf("%d domains, at most %d", n, MaxFieldEntries);
      return errs::Errorf("%w: %w: %w", ErrInvalid, ErrLimit, listError(k, why));
    }
  }
  // Lists within their own bound can still fail together: 17 lists of 1000 make 17000, over 16384.
  if (total > MaxEntries)
    return errs::Errorf("%w: %w: %d domains in all lists, at most %d", ErrInvalid, ErrLimit, total, MaxEntries);
  std::vector<domainSet> parsed;
  parsed.reserve(lists.size());
  geoCollector refs;
  for (size_t k = 0; k < lists.size(); ++k) {
    if (lists[k].empty()) return errs::Errorf("%w: %w", ErrInvalid, listError(k, errs::New("it sets no domain")));
    auto d = parseDomains(lists[k]);
    if (!d) return errs::Errorf("%w: %w", ErrInvalid, listError(k, d.error()));
    for (const GeoRef& ref : d->sites) refs.add(ref);
    parsed.push_back(std::move(*d));
  }
  if (auto b = refs.bound(); !b) return b.error();
  DomainLists out;
  domainIndex::building b;
  // The position k given here is the number First later returns.
  for (size_t k = 0; k < parsed.size(); ++k) out.index.add(k, parsed[k], geo, b);
  out.index.finish();
  return out;
}

}  // namespace vrx::policy
