// The DNS rules' domain lists, compiled into one index with the rules'
// domain grammar: First tells which list a name matches first.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/index.h"

namespace vrx::policy {

// The failure of one domain list, so that a caller can name the DNS rule at
// that position. Reach it with errs::As<ListError>.
struct ListError {
  int Index = 0;  // the list's position, from 0
  Error Err;

  std::string Message() const;  // domain list N: <Err>
  Error Unwrap() const { return Err; }
};

Error listError(size_t index, Error err);

class DomainLists {
 public:
  // The lowest position of a list that matches name, or -1. An empty
  // DomainLists matches nothing.
  int First(std::string_view name) const;

 private:
  friend Result<DomainLists> CompileDomainLists(std::span<const std::vector<std::string>>, const Geo*);
  domainIndex index;
};

// Compiles the lists in order. Without a geo source (null) geosite entries
// match nothing.
Result<DomainLists> CompileDomainLists(std::span<const std::vector<std::string>> lists, const Geo* geo);

}  // namespace vrx::policy
