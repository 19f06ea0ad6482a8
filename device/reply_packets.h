// SPDX-License-Identifier: MIT
// The replies a TFTP server writes: ACK and ERROR packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelquist::device {

std::vector<std::uint8_t> AckPacket(std::uint16_t block);
std::vector<std::uint8_t> ErrorPacket(std::uint16_t code, const std::string& text);
// An option acknowledgement: opcode 6, then each text NUL-terminated.
std::vector<std::uint8_t> OptionAckPacket(const std::vector<std::string>& names_and_values);

}  // namespace zelquist::device
