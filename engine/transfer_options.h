// SPDX-License-Identifier: MIT
// The transfer options a write request may ask the device for (block size,
// RFC 2348; window size, RFC 7440; the image's size and the device's
// re-send time-out, RFC 2349; carried as RFC 2347 describes), and the
// values a device's option acknowledgement agrees to. Off by default: a
// request without them is the plain one, and the data phase is 512-byte
// lock-step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelquist {

inline constexpr std::uint32_t kMinBlockSize = 8;        // RFC 2348
inline constexpr std::uint32_t kMaxBlockSize = 65464;    // RFC 2348
inline constexpr std::uint32_t kMaxWindowSize = 65535;   // RFC 7440
inline constexpr std::uint8_t TFTP_OPCODE_OACK = 6;
inline constexpr std::uint32_t kMinTimeout = 1;          // RFC 2349, seconds
inline constexpr std::uint32_t kMaxTimeout = 255;        // RFC 2349
inline constexpr std::uint16_t TFTP_ERROR_OPTION_REFUSED = 8;
inline constexpr std::uint16_t TFTP_ERROR_DISK_FULL = 3;
// The most the options can add to a request: every name, every value at
// its longest, and their NULs.
inline constexpr std::size_t kMaxOptionBytes = sizeof "blksize" + sizeof "65464" + sizeof "windowsize" +
                                               sizeof "65535" + sizeof "tsize" + sizeof "4294967295" +
                                               sizeof "timeout" + sizeof "255";

// What the request asks for; 0 (or no size) leaves an option out.
struct RequestedOptions {
  std::uint32_t block_size = 0;
  std::uint32_t window_size = 0;
  std::uint32_t timeout = 0;  // the device's re-send time-out, seconds
  // Tell the device the image's size; the worker fills in `size` when the
  // run knows the image.
  bool tell_size = false;
  std::optional<std::uint32_t> size = std::nullopt;
  bool any() const { return block_size != 0 || window_size != 0 || timeout != 0 || size.has_value(); }
};

// What the data phase runs with: the device's agreement, or 512-byte
// lock-step when it ignored the options or none were asked for. The time-out
// and size a device agreed to change nothing here: they are the device's.
struct AgreedOptions {
  std::uint32_t block_size = 512;
  std::uint32_t window_size = 1;
  std::uint32_t timeout = 0;
  std::optional<std::uint32_t> size = std::nullopt;
};

// Set by the front end before a run; read once by the worker when the run
// starts. The dialog never sets them.
void SetRequestedOptions(RequestedOptions options);
RequestedOptions RequestedTransferOptions();

// The most blocks of `block_size` bytes a window may have so that all of
// them, sent at once, fit a socket buffer of `buffer_bytes` (as the
// kernel counts them, see net::BufferBytesOf); never less than 1.
std::uint32_t WindowThatFits(std::uint32_t block_size, std::size_t buffer_bytes);

// The send buffer a window of `window` blocks of `block_size` needs.
std::size_t BufferForWindow(std::uint32_t block_size, std::uint32_t window);

// Appends the asked-for options as name/value pairs at packet[0..] and
// returns the bytes written (at most kMaxOptionBytes).
std::size_t AppendOptions(std::uint8_t* packet, const RequestedOptions& asked);

// Reads an option acknowledgement (opcode 00 06, then name/value pairs).
// Nothing unless every option in it is one we asked for, at most once, with
// a decimal value in range and never larger than asked (the size and the
// time-out: the very value asked); options we asked for and the device left
// out keep their plain values.
std::optional<AgreedOptions> ParseOptionAck(const std::uint8_t* reply, std::size_t length,
                                            const RequestedOptions& asked);

// The ERROR 8 that tells a device its option acknowledgement was not taken
// (RFC 2347), so that it lets the transfer go; returns its length.
std::size_t ComposeOptionError(std::uint8_t* packet);

}  // namespace zelquist
