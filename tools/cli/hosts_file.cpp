// SPDX-License-Identifier: MIT
#include "tools/cli/hosts_file.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "engine/texts.h"
#include "journal/display_text.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/run_error.h"

namespace zelquist::cli {

namespace {

std::string Trimmed(std::string line) {
  if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// Reads one device per line from a file or from standard input and resolves each one. The first
// bad line stops the whole read with its file and line number in the problem. Blank and comment
// lines are skipped but still counted.
std::optional<std::vector<ResolvedDevice>> ReadHostsFile(const std::string& file, HostsProblem& problem) {
  using journal::EscapeForTerminal;
  const bool standard_input = file == kHostsFromStandardInput;
  const std::string path = standard_input ? "standard input" : file;
  std::ifstream opened;
  if (!standard_input) opened.open(file);
  std::istream& in = standard_input ? std::cin : opened;
  // A file that cannot be opened is reported with the errno text left by the failed open.
  if (!in) {
    problem = {EscapeForTerminal(path) + ": " + std::strerror(errno), kExitFileError, "local_file"};
    return std::nullopt;
  }
  std::vector<ResolvedDevice> devices;
  // Maps each resolved IPv4 address to the line that first named it, so duplicates are found by
  // address and not by spelling.
  std::map<in_addr_t, int> line_of;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string given = Trimmed(line);
    if (given.empty()) continue;
    // Built for each non-blank line, for example "hosts.txt:4: ".
    const std::string where = EscapeForTerminal(path) + ":" + std::to_string(number) + ": ";
    ResolvedDevice device = ResolveDevice(given);
    if (device.reason) {
      problem = {where + device.error, kExitBadAddress, device.reason};
      return std::nullopt;
    }
    // The same device by two names, or by a name and its address.
    const auto [seen, fresh] = line_of.emplace(::inet_addr(device.address.c_str()), number);
    if (!fresh) {
      problem = {where + DeviceLabel(given, device.address) + " is the device of line " + std::to_string(seen->second),
                 kExitUsage, kReasonUsage};
      return std::nullopt;
    }
    devices.push_back(std::move(device));
  }
  // getline ends the loop both at end of file and on a read failure; only bad() tells the two
  // apart.
  if (in.bad()) {
    problem = {EscapeForTerminal(path) + ": read error", kExitFileError, "local_file"};
    return std::nullopt;
  }
  // A file with only blank or comment lines is a usage error, not a file error.
  if (devices.empty()) {
    problem = {EscapeForTerminal(path) + ": no device addresses", kExitUsage, kReasonUsage};
    return std::nullopt;
  }
  return devices;
}

}  // namespace zelquist::cli
