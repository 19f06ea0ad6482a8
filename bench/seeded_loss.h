// SPDX-License-Identifier: MIT
// Which datagrams a simulated lossy link loses: a function of the seed and
// of the datagram's identity only (its direction, its block number and how
// many copies of it passed before), never of the time it passes. So every
// client meets the same losses for a given seed, however it times its
// packets: the first copy of DATA 57 is lost for all of them, or for none.
#pragma once

#include <cstdint>

namespace zelquist::bench {

enum class Way : std::uint64_t { ToServer = 1, ToClient = 2 };

// The finaliser of splitmix64: every input bit reaches every output bit.
constexpr std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// True when the copy number `copy` (0 for the first) of the packet that
// carries `block` on `way` is lost, with probability `p`.
constexpr bool Lost(std::uint64_t seed, double p, Way way, std::uint16_t block, std::uint32_t copy) {
  const std::uint64_t identity = static_cast<std::uint64_t>(way) << 48 | std::uint64_t{block} << 32 | copy;
  const std::uint64_t h = Mix(Mix(seed + 0x9e3779b97f4a7c15ULL) ^ identity);
  return static_cast<double>(h >> 11) * 0x1.0p-53 < p;  // uniform in [0, 1)
}

}  // namespace zelquist::bench
