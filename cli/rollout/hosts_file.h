// SPDX-License-Identifier: MIT
// The device list of a fleet run. Two layouts:
// - lines: one device a line, optionally followed by password-file=PATH;
//   blank lines and # comments (also at the end of a line) are ignored;
// - CSV with a header line (RFC 4180), as spreadsheets and inventory
//   exports write it: a column address or name (or both), optionally
//   password_file; other columns are ignored.
// "-" is standard input.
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

// Lines unless asked for CSV, or the file's name ends in .csv.
enum class HostsFormat { Auto, Lines, Csv };

// A device of the list and, when the list names one, the file its own
// password is read from (a relative path taken from the list's folder).
struct HostsDevice : ResolvedDevice {
  std::optional<std::string> password_file;
};

// The devices in file order, names resolved. Refused whole: an unreadable
// file, a device or folder given as the file, a line longer than 4 KiB, a
// line that is no device address or a name that does not resolve to one
// address, a device listed twice (two uploads at once would break the
// device's image), a
// malformed CSV record, and a list without devices. Every bad line is told;
// messages name the line (and with CSV the column).
std::optional<std::vector<HostsDevice>> ReadHostsFile(const std::string& path, HostsFormat format,
                                                      HostsProblem& problem);

}  // namespace zelquist::cli
