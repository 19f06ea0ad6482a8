// SPDX-License-Identifier: MIT
#include "engine/device_address.h"

#include <array>
#include <cstdint>

namespace zelquist {

namespace {

// One decimal part: digits only, no leading zero, at most max.
bool ParsePart(std::string_view part, std::uint32_t max, std::uint32_t& out) {
  if (part.empty() || part.size() > 10 || (part.size() > 1 && part[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

bool IsDeviceAddress(std::string_view text) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (count == parts.size()) return false;
    parts[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // As the classic dotted forms read: the last part fills the bytes that
  // the earlier parts leave (a.b = a.0.0.b, a.b.c = a.b.0.c).
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::uint32_t byte;
    if (!ParsePart(parts[i], 0xFF, byte)) return false;
    address |= byte << (24 - 8 * i);
  }
  const unsigned last_bits = 32 - 8 * static_cast<unsigned>(count - 1);
  const std::uint32_t last_max = last_bits == 32 ? 0xFFFFFFFFu : (1u << last_bits) - 1;
  std::uint32_t last;
  if (!ParsePart(parts[count - 1], last_max, last)) return false;
  address |= last;
  return address != 0 && address < 0xE0000000u;
}

}  // namespace zelquist
