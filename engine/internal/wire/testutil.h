// Byte strings for the wire tests' tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vrx::wire::testutil {

inline std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace vrx::wire::testutil
