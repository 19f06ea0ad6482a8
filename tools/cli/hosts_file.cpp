// SPDX-License-Identifier: MIT
#include "tools/cli/hosts_file.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <cstring>
#include <map>

#include "engine/device_address.h"
#include "engine/texts.h"
#include "journal/display_text.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/input_file.h"
#include "tools/cli/stop_signals.h"

namespace zelquist::cli {

namespace {

// Far beyond any address with a comment; bounds what one line may hold.
constexpr std::size_t kLineLimit = 4096;

std::string Trimmed(std::string line) {
  if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::vector<std::string>> ReadHostsFile(const std::string& path, HostsProblem& problem) {
  using journal::EscapeForTerminal;
  const bool standard_input = path == "-";
  const std::string shown = standard_input ? std::string("standard input") : EscapeForTerminal(path);
  std::string open_error;
  const int fd = standard_input ? STDIN_FILENO : OpenInputFile(path, open_error);
  if (fd < 0) {
    problem = {shown + ": " + open_error, kExitFileError};
    return std::nullopt;
  }
  std::vector<std::string> devices;
  std::map<in_addr_t, int> line_of;  // the same device in any spelling (127.1 is 127.0.0.1)
  int number = 0;
  std::optional<HostsProblem> failed;
  for (std::string line;;) {
    int signal = 0, error = 0;
    const LineRead read = ReadInputLine(fd, kLineLimit, line, signal, error);
    if (read == LineRead::End) break;
    ++number;
    const std::string where = shown + ":" + std::to_string(number) + ": ";
    if (read == LineRead::Stopped) {
      failed = HostsProblem{{}, ExitStatusForSignal(signal)};
      break;
    }
    if (read == LineRead::Failed) {
      failed = HostsProblem{shown + ": " + std::strerror(error), kExitFileError};
      break;
    }
    if (read == LineRead::TooLong) {
      failed = HostsProblem{where + "the line is longer than " + std::to_string(kLineLimit) + " bytes", kExitUsage};
      break;
    }
    const std::string address = Trimmed(line);
    if (address.empty()) continue;
    if (!IsDeviceAddress(address)) {
      failed = HostsProblem{where + MessageTextOf(MessageId::InvalidIpAddress) + ": " + EscapeForTerminal(address),
                            kExitBadAddress};
      break;
    }
    const auto [seen, fresh] = line_of.emplace(::inet_addr(address.c_str()), number);
    if (!fresh) {
      failed = HostsProblem{where + address + " is the device of line " + std::to_string(seen->second), kExitUsage};
      break;
    }
    devices.push_back(address);
  }
  if (!standard_input) ::close(fd);
  if (failed) {
    problem = *failed;
    return std::nullopt;
  }
  if (devices.empty()) {
    problem = {shown + ": no device addresses", kExitUsage};
    return std::nullopt;
  }
  return devices;
}

}  // namespace zelquist::cli
