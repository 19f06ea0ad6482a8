// SPDX-License-Identifier: MIT
// A far device played by the benchmark relay itself, so that a fleet of a
// thousand costs the host one event loop instead of a server process per
// transfer: the devices' own CPU is elsewhere on a real site. It takes
// write requests in lock-step (RFC 1350, 512-byte blocks; a password field
// and options after the mode are ignored, so options are declined), stores
// the image under FOLDER/<last component of the requested name>, answers a
// block in order and a copy of the last one, and repeats its last answer
// when asked after a silence (some clients wait for that, as tftpd-hpa and
// devices give it).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zelquist::bench {

class RelayDevice {
 public:
  explicit RelayDevice(std::string folder) : folder_(std::move(folder)) {}
  RelayDevice(const RelayDevice&) = delete;
  RelayDevice& operator=(const RelayDevice&) = delete;
  RelayDevice(RelayDevice&& o) noexcept
      : folder_(std::move(o.folder_)),
        file_(o.file_),
        expected_(o.expected_),
        answering_(o.answering_),
        repeats_(o.repeats_),
        pending_(std::move(o.pending_)) {
    o.file_ = -1;
  }
  ~RelayDevice() { Close(); }

  // The answer to one datagram of the client's (`first` when it came to the
  // request port), written to `out` (room for 516 bytes); 0 when none.
  std::size_t Answer(bool first, const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    const std::uint16_t op = n < 4 ? 0 : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    if (first) return op == kWrq ? Request(p, n, out) : 0;
    if (op != kData) return 0;
    const std::uint16_t block = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    const std::size_t size = n - 4;
    if (size > kBlock) return Error(4, "Block size not agreed", out);
    // A copy of the last block taken: its answer was lost.
    if (answering_ && block == static_cast<std::uint16_t>(expected_ - 1)) return Ack(block, out);
    if (block != expected_ || file_ < 0) return 0;
    pending_.insert(pending_.end(), p + 4, p + n);
    if (pending_.size() >= kFlushAt && !Flush()) return Error(3, "Disk full", out);
    ++expected_;
    repeats_ = 0;
    if (size < kBlock) {  // the last block
      if (!Flush()) return Error(3, "Disk full", out);
      Close();
    }
    return Ack(block, out);
  }

  // The last answer again, after a silence: at most kRepeats times since
  // the last progress, and never once the transfer ended.
  std::size_t Repeat(std::uint8_t* out) {
    if (file_ < 0 || repeats_ >= kRepeats) return 0;
    ++repeats_;
    return Ack(static_cast<std::uint16_t>(expected_ - 1), out);
  }

 private:
  static constexpr int kRepeats = 5;
  static constexpr std::uint16_t kWrq = 2, kData = 3, kAck = 4, kError = 5;
  static constexpr std::size_t kBlock = 512, kFlushAt = 64 * 1024;

  std::size_t Request(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    const auto* name = reinterpret_cast<const char*>(p + 2);
    const std::size_t length = strnlen(name, n - 2);
    if (length == n - 2) return Error(4, "Malformed request", out);
    std::string file(name, length);
    file = file.substr(file.rfind('/') + 1);
    if (file.empty() || file == "." || file == "..") return Error(2, "Access violation", out);
    Close();
    file_ = ::open((folder_ + "/" + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file_ < 0) return Error(2, "Access violation", out);
    expected_ = 1;
    answering_ = true;
    repeats_ = 0;
    return Ack(0, out);
  }

  bool Flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t w = ::write(file_, pending_.data() + done, pending_.size() - done);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    pending_.clear();
    return true;
  }

  void Close() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    pending_.clear();
    pending_.shrink_to_fit();  // a thousand idle devices hold nothing
  }

  static std::size_t Ack(std::uint16_t block, std::uint8_t* out) {
    const std::uint8_t ack[4] = {0, kAck, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    std::memcpy(out, ack, sizeof ack);
    return sizeof ack;
  }

  std::size_t Error(std::uint16_t code, const char* text, std::uint8_t* out) {
    Close();
    answering_ = false;
    out[0] = 0;
    out[1] = kError;
    out[2] = static_cast<std::uint8_t>(code >> 8);
    out[3] = static_cast<std::uint8_t>(code);
    const std::size_t length = std::strlen(text);
    std::memcpy(out + 4, text, length + 1);
    return 4 + length + 1;
  }

  std::string folder_;
  int file_ = -1;
  std::uint16_t expected_ = 0;
  bool answering_ = false;  // a transfer was taken and has not failed
  int repeats_ = 0;
  std::vector<std::uint8_t> pending_;
};

}  // namespace zelquist::bench
