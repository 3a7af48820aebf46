// The control API's records in JSON: the tree's record codec, with the
// protocol's nesting bound and its one error for parameters it refuses.
#pragma once

#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/record.h"

namespace vrx::api {

inline const vrx::Error ErrInvalid = errs::New("api: invalid message");

// The deepest nesting of objects and arrays a decoded message may have.
inline constexpr size_t maxNesting = 32;

using jsonx::Encode;
using jsonx::Member;
using jsonx::omitEmpty;
using jsonx::RawJSON;

// Strict decoding of a method's parameters into dst: empty parameters are
// the empty object, null leaves dst as it is, and every failure is an
// ErrInvalid.
template <class T>
Result<void> Decode(std::string_view raw, T& dst) {
  auto r = jsonx::DecodeStrict(raw, dst, maxNesting);
  if (!r) return errs::Errorf("%w: %w", ErrInvalid, r.error());
  return {};
}

}  // namespace vrx::api
