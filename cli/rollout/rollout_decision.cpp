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

namespace zelquist::cli {

namespace {

// Results that tell nothing about what the device runs.
constexpr const char* kNoAttempt[] = {"skipped", "would_upgrade", "not_started"};

// Reasons of attempts that ended before a write request was sent, unless
// the device accepted one.
constexpr const char* kNotSent[] = {"local_file", "digest_mismatch", "invalid_address", "name_lookup",
                                    "local_network", "cancelled", "skipped", "failure_budget", "rollback_refused"};

bool Reached(const journal::JournalEntry& e) {
  if (std::find(std::begin(kNoAttempt), std::end(kNoAttempt), e.result) != std::end(kNoAttempt)) return false;
  if (e.accepted || e.result == "upgraded") return true;
  return !e.reason || std::find(std::begin(kNotSent), std::end(kNotSent), *e.reason) == std::end(kNotSent);
}

// The image was written whole: upgraded, or written and then not seen back.
bool WroteImage(const journal::JournalEntry& e) {
  return e.sha256 && (e.result == "upgraded" || (e.accepted && e.bytes && e.bytes_acked == *e.bytes));
}

bool AtAddress(const journal::JournalEntry& e, const std::string& address) {
  return e.address.empty() ? e.device == address : e.address == address;
}

constexpr char kSkippedStatus[] = "already upgraded with this image";
constexpr char kWouldUpgradeStatus[] = "would be upgraded (dry run)";

}  // namespace

bool AlreadyUpgraded(const std::vector<journal::JournalEntry>& journal, const std::string& device,
                     const std::string& address, const std::string& sha256) {
  for (auto e = journal.rbegin(); e != journal.rend(); ++e) {
    if (e->device != device && e->address != address && e->device != address) continue;
    if (std::find(std::begin(kNoAttempt), std::end(kNoAttempt), e->result) != std::end(kNoAttempt)) continue;
    return e->result == "upgraded" && e->sha256 == sha256;
  }
  return false;
}

const journal::JournalEntry* NewestReachingEntry(const std::vector<journal::JournalEntry>& journal,
                                                 const std::string& address) {
  for (auto e = journal.rbegin(); e != journal.rend(); ++e)
    if (AtAddress(*e, address) && Reached(*e)) return &*e;
  return nullptr;
}

bool WouldRollBack(const std::vector<journal::JournalEntry>& journal, const std::string& address,
                   const std::string& sha256, std::string& newer) {
  const journal::JournalEntry* newest = NewestReachingEntry(journal, address);
  if (!newest || !WroteImage(*newest) || *newest->sha256 == sha256) return false;
  const bool had_this_image = std::any_of(journal.data(), newest, [&](const journal::JournalEntry& e) {
    return AtAddress(e, address) && WroteImage(e) && *e.sha256 == sha256;
  });
  if (had_this_image) newer = *newest->sha256;
  return had_this_image;
}

bool RollbackPossible(const std::vector<journal::JournalEntry>& journal, const std::string& address) {
  const journal::JournalEntry* newest = NewestReachingEntry(journal, address);
  return newest && WroteImage(*newest) && std::any_of(journal.data(), newest, [&](const journal::JournalEntry& e) {
           return AtAddress(e, address) && WroteImage(e) && *e.sha256 != *newest->sha256;
         });
}

bool DecidesByJournal(const CliOptions& o) { return o.skip_upgraded || !o.allow_rollback; }

std::optional<std::vector<journal::JournalEntry>> JournalForSkipping(const CliOptions& o) {
  if (!DecidesByJournal(o)) return std::vector<journal::JournalEntry>{};
  journal::JournalRead read = journal::ReadJournal();
  if (read.problem.empty()) return std::move(read.entries);
  if (o.skip_upgraded) {
    FailRun(o.json, "local_file", kExitFileError, "cannot read the upgrade journal for --skip-upgraded",
            journal::EscapeForTerminal(read.problem));
    return std::nullopt;
  }
  SayError("cannot read the upgrade journal: no device is checked for a rollback",
           journal::EscapeForTerminal(read.problem));
  return std::vector<journal::JournalEntry>{};
}

// The same load an upgrade makes: each device's process refuses an image
// with another digest, so every device gets these bytes.
void FailImageLoad(const CliOptions& o, MessageId why) {
  FailRun(o.json, "local_file", kExitFileError, MessageTextOf(why), ImageProblemDetail(o.image));
}

bool DigestAccepted(const CliOptions& o, std::int64_t bytes, const std::string& digest, bool announce) {
  if (o.sha256 && *o.sha256 != digest) {
    FailRun(o.json, "digest_mismatch", kExitFileError, "SHA-256 mismatch",
            DigestMismatchDetail(o.image, *o.sha256, digest));
    return false;
  }
  if (announce) WriteAll(STDERR_FILENO, FingerprintLine(o.image, bytes, digest) + "\n");
  return true;
}

std::optional<RunImage> FingerprintImage(const CliOptions& o, bool announce) {
  LoadedImage image = LoadImageFile(o.image.c_str());
  if (image.failure) {
    FailImageLoad(o, *image.failure);
    return std::nullopt;
  }
  const std::string digest = journal::Sha256Hex({image.bytes.get(), static_cast<std::size_t>(image.size)});
  if (!DigestAccepted(o, image.size, digest, announce)) return std::nullopt;
  return RunImage{journal::AbsoluteImagePath(o.image), image.size, digest};
}

std::optional<RunImage> FingerprintQuietly(const CliOptions& o) {
  LoadedImage image = LoadImageFile(o.image.c_str());
  if (image.failure) return std::nullopt;
  const std::string digest = journal::Sha256Hex({image.bytes.get(), static_cast<std::size_t>(image.size)});
  if (o.sha256 && *o.sha256 != digest) return std::nullopt;
  return RunImage{journal::AbsoluteImagePath(o.image), image.size, digest};
}

journal::JournalEntry DecidedEntry(const std::string& device, const std::string& address, const RunImage& image,
                                   bool skipped) {
  journal::JournalEntry e;
  e.start = journal::UtcTimestamp(std::chrono::system_clock::now());
  e.program = kProgramName;
  e.device = device;
  e.address = address;
  e.image = image.path;
  e.bytes = image.bytes;
  e.sha256 = image.sha256;
  e.result = skipped ? "skipped" : "would_upgrade";
  if (skipped) e.reason = "skipped";
  e.exit = 0;
  e.status = skipped ? kSkippedStatus : kWouldUpgradeStatus;
  return e;
}

}  // namespace zelquist::cli

namespace zelquist::cli {

journal::JournalEntry RollbackRefusedEntry(const std::string& device, const std::string& address,
                                           const RunImage& image, const std::string& newer, int exit_status) {
  journal::JournalEntry e = DecidedEntry(device, address, image, /*skipped=*/false);
  e.result = "not_started";
  e.reason = "rollback_refused";
  e.exit = exit_status;
  e.status = "not started: the device was upgraded past this image, to " + newer.substr(0, 12) +
             " (--allow-rollback sends it)";
  return e;
}

std::optional<journal::JournalEntry> DecideByJournal(const CliOptions& o,
                                                     const std::vector<journal::JournalEntry>& journal,
                                                     const std::string& device, const std::string& address,
                                                     const RunImage& image, int refused_exit) {
  if (o.skip_upgraded && AlreadyUpgraded(journal, device, address, image.sha256))
    return DecidedEntry(device, address, image, /*skipped=*/true);
  if (std::string newer; !o.allow_rollback && WouldRollBack(journal, address, image.sha256, newer))
    return RollbackRefusedEntry(device, address, image, newer, refused_exit);
  return std::nullopt;
}

}  // namespace zelquist::cli
