// zelquist-cli: the upgrade from a command line, on the same engine and
// worker as the dialog.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/cancel_signal.h"
#include "engine/message_box.h"
#include "engine/device_address.h"
#include "engine/upgrade_job.h"
#include "engine/upgrade_worker.h"
#include "settings/registry_store.h"
#include "settings/settings.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/console_dialog.h"
#include "tools/cli/password_input.h"
#include "zelquist_version.h"

namespace zelquist::cli {
namespace {

// The process exit statuses, matching the list in USAGE.
enum ExitCode {
  kUpgraded = 0,
  kUsage = 1,
  kBadAddress = 2,
  kFileError = 3,
  kDeviceRefused = 4,
  kTransferFailed = 5,
  kNetworkError = 6,
  kCancelled = 130,
};

struct OutcomeExit {
  UpgradeOutcome outcome;
  ExitCode code;
};

// Exit codes from what happened, one row each.
constexpr OutcomeExit kOutcomeExits[] = {
    {UpgradeOutcome::Upgraded, kUpgraded},
    {UpgradeOutcome::LocalFileError, kFileError},
    {UpgradeOutcome::ImageRefused, kFileError},
    {UpgradeOutcome::LocalNetworkError, kNetworkError},
    {UpgradeOutcome::NotAccepted, kDeviceRefused},
    {UpgradeOutcome::TransferFailed, kTransferFailed},
    {UpgradeOutcome::Cancelled, kCancelled},
};

// Any outcome missing from kOutcomeExits exits as a failed transfer.
ExitCode ExitFor(UpgradeOutcome outcome) {
  for (const OutcomeExit& e : kOutcomeExits)
    if (e.outcome == outcome) return e.code;
  return kTransferFailed;
}

void OnStopSignal(int) { CancelUpgradeWorker(); }  // an atomic store and a write

int Usage(const std::string& error) {
  std::fprintf(stderr, "zelquist-cli: %s\n\n%s", error.c_str(), USAGE);
  return kUsage;
}

int Run(int argc, char** argv) {
  std::string error;
  std::optional<CliOptions> options = ParseCliOptions(argc, argv, error);
  if (!options) return Usage(error);
  // Help and version are answered before the settings are read or the password is asked for.
  if (options->help) {
    std::fputs(USAGE, stdout);
    return kUpgraded;
  }
  if (options->version) {
    std::printf("zelquist-cli %s\n", kVersion);
    return kUpgraded;
  }

  ReadSettings();
  // Kept so that --save can store the count read from the settings, not the one given with
  // --tries.
  const std::int32_t stored_tries = UpgradeJob.nRepeatTimes;
  if (options->tries) UpgradeJob.nRepeatTimes = *options->tries;

  // The address must be valid and must also fit in the job's fixed buffer; either failure exits
  // with status 2.
  if (!IsDeviceAddress(options->ip) || !CopyWhole(UpgradeJob.szTargetIp, options->ip)) {
    std::fprintf(stderr, "%s\n", MessageTextOf(MessageId::InvalidIpAddress));
    return kBadAddress;
  }
  if (!CopyWhole(UpgradeJob.szTargetFile, options->image)) {
    std::fprintf(stderr, "zelquist-cli: %s\n", MessageTextOf(MessageId::ImagePathTooLong));
    return kFileError;
  }
  std::optional<std::string> password = ReadPassword(options->password_file);
  if (!password) return Usage("cannot read the password");
  if (!CopyWhole(UpgradeJob.szPassword, *password)) {
    std::fprintf(stderr, "zelquist-cli: %s\n", MessageTextOf(MessageId::PasswordTooLong));
    return kUsage;
  }
  // The copy in the job record is the one the worker uses; the local string is overwritten so the
  // password does not linger in it.
  std::fill(password->begin(), password->end(), '\0');

  ConsoleDialog console(::isatty(STDOUT_FILENO));
  // Closes any open progress line first, so that the message box text lands on its own line on
  // standard error.
  InstallMessageBox([&](const char* text) {
    console.Finish();
    std::fprintf(stderr, "%s\n", text);
  });
  // Set before the worker starts, so its first notification already reaches the console.
  UpgradeJob.hNotifyWnd.store(&console);

  CancelWakeFd();  // made now, so the signal handler only writes to it
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  UpgradeReport report{};
  // The worker does not save the settings itself; only --save below stores them.
  StartUpgradeWorker(WorkerOptions{.save_settings_on_success = false,
                                   .on_image_loaded = nullptr,
                                   .on_ended = [&](const UpgradeReport& r) {
                                     report = r;
                                     console.PostEnded();
                                   }});
  // Blocks the main thread and handles queued notifications in order until the worker's end is
  // posted.
  console.HandleUntilEnded([](std::uint32_t) {});
  WaitUpgradeWorker();
  console.Finish();
  // Cleared after the worker has finished, so the worker never posts to the console after it goes
  // out of scope.
  UpgradeJob.hNotifyWnd.store(nullptr);
  std::memset(UpgradeJob.szPassword, 0, sizeof UpgradeJob.szPassword);

  if (report.outcome == UpgradeOutcome::Upgraded) {
    if (options->save) {
      UpgradeJob.nRepeatTimes = stored_tries;  // --tries was for this run only
      settings::RegKey::Create(SETTINGS_KEY);  // asked to store: make the key on first use
      SaveSettings();
    }
  }
  return ExitFor(report.outcome);
}

}  // namespace
}  // namespace zelquist::cli

int main(int argc, char** argv) { return zelquist::cli::Run(argc, argv); }
