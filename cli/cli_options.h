// SPDX-License-Identifier: MIT
// Command line of zelquist-cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/rollout/hosts_file.h"

namespace zelquist::cli {

enum class CliMode { Upgrade, Fleet, History, Help, Version };

// --progress: auto draws the bar on a terminal and writes no percentages
// elsewhere; bar draws it anywhere; none never shows percentages.
enum class ProgressMode { Auto, Bar, None };

struct CliOptions {
  CliMode mode = CliMode::Upgrade;
  std::string ip;          // Upgrade
  std::string hosts_file;  // Fleet
  HostsFormat hosts_format = HostsFormat::Auto;
  std::optional<std::string> password_dir;    // Fleet: where the list's password files must be
  std::optional<std::string> address_column;  // Fleet, CSV: the address's heading
  std::optional<char> csv_delimiter;          // Fleet, CSV: none detects it
  std::string image;       // Upgrade and Fleet
  std::optional<std::string> password_file;
  std::optional<std::int32_t> tries;
  std::optional<std::string> sha256;
  bool save = false;
  bool no_adaptive = false;  // this run only, whatever the settings say
  // Transfer options the write request asks for (0: not asked); the device
  // may agree to less, or ignore them and take 512-byte lock-step.
  std::uint32_t blksize = 0;
  std::uint32_t windowsize = 0;
  bool tsize = false;          // tell the device the image's size
  std::uint32_t timeout = 0;   // the device's re-send time-out asked, seconds
  bool json = false;
  bool quiet = false;
  // Fleet: devices at once; 0 chooses from what a device costs (the
  // fleet's DefaultJobs).
  int jobs = 0;
  ProgressMode progress = ProgressMode::Auto;
  std::optional<int> max_time;  // seconds for one device's attempt
  std::optional<std::string> journal;  // the journal's path instead of the default
  bool skip_upgraded = false;  // leave devices the journal shows upgraded with this image
  bool dry_run = false;        // decide and report, send nothing, write no journal line
  bool allow_rollback = false;  // send an image the rollback check refuses
  std::optional<std::string> image_version;  // the image's version, for the journal and the rollback check
  bool journal_create = false;  // an explicit --journal that does not exist may be started
  // A refused write request is sent again, up to the tries (otherwise one
  // refusal ends the device's attempt: devices that lock an account after
  // failed logins must not see a wrong password three times).
  bool retry_refused = false;
  std::optional<int> max_failures;  // Fleet: no new device starts once this many failed
  int canary = 0;                   // Fleet: the first devices, which must all succeed first
  std::optional<int> wait_back;     // seconds to wait for the device to come back
  int probe_port = 22;              // the TCP port that shows it is back
  // History: the last history_count entries (none: all), only those of
  // history_device (as given or as resolved) and of sha256.
  std::optional<int> history_count = 20;
  std::optional<std::string> history_device;
  std::optional<std::string> history_since;   // entries that started at this UTC time or later
  std::optional<std::string> history_result;  // entries with this result
  // Hidden: one device of a fleet, run by the fleet's own process. The
  // password comes on standard input, results as JSON on standard output.
  bool fleet_child = false;
  // Hidden, with fleet_child: the device as the hosts file names it (ip is
  // the address it resolved to).
  std::optional<std::string> as_device;
};

// Returns the options, or an error text for the user.
std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error);

// Whether progress is drawn as a bar on standard error: asked for, or
// --progress=auto and standard error is a terminal.
bool DrawsBar(const CliOptions& o);

extern const char kUsageText[];
// "zelquist-cli 1.0.0.1"
std::string VersionLine();

}  // namespace zelquist::cli
