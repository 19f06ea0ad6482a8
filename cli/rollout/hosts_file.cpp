// SPDX-License-Identifier: MIT
#include "cli/rollout/hosts_file.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <cstring>
#include <map>

#include "engine/texts.h"
#include "journal/display_text.h"
#include "cli/exit_status.h"
#include "cli/input_file.h"
#include "cli/stop_signals.h"
#include "cli/run_error.h"

namespace zelquist::cli {

namespace {

// Far beyond any address with a comment; bounds what one line may hold.
constexpr std::size_t kLineLimit = 4096;
// Bad lines told beyond the first; the rest are counted.
constexpr std::size_t kMoreProblems = 49;

std::string Trimmed(std::string line) {
  if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::vector<ResolvedDevice>> ReadHostsFile(const std::string& file, HostsProblem& problem) {
  using journal::EscapeForTerminal;
  const bool standard_input = file == kHostsFromStandardInput;
  // Named as the user named it: "-" too (the Ansible module gives that).
  const std::string shown = EscapeForTerminal(file);
  std::string open_error;
  const int fd = standard_input ? STDIN_FILENO : OpenInputFile(file, open_error);
  if (fd < 0) {
    problem = {shown + ": " + open_error, kExitFileError, "local_file"};
    return std::nullopt;
  }
  std::vector<ResolvedDevice> devices;
  std::map<in_addr_t, int> line_of;
  int number = 0;
  std::optional<HostsProblem> failed;
  // A bad address or a device listed twice: the reading goes on, so that
  // one run shows every such line (up to a sane number).
  auto note = [&](HostsProblem line_problem) {
    if (!failed) {
      failed = std::move(line_problem);
      return;
    }
    if (failed->more.size() < kMoreProblems) failed->more.push_back(std::move(line_problem.message));
    else ++failed->not_shown;
  };
  for (std::string line;;) {
    int signal = 0, error = 0;
    const LineRead read = ReadInputLine(fd, kLineLimit, line, signal, error);
    if (read == LineRead::End) break;
    ++number;
    const std::string where = shown + ":" + std::to_string(number) + ": ";
    if (read == LineRead::Stopped) {
      failed = HostsProblem{{}, ExitStatusForSignal(signal), "cancelled"};
      break;
    }
    if (read == LineRead::Failed) {
      failed = HostsProblem{shown + ": " + std::strerror(error), kExitFileError, "local_file"};
      break;
    }
    if (read == LineRead::TooLong) {
      note(HostsProblem{where + "the line is longer than " + std::to_string(kLineLimit) + " bytes", kExitUsage,
                        kReasonUsage});
      break;
    }
    const std::string given = Trimmed(line);
    if (given.empty()) continue;
    ResolvedDevice device = ResolveDevice(given);
    if (device.reason) {
      note(HostsProblem{where + device.error, kExitBadAddress, device.reason});
      continue;
    }
    // The same device by two names, or by a name and its address.
    const auto [seen, fresh] = line_of.emplace(::inet_addr(device.address.c_str()), number);
    if (!fresh) {
      note(HostsProblem{
          where + DeviceLabel(given, device.address) + " is the device of line " + std::to_string(seen->second),
          kExitUsage, kReasonUsage});
      continue;
    }
    devices.push_back(std::move(device));
  }
  if (!standard_input) ::close(fd);
  if (failed) {
    problem = *failed;
    return std::nullopt;
  }
  if (devices.empty()) {
    problem = {shown + ": no device addresses", kExitUsage, kReasonUsage};
    return std::nullopt;
  }
  return devices;
}

}  // namespace zelquist::cli
