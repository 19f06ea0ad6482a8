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

// The options the front end asked for, shared with the worker; atomics let either thread touch
// them.
std::atomic<std::uint32_t> asked_block_size{0};
std::atomic<std::uint32_t> asked_window_size{0};
std::atomic<std::uint32_t> asked_timeout{0};
std::atomic<bool> asked_size{false};

// One option: its name, the values a device may agree to (from `least` up
// to the asked value, or only the asked value when `exact`), what the
// request asks and where the agreement goes.
struct OptionRow {
  const char* name;
  std::uint32_t least;
  bool exact;
  std::optional<std::uint32_t> (*asked)(const RequestedOptions&);
  void (*agree)(AgreedOptions&, std::uint32_t);
};
// 0 means the option is left out of the request.
std::optional<std::uint32_t> Given(std::uint32_t value) {
  return value == 0 ? std::nullopt : std::optional<std::uint32_t>(value);
}
// The order here is the order options are appended to the request and the index into
// ParseOptionAck's seen[]. Block and window size may be agreed lower than asked; tsize and timeout
// only exactly. tsize is asked from `size` itself, so tell_size alone adds nothing until the size
// is filled in.
constexpr OptionRow kOptions[] = {
    {"blksize", kMinBlockSize, false, [](const RequestedOptions& o) { return Given(o.block_size); },
     [](AgreedOptions& a, std::uint32_t v) { a.block_size = v; }},
    {"windowsize", 1, false, [](const RequestedOptions& o) { return Given(o.window_size); },
     [](AgreedOptions& a, std::uint32_t v) { a.window_size = v; }},
    {"tsize", 0, true, [](const RequestedOptions& o) { return o.size; },
     [](AgreedOptions& a, std::uint32_t v) { a.size = v; }},
    {"timeout", kMinTimeout, true, [](const RequestedOptions& o) { return Given(o.timeout); },
     [](AgreedOptions& a, std::uint32_t v) { a.timeout = v; }},
};

// Writes the text and its NUL with no bound; the packet must have room, which kMaxOptionBytes
// covers.
std::size_t AppendField(std::uint8_t* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
  return text.size() + 1;
}

// A decimal value of at most ten digits that fits 32 bits, nothing else.
std::optional<std::uint32_t> DecimalValue(std::string_view text) {
  // Ten digits keep value * 10 within 64 bits (9999999999 at most); the check below then refuses
  // anything over 4294967295. Leading zeros pass: "0512" is 512.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Example: a 512-byte block is 516 bytes, BufferBytesOf(516) = bit_ceil(772) + 512 = 1536, so
// 212992 buffer bytes give 138 blocks; the result is clamped to 1..65535.
std::uint32_t WindowThatFits(std::uint32_t block_size, std::size_t buffer_bytes) {
  const std::size_t fit = buffer_bytes / net::BufferBytesOf(TFTP_HEADER_SIZE + block_size);
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(fit, 1, kMaxWindowSize));
}

// The inverse of WindowThatFits: 138 blocks of 512 need 138 * 1536 = 211968 bytes.
std::size_t BufferForWindow(std::uint32_t block_size, std::uint32_t window) {
  return net::BufferBytesOf(TFTP_HEADER_SIZE + block_size) * window;
}

// `size` is not kept, only tell_size, so RequestedTransferOptions always returns no size.
void SetRequestedOptions(RequestedOptions options) {
  asked_block_size.store(options.block_size);
  asked_window_size.store(options.window_size);
  asked_timeout.store(options.timeout);
  asked_size.store(options.tell_size);
}

RequestedOptions RequestedTransferOptions() {
  RequestedOptions o;
  o.block_size = asked_block_size.load();
  o.window_size = asked_window_size.load();
  o.timeout = asked_timeout.load();
  o.tell_size = asked_size.load();
  return o;
}

// Example: block 1432 and window 4 append "blksize", "1432", "windowsize", "4", each NUL-ended.
std::size_t AppendOptions(std::uint8_t* packet, const RequestedOptions& asked) {
  std::size_t len = 0;
  for (const OptionRow& row : kOptions) {
    const std::optional<std::uint32_t> value = row.asked(asked);
    if (!value) continue;
    len += AppendField(packet + len, row.name);
    len += AppendField(packet + len, std::to_string(*value));
  }
  return len;
}

std::optional<AgreedOptions> ParseOptionAck(const std::uint8_t* reply, std::size_t length,
                                            const RequestedOptions& asked) {
  if (length < 2 || reply[0] != 0 || reply[1] != TFTP_OPCODE_OACK) return std::nullopt;
  AgreedOptions agreed;
  bool seen[std::size(kOptions)] = {};
  // The pairs start after the opcode; a bare 2-byte acknowledgement skips the loop and agrees to
  // the plain values.
  std::size_t at = 2;
  // Name/value pairs, each field ended by a NUL; nothing may trail them.
  while (at < length) {
    const char* name = reinterpret_cast<const char*>(reply + at);
    const std::size_t name_len = ::strnlen(name, length - at);
    // A field whose NUL is not inside the datagram fails; this also catches a name with no value
    // after it.
    if (at + name_len >= length) return std::nullopt;
    at += name_len + 1;
    const char* value_text = reinterpret_cast<const char*>(reply + at);
    const std::size_t value_len = ::strnlen(value_text, length - at);
    if (at + value_len >= length) return std::nullopt;
    at += value_len + 1;
    std::size_t row = 0;
    // Names match whole and without regard to case: "BLKSIZE" matches, "blksizex" does not.
    while (row < std::size(kOptions) && (name_len != std::strlen(kOptions[row].name) ||
                                         ::strncasecmp(name, kOptions[row].name, name_len) != 0))
      ++row;
    // An option we do not know, or one given twice, fails the whole acknowledgement.
    if (row == std::size(kOptions) || seen[row]) return std::nullopt;
    const std::optional<std::uint32_t> wanted = kOptions[row].asked(asked);
    if (!wanted) return std::nullopt;
    seen[row] = true;
    const std::optional<std::uint32_t> value = DecimalValue({value_text, value_len});
    // Example: blksize asked 1432; the device's 512 is agreed, 2000 (above asked) and 4 (below 8)
    // fail.
    if (!value || *value < kOptions[row].least || *value > *wanted) return std::nullopt;
    // tsize and timeout must come back as the very value asked.
    if (kOptions[row].exact && *value != *wanted) return std::nullopt;
    kOptions[row].agree(agreed, *value);
  }
  return agreed;
}

std::size_t ComposeOptionError(std::uint8_t* packet) {
  return ComposeError(packet, TFTP_ERROR_OPTION_REFUSED, "Option negotiation failed");
}

}  // namespace zelquist
