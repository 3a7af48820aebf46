/*
 * Expands a 32-byte key into a stream of 64-bit values, made eight at a time and handed out until
 * the block is used up. Seeding has to come first: the state starts as zeros, which would give the
 * same values in every run.
 */
#include <sys/random.h>

#include <cstring>

#include "engine/internal/session/padding.h"

namespace vrx::session {

namespace {

constexpr uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void padRand::initWith(const std::array<uint8_t, 32>& key) {
  state_ = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The key fills words 4 to 11; the assignment above zeroed the rest, so the block counter in
  // words 12 and 13 restarts too.
  std::memcpy(&state_[4], key.data(), 32);
  left_ = 0;
}

void padRand::init() {
  std::array<uint8_t, 32> key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  initWith(key);
}

void padRand::refill() {
  std::array<uint32_t, 16> x = state_;
  for (int i = 0; i < 4; i++) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) x[i] += state_[i];
  for (int i = 0; i < 8; i++) out_[i] = uint64_t{x[2 * i]} | (uint64_t{x[2 * i + 1]} << 32);
  if (++state_[12] == 0) ++state_[13];
  left_ = 8;
}

uint64_t padRand::next() {
  if (left_ == 0) refill();
  return out_[8 - left_--];
}

uint64_t padRand::below(uint64_t n) {
  if (n == 0) return next();
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  // Only a low half under 2^64 mod n would favour some results, so those draws are repeated. For n
  // = 3 that remainder is 1 and just low = 0 is redrawn. Testing against n first mostly saves the
  // division.
  if (low < n) {
    uint64_t t = (0 - n) % n;
    while (low < t) {
      m = static_cast<unsigned __int128>(next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace vrx::session
