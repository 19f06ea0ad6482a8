// SPDX-License-Identifier: MIT
#include "engine/device_address.h"

#include <cstdint>

namespace zelquist {

namespace {

// One decimal part: digits only, no leading zero, at most 255.
bool ParseByte(std::string_view part, std::uint32_t& out) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFF) return false;
  out = value;
  return true;
}

}  // namespace

bool IsDeviceAddress(std::string_view text) {
  // Exactly four parts: the classic short forms (10.1 = 10.0.0.1, 1.2.3 =
  // 1.2.0.3) turn a typo into another host, which would get the password.
  std::uint32_t address = 0;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', start);
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    std::uint32_t byte;
    if (!ParseByte(text.substr(start, dot == std::string_view::npos ? dot : dot - start), byte)) return false;
    address = address << 8 | byte;
    start = dot + 1;
  }
  return address != 0 && address < 0xE0000000u;
}

}  // namespace zelquist
