// SPDX-License-Identifier: MIT
// The device list of a fleet run. Two layouts:
// - lines: one device a line, optionally followed by password-file=PATH
//   (or password_file=PATH); blank lines and # comments (also at the end
//   of a line) are ignored;
// - CSV with a header line (RFC 4180), as spreadsheets and inventory
//   exports write it, separated by commas, semicolons or tabs: an address
//   column (address, ip, ip address or primary ipv4, or the one the user
//   names) or a column name (or both), optionally password_file (or
//   password-file); other columns are ignored.
// "-" is standard input. Password files are confined to one folder (see
// listed_password_file.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/device_name.h"
#include "cli/rollout/listed_password_file.h"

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

// How the list is read.
struct HostsOptions {
  HostsFormat format = HostsFormat::Auto;
  // The folder the list's password files must be in; none: the list's own
  // (the working folder for standard input).
  std::optional<std::string> password_dir;
  std::optional<std::string> address_column;  // CSV: the address's heading instead of the usual ones
  std::optional<char> csv_delimiter;          // CSV: none detects it from the header line
};

// A device of the list and, when the list names one, the file its own
// password is read from (checked already, and checked again when read).
struct HostsDevice : ResolvedDevice {
  std::optional<ListedPasswordFile> password_file;
};

// The devices in file order, names resolved. Refused whole: an unreadable
// file, a device or folder given as the file, a line longer than 4 KiB, a
// line that is no device address or a name that does not resolve to one
// address, a device listed twice (two uploads at once would break the
// device's image), a password file that listed_password_file.h refuses, a
// malformed CSV record, and a list without devices. Every bad line is told;
// messages name the line (and with CSV the column).
std::optional<std::vector<HostsDevice>> ReadHostsFile(const std::string& path, const HostsOptions& options,
                                                      HostsProblem& problem);

}  // namespace zelquist::cli
