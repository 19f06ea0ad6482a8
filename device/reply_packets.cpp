// SPDX-License-Identifier: MIT
#include "device/reply_packets.h"

namespace zelquist::device {

// Opcode 4 and then the block number, both big-endian: block 258 gives the bytes 0 4 1 2.
std::vector<std::uint8_t> AckPacket(std::uint16_t block) {
  return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

// Opcode 5 and the code, both big-endian, then the text byte for byte and a closing NUL.
std::vector<std::uint8_t> ErrorPacket(std::uint16_t code, const std::string& text) {
  std::vector<std::uint8_t> b{0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  for (char c : text) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0);
  return b;
}

// Names and values alternate in the list, each ending in NUL: {"blksize", "1428"} gives 0 6
// blksize\0 1428\0.
std::vector<std::uint8_t> OptionAckPacket(const std::vector<std::string>& names_and_values) {
  std::vector<std::uint8_t> b{0, 6};
  for (const std::string& field : names_and_values) {
    b.insert(b.end(), field.begin(), field.end());
    b.push_back(0);
  }
  return b;
}

}  // namespace zelquist::device
