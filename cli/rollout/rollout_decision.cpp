// SPDX-License-Identifier: MIT
#include "cli/rollout/rollout_decision.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "engine/image_file.h"
#include "engine/texts.h"
#include "journal/display_text.h"
#include "journal/image_digest.h"
#include "journal/upgrade_attempt.h"
#include "cli/exit_status.h"
#include "cli/image_problem.h"
#include "cli/output.h"
#include "cli/run_error.h"
#include "cli/rollout/skip_decision.h"

namespace zelquist::cli {

namespace {

// The status texts DecidedEntry writes for a skipped device and for a dry run's verdict;
// RollbackRefusedEntry overwrites the second with its own status.
constexpr char kSkippedStatus[] = "already upgraded with this image";
constexpr char kWouldUpgradeStatus[] = "would be upgraded (dry run)";

}  // namespace

// The rollback check is on unless --allow-rollback is given, so only --allow-rollback without
// --skip-upgraded reads no journal at all.
bool DecidesByJournal(const CliOptions& o) { return o.skip_upgraded || !o.allow_rollback; }

std::optional<std::vector<journal::JournalEntry>> JournalForSkipping(const CliOptions& o,
                                                                     std::span<const ResolvedDevice> devices) {
  // An empty journal, not nullopt: nullopt means the run has already failed, while an empty
  // journal finds no entry for any address.
  if (!DecidesByJournal(o)) return std::vector<journal::JournalEntry>{};
  journal::JournalRead read = journal::ReadJournal();
  const std::string path = journal::EscapeForTerminal(journal::JournalPath());
  // Worked out once for both paths: the first unreadable line about one of these devices, or one
  // that names no device.
  const journal::UnreadableLine* bad = UnreadableLineAbout(read, devices);
  if (!o.skip_upgraded) {
    // Only the rollback check reads it: a journal that cannot be read, or a
    // line about a device that cannot, refuses no rollback, and says so.
    if (!read.problem.empty())
      Warn(o.json, "cannot read the upgrade journal: no device is checked for a rollback",
           journal::EscapeForTerminal(read.problem));
    else if (bad)
      Warn(o.json, "an unreadable journal line may hide a newer upgrade: a rollback may go unnoticed",
           path + ":" + std::to_string(bad->line) + ": " + journal::EscapeForTerminal(bad->why));
    // The run goes on even after a warning; the rollback check uses whatever entries were read.
    return std::move(read.entries);
  }
  // From here --skip-upgraded is on, and each doubt about the journal ends the run instead of only
  // warning.
  if (!read.problem.empty()) {
    FailRun(o.json, "local_file", kExitFileError, "cannot read the upgrade journal for --skip-upgraded",
            journal::EscapeForTerminal(read.problem));
    return std::nullopt;
  }
  // o.journal marks a path given explicitly; a default journal that is missing only warns below.
  if (read.missing && o.journal && !o.journal_create) {
    FailRun(o.json, "local_file", kExitFileError, "the upgrade journal does not exist",
            path + " (--journal-create starts a new one)");
    return std::nullopt;
  }
  // A missing journal leaves read.entries with nothing that AlreadyUpgraded could match, so every
  // device is sent the image.
  if (read.missing) Warn(o.json, "--skip-upgraded: no upgrade journal yet, no device is skipped", path);
  if (bad) {
    const std::string about = bad->device.empty() && bad->address.empty()
                                  ? "it names no device"
                                  : "it names " + journal::EscapeForTerminal(bad->device.empty() ? bad->address : bad->device);
    FailRun(o.json, "unreadable_journal", kExitFileError, "--skip-upgraded cannot decide",
            path + ":" + std::to_string(bad->line) + ": " + journal::EscapeForTerminal(bad->why) + "; " + about +
                " (mend or remove the line, or leave out --skip-upgraded)");
    return std::nullopt;
  }
  return std::move(read.entries);
}

// The same load an upgrade makes: each device's process refuses an image
// with another digest, so every device gets these bytes.
void FailImageLoad(const CliOptions& o, MessageId why) {
  // The same wording an upgrade uses for the load failure, with ImageProblemDetail telling what
  // the file shows.
  FailRun(o.json, "local_file", kExitFileError, MessageTextOf(why), ImageProblemDetail(o.image));
}

bool DigestAccepted(const CliOptions& o, std::int64_t bytes, const std::string& digest, bool announce) {
  // Compared as plain strings, so a --sha256 written in any form other than Sha256Hex's output
  // counts as a mismatch.
  if (o.sha256 && *o.sha256 != digest) {
    FailRun(o.json, "digest_mismatch", kExitFileError, "SHA-256 mismatch",
            DigestMismatchDetail(o.image, *o.sha256, digest));
    return false;
  }
  // Announced only after the digest is accepted, so a mismatching image is never announced.
  if (announce) WriteAll(STDERR_FILENO, FingerprintLine(o.image, bytes, digest) + "\n");
  return true;
}

std::optional<RunImage> FingerprintImage(const CliOptions& o, bool announce) {
  LoadedImage image = LoadImageFile(o.image.c_str(), ImageAccess::ReadOnly);
  if (image.failure) {
    FailImageLoad(o, *image.failure);
    return std::nullopt;
  }
  // Hashes the loaded bytes themselves, the ones an upgrade sends; image.size is cast to size_t
  // for the span.
  const std::string digest = journal::Sha256Hex({image.bytes.get(), static_cast<std::size_t>(image.size)});
  if (!DigestAccepted(o, image.size, digest, announce)) return std::nullopt;
  return RunImage{journal::AbsoluteImagePath(o.image), image.size, digest, o.image_version};
}

std::optional<RunImage> FingerprintQuietly(const CliOptions& o) {
  LoadedImage image = LoadImageFile(o.image.c_str(), ImageAccess::ReadOnly);
  // These are the same two checks FingerprintImage makes, but they fail without calling FailRun.
  if (image.failure) return std::nullopt;
  const std::string digest = journal::Sha256Hex({image.bytes.get(), static_cast<std::size_t>(image.size)});
  if (o.sha256 && *o.sha256 != digest) return std::nullopt;
  return RunImage{journal::AbsoluteImagePath(o.image), image.size, digest, o.image_version};
}

journal::JournalEntry DecidedEntry(const std::string& device, const std::string& address, const RunImage& image,
                                   bool skipped) {
  journal::JournalEntry e;
  // Only the start time is stamped, now and in UTC, since nothing is sent to the device.
  e.start = journal::UtcTimestamp(std::chrono::system_clock::now());
  e.program = kProgramName;
  e.device = device;
  e.address = address;
  e.image = image.path;
  e.bytes = image.bytes;
  e.sha256 = image.sha256;
  e.image_version = image.version;
  e.result = skipped ? "skipped" : "would_upgrade";
  if (skipped) e.reason = "skipped";
  e.exit = 0;
  e.status = skipped ? kSkippedStatus : kWouldUpgradeStatus;
  // False because nothing was sent, which is what keeps these entries from counting as attempts
  // that reached the network.
  e.request_sent = false;
  return e;
}

}  // namespace zelquist::cli

namespace zelquist::cli {

journal::JournalEntry RollbackRefusedEntry(const std::string& device, const std::string& address,
                                           const RunImage& image, const std::string& why, int exit_status) {
  // Starts from a would_upgrade entry so that start, device, address and image stay as
  // DecidedEntry sets them, then overwrites result, reason, exit and status.
  journal::JournalEntry e = DecidedEntry(device, address, image, /*skipped=*/false);
  e.result = "not_started";
  e.reason = "rollback_refused";
  e.exit = exit_status;
  // e.g. why "X" gives "not started: X (--allow-rollback sends it)".
  e.status = "not started: " + why + " (--allow-rollback sends it)";
  return e;
}

std::optional<journal::JournalEntry> DecideByJournal(const CliOptions& o,
                                                     const std::vector<journal::JournalEntry>& journal,
                                                     const std::string& device, const std::string& address,
                                                     const RunImage& image, int refused_exit) {
  // The skip is checked first, so a device already upgraded with this digest is skipped rather
  // than refused.
  if (o.skip_upgraded && AlreadyUpgraded(journal, address, image.sha256))
    return DecidedEntry(device, address, image, /*skipped=*/true);
  // --allow-rollback returns before RollbackRefusal, so the journal's order and versions are never
  // consulted.
  if (o.allow_rollback) return std::nullopt;
  // The check sees only the digest and --image-version, not the path or size.
  if (std::optional<std::string> why = RollbackRefusal(journal, address, {image.sha256, image.version}))
    return RollbackRefusedEntry(device, address, image, *why, refused_exit);
  return std::nullopt;
}

}  // namespace zelquist::cli
