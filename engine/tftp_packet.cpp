// SPDX-License-Identifier: MIT
#include "engine/tftp_packet.h"

#include <algorithm>
#include <cstring>

namespace zelquist {

namespace {

// The transfer mode field; sizeof kMode - 1 is its 5 characters without the NUL, the limit
// AppendText is given for it.
constexpr char kMode[] = "octet";
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxPassword = 127;

// Copies at most max characters of text, then a NUL, and returns the bytes used including that
// NUL: "abc" gives 4.
std::size_t AppendText(std::uint8_t* at, const char* text, std::size_t max) {
  std::size_t n = ::strnlen(text, max);
  std::memcpy(at, text, n);
  at[n] = 0;
  return n + 1;
}

}  // namespace

std::size_t ComposeWriteRequest(std::uint8_t* packet, const char* file_name, const char* password) {
  // Clearing all 516 bytes first leaves every byte after the returned length zero.
  std::memset(packet, 0, TFTP_PACKET_SIZE);
  packet[0] = 0;
  packet[1] = TFTP_OPCODE_WRQ;
  // The 2-byte opcode, then the name (L + 1) and "octet" (6): 2 + L + 1 + 6 = 9 + L.
  std::size_t len = 2;
  len += AppendText(packet + len, file_name, kMaxFileName);
  len += AppendText(packet + len, kMode, sizeof kMode - 1);
  // An empty password adds no field at all; password must not be null.
  if (password[0] != '\0') len += AppendText(packet + len, password, kMaxPassword);
  return len;
}

void ComposeDataHeader(std::uint8_t* packet, std::uint32_t block_counter) {
  packet[0] = 0;
  packet[1] = TFTP_OPCODE_DATA;
  packet[2] = static_cast<std::uint8_t>(block_counter >> 8);
  // Only the low 16 bits go out: counter 65536 writes 00 00, counter 258 writes 01 02.
  packet[3] = static_cast<std::uint8_t>(block_counter);
}

ReplyClass ClassifyReply(const std::uint8_t* reply, std::size_t received) {
  // Only the two opcode bytes are checked, so a 2- or 3-byte acknowledgement still counts.
  if (received >= 2 && reply[0] == 0 && reply[1] == TFTP_OPCODE_ACK) return {true, nullptr, 0};
  // A 1- to 4-byte reply that is not an acknowledgement has no text to quote.
  if (received <= TFTP_HEADER_SIZE) return {false, "", 0};
  const char* text = reinterpret_cast<const char*>(reply + TFTP_HEADER_SIZE);
  // strnlen is bounded by the received bytes, so a text without its NUL stops at the datagram's
  // end.
  return {false, text, ::strnlen(text, received - TFTP_HEADER_SIZE)};
}

std::optional<std::uint16_t> AckedBlock(const std::uint8_t* reply, std::size_t received) {
  if (received < 4 || reply[0] != 0 || reply[1] != TFTP_OPCODE_ACK) return std::nullopt;
  // Big-endian: bytes 01 02 give block 258.
  return static_cast<std::uint16_t>(reply[2] << 8 | reply[3]);
}

std::size_t ComposeError(std::uint8_t* packet, std::uint16_t code, std::string_view text) {
  packet[0] = 0;
  packet[1] = TFTP_OPCODE_ERROR;
  packet[2] = static_cast<std::uint8_t>(code >> 8);
  packet[3] = static_cast<std::uint8_t>(code & 0xFF);
  // At most 511 text bytes, so the NUL still falls inside the 516-byte packet.
  const std::size_t n = std::min(text.size(), TFTP_PACKET_SIZE - TFTP_HEADER_SIZE - 1);
  std::memcpy(packet + TFTP_HEADER_SIZE, text.data(), n);
  packet[TFTP_HEADER_SIZE + n] = 0;
  return TFTP_HEADER_SIZE + n + 1;
}

}  // namespace zelquist
