// The layout of the fake-address table's file: "VRXF", version, entry count,
// the entries most recently used first, and a CRC-32 of all before it.
#pragma once

namespace vrx::dns {

inline constexpr int fileHead = 12;
inline constexpr int fileVersion = 1;
inline constexpr int entryFixed = 13;
inline constexpr int SaveMax = 16384;
inline constexpr int fileMax = fileHead + SaveMax * (entryFixed + 253) + 4;

}  // namespace vrx::dns
