// SPDX-License-Identifier: MIT
// The device list of a fleet run: one address a line; blank lines and
// # comments (also at the end of a line) are ignored. "-" is standard
// input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/device_name.h"

namespace zelquist::cli {

struct HostsProblem {
  std::string message;  // names the file and line; empty after a stop signal
  int exit_status;
  const char* reason;  // as a run-level error with --json
  std::vector<std::string> more = {};  // the other bad lines, in file order
  std::size_t not_shown = 0;           // bad lines beyond those
};

// The file name that stands for standard input.
inline constexpr char kHostsFromStandardInput[] = "-";

// The devices in file order, names resolved. Refused whole: an unreadable
// file, a device or folder given as the file, a line longer than 4 KiB, a
// line that is no device address or a name that does not resolve to one
// address, a device listed twice (two uploads at once would break the
// device's image), and a list without devices. Every bad line is told.
std::optional<std::vector<ResolvedDevice>> ReadHostsFile(const std::string& path, HostsProblem& problem);

}  // namespace zelquist::cli
