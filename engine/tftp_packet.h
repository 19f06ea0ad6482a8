// SPDX-License-Identifier: MIT
// TFTP packets as this client writes and reads them: a write request with an
// extra password field, DATA packets, and replies classified by one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelquist {

inline constexpr std::uint16_t TFTP_PORT = 69;
inline constexpr std::size_t TFTP_BLOCK_SIZE = 512;
inline constexpr std::size_t TFTP_HEADER_SIZE = 4;
inline constexpr std::size_t TFTP_PACKET_SIZE = TFTP_HEADER_SIZE + TFTP_BLOCK_SIZE;  // 516

inline constexpr std::uint8_t TFTP_OPCODE_WRQ = 2;
inline constexpr std::uint8_t TFTP_OPCODE_DATA = 3;
inline constexpr std::uint8_t TFTP_OPCODE_ACK = 4;
inline constexpr std::uint8_t TFTP_OPCODE_ERROR = 5;

// Composes the write request into packet (TFTP_PACKET_SIZE bytes, cleared
// here) and returns its length: 9 + L without a password, 9 + L + P + 1
// with one. The file name is cut to 255 and the password to 127 characters,
// the most the inputs may hold, so the request always fits.
std::size_t ComposeWriteRequest(std::uint8_t* packet, const char* file_name, const char* password);

// Writes the DATA header for a 32-bit block counter: the block number on the
// wire is its low 16 bits (65535 is followed by 0).
void ComposeDataHeader(std::uint8_t* packet, std::uint32_t block_counter);

// ERROR code 0: a reason of our own, said in the text.
inline constexpr std::uint16_t TFTP_ERROR_NOT_DEFINED = 0;
// ERROR code 5: a datagram from a port that is not the transfer's.
inline constexpr std::uint16_t TFTP_ERROR_UNKNOWN_TID = 5;

// Composes an ERROR packet into packet (TFTP_PACKET_SIZE bytes): the code
// and the text (cut to fit, NUL-terminated). Returns its length.
std::size_t ComposeError(std::uint8_t* packet, std::uint16_t code, std::string_view text);

struct ReplyClass {
  bool is_ack;
  // For a reply that is not an acknowledgement: the text from offset 4 up to
  // its NUL or the end of the received bytes, whichever comes first.
  const char* text;
  std::size_t text_len;
};

// Classifies a received datagram of `received` bytes (1 or more): an
// acknowledgement has both opcode bytes 0 and 4, whatever follows them.
ReplyClass ClassifyReply(const std::uint8_t* reply, std::size_t received);

// The block number a well-formed acknowledgement carries (bytes 2 and 3);
// nothing when it is too short to carry one or its opcode is not 00 04.
std::optional<std::uint16_t> AckedBlock(const std::uint8_t* reply, std::size_t received);

}  // namespace zelquist
