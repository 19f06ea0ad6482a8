// SPDX-License-Identifier: MIT
#include "cli/single_upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/device_address.h"
#include "engine/message_box.h"
#include "engine/retransmit_policy.h"
#include "engine/transfer_options.h"
#include "engine/upgrade_job.h"
#include "engine/upgrade_worker.h"
#include "journal/display_text.h"
#include "journal/journal.h"
#include "journal/upgrade_attempt.h"
#include "settings/registry_store.h"
#include "settings/settings.h"
#include "settings/store_folder.h"
#include "cli/attempt_deadline.h"
#include "cli/console_dialog.h"
#include "cli/device_name.h"
#include "cli/rollout/wait_back.h"
#include "cli/image_problem.h"
#include "cli/output.h"
#include "cli/password_input.h"
#include "cli/rollout/shared_image.h"
#include "cli/streamed_image.h"
#include "cli/rollout/rollout_decision.h"
#include "cli/run_summary.h"
#include "cli/rollout/skip_decision.h"
#include "cli/stop_policy.h"
#include "cli/stop_signals.h"
#include "cli/exit_status.h"
#include "cli/run_error.h"

namespace zelquist::cli {

namespace {

using journal::EscapeForTerminal;


// Progress lines of one fleet device: every quarter is enough.
constexpr int kFleetProgressStep = 25;

// What standard error says of a failure that no message box explained.
struct FailureWords {
  UpgradeOutcome outcome;
  bool accepted;
  const char* words;
};
constexpr FailureWords kFailureWords[] = {
    {UpgradeOutcome::Refused, false, "the device did not accept the upgrade"},
    {UpgradeOutcome::NoAnswer, false, "the device did not answer the request"},
    {UpgradeOutcome::BadOptionAck, false,
     "the device answered the request with an option acknowledgement that could not be taken (an option or value "
     "never asked for): nothing was sent"},
    {UpgradeOutcome::TransferFailed, true, "the transfer broke off: the device may be left without firmware"},
    {UpgradeOutcome::TransferRefused, true, "the device refused the image: it may be left without firmware"},
    {UpgradeOutcome::LateSessionFailed, true,
     "a repeated request opened another session on the device, which could not be given the image: the device may "
     "be left without firmware"},
    {UpgradeOutcome::LocalNetworkError, false, "the request could not be sent"},
    {UpgradeOutcome::LocalNetworkError, true, "a block could not be sent: the device may be left without firmware"},
    {UpgradeOutcome::Cancelled, false, "stopped before anything was written"},
    {UpgradeOutcome::Cancelled, true, "stopped while the image was written"},
};

const char* FailureWordsFor(const UpgradeReport& report) {
  for (const FailureWords& w : kFailureWords)
    if (w.outcome == report.outcome && w.accepted == report.accepted) return w.words;
  return journal::RowOf(report.outcome).when_silent;
}

// "label: rest" (or the label alone). A fleet puts its device's name before
// every line the device's process writes: there the name is left out, so
// that no line names the device twice.
std::string AboutDevice(const CliOptions& o, const std::string& label, const std::string& rest = {},
                        const char* between = ": ") {
  if (o.fleet_child) return rest;
  return rest.empty() ? label : label + between + rest;
}

// A message box of the worker as an error line. Before the image is loaded
// a box is about the image (why is asked of the file again), afterwards
// about the network (errno is the failed call's, taken first thing).
struct BoxLine {
  std::string line;
  std::string status;
};
BoxLine DescribeBox(const char* text, int error, bool image_loaded, const CliOptions& o) {
  if (!image_loaded) {
    const std::string reason = DescribeImageProblem(o.image);
    const std::string detail = EscapeForTerminal(o.image) + (reason.empty() ? "" : ": " + reason);
    return {ErrorLine(text, detail), reason.empty() ? text : std::string(text) + ": " + reason};
  }
  const std::string reason = error ? std::strerror(error) : "";
  const std::string detail = AboutDevice(o, EscapeForTerminal(o.ip), reason);
  return {ErrorLine(text, detail), reason.empty() ? text : std::string(text) + ": " + reason};
}

void SaveAfterSuccess(const std::string& absolute_image, std::int32_t stored_tries) {
  if (absolute_image.size() >= TARGET_FILE_SIZE) {
    SayError("settings not saved", "the image's absolute path is longer than 255 bytes");
    return;
  }
  settings::RegKey::Create(kSettingsKey);  // asked to store: make the key on first use
  if (!SaveSettings(SavedSettings{UpgradeJob.szTargetIp, absolute_image, stored_tries}))  // --tries was for this run only
    SayError("settings not saved", "cannot write the settings in " + EscapeForTerminal(settings::StoreFolder()));
}

// The device's JSON line, and a run's summary after it (a fleet's device
// leaves that to the fleet).
void WriteJsonResult(const CliOptions& o, const journal::JournalEntry& entry) {
  WriteAll(STDOUT_FILENO, journal::JsonLine(entry) +
                              (o.fleet_child ? std::string() : SummaryLine({&entry}, entry.image, entry.sha256, entry.exit)));
}

// A device decided on without sending: its result line (journal only when
// skipped in a real run: a dry run leaves no trace).
int ReportDecided(const CliOptions& o, const std::string& label, const journal::JournalEntry& entry) {
  if (!o.dry_run)
    if (std::string why; !journal::AppendJournal(entry, why))
      Warn(o.json, "cannot add to the upgrade journal", EscapeForTerminal(why));
  if (entry.exit != 0) SayError(label, entry.status);  // a rollback refused
  if (o.json)
    WriteJsonResult(o, entry);
  else if (entry.exit == 0)
    WriteAll(STDOUT_FILENO, label + ": " + entry.status + "\n");
  return entry.exit;
}

// After the upload: whether the device restarts into its new image. The
// upload stays recorded as written (its status); a device that does not
// come back fails the attempt, with its own reason. One back whose restart
// could not be seen stays an upgrade, and says so.
void WaitBack(const CliOptions& o, const std::string& label, journal::JournalEntry& entry, HeldConnection held) {
  if (!o.quiet) {
    SayError("waiting up to " + std::to_string(*o.wait_back) + " s for the device to come back",
             AboutDevice(o, label, "TCP port " + std::to_string(o.probe_port), ", "));
    if (!held.IsOpen())
      SayError("no connection held across the upload (" + held.WhyNot() + ")",
               "only probes can see " + (o.fleet_child ? std::string("the device") : label) + " restart");
  }
  const auto wait_start = std::chrono::steady_clock::now();
  const WaitBackResult back =
      WaitForDeviceBack(entry.address, o.probe_port, std::chrono::seconds(*o.wait_back), std::move(held));
  // The device's whole time: its upload and the wait for it.
  entry.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_start).count();
  entry.wait_back = WaitVerdictName(back.verdict);
  if (back.verdict == WaitBackResult::Verdict::Back) {
    entry.back_after = back.back_after;
    if (!o.quiet)
      SayError("the device is back", AboutDevice(o, label, "after " + std::to_string(back.back_after) + " s", " "));
    return;
  }
  if (back.verdict == WaitBackResult::Verdict::BackUnproven) {
    // Said even with -q: the verdict line alone would claim more.
    SayError("the device accepts connections, but its restart was not seen (back_unproven)", AboutDevice(o, label));
    return;
  }
  if (back.verdict == WaitBackResult::Verdict::Stopped) {
    // The image was written whole: it stays an upgrade, only the wait for
    // the device was stopped (wait_back says so), and the exit status says
    // by what.
    entry.exit = ExitStatusForSignal(back.signal);
  } else {
    entry.result = "failed";
    entry.reason = ReasonOf(back.verdict);
    entry.exit = kExitNotBack;
  }
  SayError(back.verdict == WaitBackResult::Verdict::NoRestart ? "the device never went away (no restart)"
           : back.verdict == WaitBackResult::Verdict::NotBack ? "the device did not come back"
                                                               : "stopped while waiting for the device",
           AboutDevice(o, label));
}

}  // namespace

int UpgradeOneDevice(const CliOptions& o, const ImageLoadState* arriving) {
  // A device of a fleet takes what the fleet's process already did: the
  // settings' try count (in --tries) and the image, read and fingerprinted
  // once for all devices (the sealed image and --sha256).
  if (!o.fleet_child) ReadSettings();
  const std::int32_t stored_tries = UpgradeJob.nRepeatTimes;
  if (o.tries) UpgradeJob.nRepeatTimes = *o.tries;
  if (o.no_adaptive) SetAdaptiveRetransmit(false);
  SetRetryRefusedRequest(o.retry_refused);
  // The device's ERROR during the transfer ends it at once, with its words.
  SetRetryRefusedBlock(false);
  RequestedOptions asked;
  asked.block_size = o.blksize;
  asked.window_size = o.windowsize;
  asked.timeout = o.timeout;
  asked.tell_size = o.tsize;
  SetRequestedOptions(asked);

  // Resolved once: every datagram goes to this address.
  const ResolvedDevice device = ResolveDevice(o.ip);
  if (device.reason) return FailRun(o.json, device.reason, kExitBadAddress, device.error);
  if (!CopyWhole(UpgradeJob.szTargetIp, device.address))  // not reached: an address always fits
    return FailRun(o.json, "invalid_address", kExitBadAddress, MessageTextOf(MessageId::InvalidIpAddress));
  const std::string given = o.as_device.value_or(o.ip);  // a fleet's device keeps its name
  const std::string label = DeviceLabel(given, device.address);
  if (!CopyWhole(UpgradeJob.szTargetFile, o.image))
    return FailRun(o.json, "local_file", kExitFileError, MessageTextOf(MessageId::ImagePathTooLong),
                   EscapeForTerminal(o.image));
  // Checked before the image is read: a password file others may use ends
  // the run before any work is done. A fleet's device gets its own on a pipe.
  std::optional<PasswordFile> password_file;
  if (!o.fleet_child && o.password_file) {
    std::string error;
    password_file = PasswordFile::Open(*o.password_file, error);
    if (!password_file)
      return FailRun(o.json, kReasonUsage, kExitUsage, "cannot read the password", EscapeForTerminal(error));
  }
  // Decided before anything is sent: a device the journal shows upgraded
  // with this image is left alone, one this image would take back from the
  // image it shows written there is not sent to, and a dry run stops before
  // the send. A fleet's device was decided on by the fleet.
  std::optional<RunImage> decided_image;
  std::optional<std::vector<journal::JournalEntry>> journal;
  if (!o.fleet_child && DecidesByJournal(o)) {
    const ResolvedDevice named{given, device.address, {}, nullptr};
    journal = JournalForSkipping(o, {&named, 1});
    if (!journal) return kExitFileError;
  }
  if (o.skip_upgraded || o.dry_run) {
    // A dry run sends nothing, so it shows here what an upload would.
    decided_image = FingerprintImage(o, /*announce=*/o.dry_run && !o.quiet);
    if (!decided_image) return kExitFileError;
  } else if (journal && !o.allow_rollback && RollbackPossible(*journal, device.address)) {
    decided_image = FingerprintQuietly(o);
  }
  if (decided_image) {
    if (journal)
      if (std::optional<journal::JournalEntry> decided =
              DecideByJournal(o, *journal, given, device.address, *decided_image, kExitRollbackRefused))
        return ReportDecided(o, label, *decided);
  }
  PasswordInput input = ReadPassword(password_file ? &*password_file : nullptr);
  if (input.signal) return ExitStatusForSignal(input.signal);
  if (!input.password)
    return FailRun(o.json, kReasonUsage, kExitUsage, "cannot read the password", EscapeForTerminal(input.error));
  const bool password_fits = CopyWhole(UpgradeJob.szPassword, *input.password);
  std::fill(input.password->begin(), input.password->end(), '\0');
  if (!password_fits) return FailRun(o.json, kReasonUsage, kExitUsage, MessageTextOf(MessageId::PasswordTooLong));
  if (o.dry_run) {
    std::memset(UpgradeJob.szPassword, 0, sizeof UpgradeJob.szPassword);
    return ReportDecided(o, label, DecidedEntry(given, device.address, *decided_image, /*skipped=*/false));
  }

  std::string why;
  const std::optional<MappedImage> shared_image =
      o.fleet_child ? MappedImage::Map(kSharedImageFd, why, arriving != nullptr) : std::nullopt;
  if (o.fleet_child && (!shared_image || (!o.sha256 && !arriving))) {
    SayError("cannot take the fleet's image", why.empty() ? "no SHA-256 given" : why);
    return kExitFileError;
  }
  // The image is read into a sealed memory file and fingerprinted from
  // there, piece by piece. A digest nothing is expected of is not waited
  // for: the image loads while it is sent. One that is expected (--sha256,
  // or the one a journal decision was made for) is checked before anything
  // is sent. An image that cannot be loaded so is left to the worker's own
  // load, which says why as ever.
  LoadFailure unused;
  std::optional<StreamedImage> loaded_here =
      o.fleet_child ? std::nullopt : StreamedImage::Open(o.image.c_str(), unused);
  const bool alongside = loaded_here && !o.sha256 && !decided_image;
  if (loaded_here && !alongside && !loaded_here->LoadAll()) loaded_here.reset();
  const ImageLoadState* const loading = alongside ? &loaded_here->state() : arriving;

  // A fleet's device shows its quarters, as lines the fleet passes on.
  const bool bar = !o.fleet_child && DrawsBar(o);
  ConsoleDialog console({.terminal = bar,
                         .quiet = o.quiet,
                         .progress_step = o.fleet_child && o.progress != ProgressMode::None ? kFleetProgressStep : 0});
  journal::UpgradeAttempt attempt(kProgramName, given, o.image, device.address);
  // The decision was made for these bytes: a file changed since is refused.
  if (o.sha256 || decided_image) attempt.ExpectDigest(o.sha256 ? *o.sha256 : decided_image->sha256);
  std::atomic<bool> image_loaded{false};
  std::atomic<bool> box_shown{false};
  InstallMessageBox([&](const char* text) {
    const int error = errno;
    // A box during the send is about the network, unless the image being
    // loaded alongside stopped short.
    const bool about_image = !image_loaded.load() || (loading && loading->arrival.IsFailed());
    BoxLine box = DescribeBox(text, error, !about_image, o);
    box_shown = true;
    console.ShowBox(std::move(box.line), std::move(box.status));
  });
  UpgradeJob.hNotifyWnd.store(&console);

  UpgradeReport report{};
  // The load alongside the send; joined before the image is let go.
  std::thread loader;
  if (alongside)
    loader = std::thread([&] {
      if (loaded_here->LoadAll())
        console.PostNote(FingerprintLine(o.image, loaded_here->size(), loaded_here->Sha256()));
    });
  WorkerOptions options{
      .save_settings_on_success = false,
      .image = shared_image  ? shared_image->bytes()
               : loaded_here ? loaded_here->bytes()
                             : std::span<const std::uint8_t>{},
      .image_access = ImageAccess::ReadOnly,  // only read, as the loads above
      .arrival = loading ? &loading->arrival : nullptr,
      .on_image_loaded =
          [&](std::span<const std::uint8_t> image) {
            console.SetImageBytes(static_cast<std::int64_t>(image.size()));
            image_loaded = true;
            // Sealed by the fleet: its fingerprint is of these very bytes.
            if (shared_image && o.sha256) attempt.ImageFingerprinted(*o.sha256);
            if (shared_image || alongside) return true;  // fingerprinted as they arrive
            const bool fits = loaded_here ? attempt.ImageFingerprinted(loaded_here->Sha256()) : attempt.ImageLoaded(image);
            if (!o.fleet_child)
              console.PostNote(FingerprintLine(o.image, static_cast<std::int64_t>(image.size()), attempt.Digest()));
            if (!fits) {
              box_shown = true;
              console.ShowBox(ErrorLine("SHA-256 mismatch",
                                        DigestMismatchDetail(o.image, attempt.ExpectedDigest(), attempt.Digest())),
                              "SHA-256 mismatch: expected " + attempt.ExpectedDigest());
            }
            return fits;
          },
      .before_release =
          [&] {
            if (loader.joinable()) loader.join();
            // The fingerprint of an image loaded alongside: the fleet's
            // once its load is whole (which the last block waited for).
            if (loading && !o.sha256 && loading->arrival.IsWhole()) attempt.ImageFingerprinted(loading->sha256);
          },
      .on_ended =
          [&](const UpgradeReport& r) {
            report = r;
            console.PostEnded();
          },
  };
  // Opened before anything is sent and held across the upload: the
  // device's restart drops it (see --wait-back).
  HeldConnection held = o.wait_back ? HeldConnection::Open(device.address, o.probe_port) : HeldConnection();
  StopPolicy stops([&](const std::string& line) { console.Say(line); }, [] { CancelUpgradeWorker(); });
  StartUpgradeWorker(std::move(options));
  AttemptDeadline deadline(o.max_time ? std::optional(std::chrono::seconds(*o.max_time)) : std::nullopt,
                           [] { CancelUpgradeWorker(); });
  console.HandleUntilEnded(
      StopSignalFd(),
      [&](std::uint32_t code) {
        if (code != UPG_ACCEPTED) return;
        stops.Accepted();
        // The request phase is over: the worker never reads the password
        // again, and this process forgets it.
        std::memset(UpgradeJob.szPassword, 0, sizeof UpgradeJob.szPassword);
      },
      [&] {
        while (const int signal = TakeStopSignal()) stops.OnSignal(signal);
      });
  WaitUpgradeWorker();
  const bool out_of_time = deadline.Stop() && report.outcome == UpgradeOutcome::Cancelled;
  if (out_of_time) console.Say(ErrorLine("--max-time reached", std::to_string(*o.max_time) + " s"));
  console.Finish();
  UpgradeJob.hNotifyWnd.store(nullptr);
  InstallMessageBox(nullptr);
  std::memset(UpgradeJob.szPassword, 0, sizeof UpgradeJob.szPassword);

  const bool upgraded = report.outcome == UpgradeOutcome::Upgraded;
  const int exit_status = out_of_time ? kExitMaxTime
                          : report.outcome == UpgradeOutcome::Cancelled && stops.StoppedBy()
                              ? ExitStatusForSignal(stops.StoppedBy())
                              : journal::RowOf(report.outcome).exit_code;
  journal::JournalEntry entry = attempt.Finish(report, console.LastShown(), exit_status);
  entry.image_version = o.image_version;
  if (out_of_time) entry.reason = kReasonMaxTime;
  if (upgraded && o.wait_back) WaitBack(o, label, entry, std::move(held));
  if (std::string why; !journal::AppendJournal(entry, why))
    Warn(o.json, "cannot add to the upgrade journal", EscapeForTerminal(why));  // the upgrade stands
  if (upgraded && o.save) SaveAfterSuccess(attempt.Image(), stored_tries);

  if (!upgraded && !box_shown)
    SayError(EscapeForTerminal(entry.status), AboutDevice(o, label, FailureWordsFor(report)));
  if (o.json)
    WriteJsonResult(o, entry);
  else if (upgraded && entry.exit == 0)  // the verdict: written, and back when waited for
    WriteAll(STDOUT_FILENO, label + ": " + EscapeForTerminal(entry.status) + "\n");
  return entry.exit;
}

}  // namespace zelquist::cli
