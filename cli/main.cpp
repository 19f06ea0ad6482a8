// SPDX-License-Identifier: MIT
// zelquist-cli: the upgrade from a command line, on the same engine and
// worker as the dialog; one device, a fleet of them, or the journal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/journal.h"
#include "journal/upgrade_attempt.h"
#include "cli/cli_options.h"
#include "cli/rollout/fleet.h"
#include "cli/history_command.h"
#include "cli/output.h"
#include "cli/single_upgrade.h"
#include "cli/stop_signals.h"
#include "cli/exit_status.h"
#include "cli/run_error.h"

namespace zelquist::cli {
namespace {

// Whether --json is among the options, for a command line that could not be
// read as a whole.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

// A standard descriptor closed by whoever started us would be taken by the
// next file or socket opened, and output meant for the user would land
// there: each closed one is opened on /dev/null first.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);  // not reached: the lowest free number is fd
  }
}

int Run(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  InstallStopSignals();
  std::string error;
  const std::optional<CliOptions> options = ParseCliOptions(argc, argv, error);
  if (!options) {
    FailRun(AsksForJson(argc, argv), kReasonUsage, kExitUsage, error);
    WriteAll(STDERR_FILENO, "Try 'zelquist-cli --help' for more information.\n");
    return kExitUsage;
  }
  if (options->journal) journal::SetJournalPath(journal::AbsoluteImagePath(*options->journal));
  switch (options->mode) {
    case CliMode::Help: WriteAll(STDOUT_FILENO, kUsageText); return 0;
    case CliMode::Version: WriteAll(STDOUT_FILENO, VersionLine() + "\n"); return 0;
    case CliMode::History: return PrintHistory(*options);
    case CliMode::Fleet: return RunFleet(*options);
    case CliMode::Upgrade: return UpgradeOneDevice(*options);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace zelquist::cli

int main(int argc, char** argv) { return zelquist::cli::Run(argc, argv); }
