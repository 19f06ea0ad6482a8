// SPDX-License-Identifier: MIT
// What a run decides for a device before anything is sent: skip it (the
// journal shows it upgraded with this very image), refuse to take it back
// from the image the journal shows written to it (rollback_guard.h), or
// only say what would be done (--dry-run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>
#include <span>

#include "engine/texts.h"
#include "journal/journal.h"
#include "cli/cli_options.h"
#include "cli/device_name.h"
#include "cli/rollout/rollback_guard.h"

namespace zelquist::cli {

// Whether the run decides by the journal: --skip-upgraded, and the
// rollback check unless --allow-rollback.
bool DecidesByJournal(const CliOptions& o);

// The journal the run decides by, for these devices (empty when it decides
// by none). With --skip-upgraded nothing (said here, as a failure of the
// run) when it exists but cannot be read, when a line that may be about one
// of the devices cannot be read (it could be their newest attempt), or when
// an explicit --journal does not exist (a mistyped path would upgrade every
// device again) unless --journal-create; a default journal that does not
// exist yet is said as a warning: no device is skipped. For the rollback
// check alone, such a journal only refuses no rollback, which a warning
// says.
std::optional<std::vector<journal::JournalEntry>> JournalForSkipping(const CliOptions& o,
                                                                     std::span<const ResolvedDevice> devices);

// The image a run would send, as its entries tell it.
struct RunImage {
  std::string path;  // absolute
  std::int64_t bytes;
  std::string sha256;
  std::optional<std::string> version;  // --image-version
};

// Ends the run for an image that could not be loaded, in the words an
// upgrade uses (why, the path, what the file shows).
void FailImageLoad(const CliOptions& o, MessageId why);

// Whether the run may send the loaded image: false (said as a failure of
// the run) when --sha256 names another digest. announce: show its size and
// digest on standard error.
bool DigestAccepted(const CliOptions& o, std::int64_t bytes, const std::string& digest, bool announce);

// Loads the image as an upgrade would and fingerprints it. A file that
// cannot be loaded, or a digest other than --sha256, is a failure of the
// run (said here). announce: show size and digest on standard error.
std::optional<RunImage> FingerprintImage(const CliOptions& o, bool announce);

// The image's digest for a decision only: nothing, and nothing said, when
// it cannot be loaded or differs from --sha256 (the upgrade then fails on
// the same load, and its attempt is journalled as ever).
std::optional<RunImage> FingerprintQuietly(const CliOptions& o);

// The account of a device the run decided on without sending: "skipped" or
// "would_upgrade", exit 0.
journal::JournalEntry DecidedEntry(const std::string& device, const std::string& address, const RunImage& image,
                                   bool skipped);

// The account of a device not started because the image would take it
// back: "not_started", reason "rollback_refused", and why (RollbackRefusal)
// in its status.
journal::JournalEntry RollbackRefusedEntry(const std::string& device, const std::string& address,
                                           const RunImage& image, const std::string& why, int exit_status);

// What the journal decides for a device before anything is sent: skipped
// (--skip-upgraded), a rollback refused, or nothing (it is to be sent).
std::optional<journal::JournalEntry> DecideByJournal(const CliOptions& o,
                                                     const std::vector<journal::JournalEntry>& journal,
                                                     const std::string& device, const std::string& address,
                                                     const RunImage& image, int refused_exit);

}  // namespace zelquist::cli
