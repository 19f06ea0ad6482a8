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

// The same load an upgrade makes: each device's process refuses an image
// with another digest, so every device gets these bytes.
std::optional<std::vector<journal::JournalEntry>> JournalForSkipping(const CliOptions& o) {
  journal::JournalRead read = journal::ReadJournal();
  if (!read.problem.empty()) {
    FailRun(o.json, "local_file", kExitFileError, "cannot read the upgrade journal for --skip-upgraded",
            journal::EscapeForTerminal(read.problem));
    return std::nullopt;
  }
  return std::move(read.entries);
}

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
