// SPDX-License-Identifier: MIT
#include "engine/transfer_options.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/tftp_packet.h"
#include "engine/udp_socket.h"

namespace zelquist {

namespace {

std::atomic<std::uint32_t> asked_block_size{0};
std::atomic<std::uint32_t> asked_window_size{0};

// One option: its name, the least value a device may agree to, and where
// the asked and agreed values live.
struct OptionRow {
  const char* name;
  std::uint32_t least;
  std::uint32_t RequestedOptions::*asked;
  std::uint32_t AgreedOptions::*agreed;
};
constexpr OptionRow kOptions[] = {
    {"blksize", kMinBlockSize, &RequestedOptions::block_size, &AgreedOptions::block_size},
    {"windowsize", 1, &RequestedOptions::window_size, &AgreedOptions::window_size},
};

std::size_t AppendField(std::uint8_t* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
  return text.size() + 1;
}

// A decimal value of at most five digits, nothing else.
std::optional<std::uint32_t> DecimalValue(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::uint32_t WindowThatFits(std::uint32_t block_size, std::size_t buffer_bytes) {
  const std::size_t fit = buffer_bytes / net::BufferBytesOf(TFTP_HEADER_SIZE + block_size);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(fit, 1, kMaxWindowSize));
}

std::size_t BufferForWindow(std::uint32_t block_size, std::uint32_t window) {
  return net::BufferBytesOf(TFTP_HEADER_SIZE + block_size) * window;
}

void SetRequestedOptions(RequestedOptions options) {
  asked_block_size.store(options.block_size);
  asked_window_size.store(options.window_size);
}

RequestedOptions RequestedTransferOptions() { return {asked_block_size.load(), asked_window_size.load()}; }

std::size_t AppendOptions(std::uint8_t* packet, const RequestedOptions& asked) {
  std::size_t len = 0;
  for (const OptionRow& row : kOptions) {
    if (asked.*row.asked == 0) continue;
    len += AppendField(packet + len, row.name);
    len += AppendField(packet + len, std::to_string(asked.*row.asked));
  }
  return len;
}

std::optional<AgreedOptions> ParseOptionAck(const std::uint8_t* reply, std::size_t length,
                                            const RequestedOptions& asked) {
  if (length < 2 || reply[0] != 0 || reply[1] != TFTP_OPCODE_OACK) return std::nullopt;
  AgreedOptions agreed;
  bool seen[std::size(kOptions)] = {};
  std::size_t at = 2;
  // Name/value pairs, each field ended by a NUL; nothing may trail them.
  while (at < length) {
    const char* name = reinterpret_cast<const char*>(reply + at);
    const std::size_t name_len = ::strnlen(name, length - at);
    if (at + name_len >= length) return std::nullopt;
    at += name_len + 1;
    const char* value_text = reinterpret_cast<const char*>(reply + at);
    const std::size_t value_len = ::strnlen(value_text, length - at);
    if (at + value_len >= length) return std::nullopt;
    at += value_len + 1;
    std::size_t row = 0;
    while (row < std::size(kOptions) && (name_len != std::strlen(kOptions[row].name) ||
                                         ::strncasecmp(name, kOptions[row].name, name_len) != 0))
      ++row;
    if (row == std::size(kOptions) || seen[row] || asked.*kOptions[row].asked == 0) return std::nullopt;
    seen[row] = true;
    const std::optional<std::uint32_t> value = DecimalValue({value_text, value_len});
    if (!value || *value < kOptions[row].least || *value > asked.*kOptions[row].asked) return std::nullopt;
    agreed.*kOptions[row].agreed = *value;
  }
  return agreed;
}

std::size_t ComposeOptionError(std::uint8_t* packet) {
  return ComposeError(packet, TFTP_ERROR_OPTION_REFUSED, "Option negotiation failed");
}

}  // namespace zelquist
