// SPDX-License-Identifier: MIT
// What a run decides for a device before anything is sent: skip it (the
// journal shows it upgraded with this very image), or only say what would
// be done (--dry-run).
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

namespace zelquist::cli {

// The journal that --skip-upgraded decides by, for these devices; nothing
// (said here, as a failure of the run) when it exists but cannot be read,
// when a line that may be about one of the devices cannot be read (it could
// be their newest attempt), or when an explicit --journal does not exist
// (a mistyped path would upgrade every device again) unless
// --journal-create. A default journal that does not exist yet is said as a
// warning: no device is skipped.
std::optional<std::vector<journal::JournalEntry>> JournalForSkipping(const CliOptions& o,
                                                                     std::span<const ResolvedDevice> devices);

// The image a run would send, as its entries tell it.
struct RunImage {
  std::string path;  // absolute
  std::int64_t bytes;
  std::string sha256;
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

// The account of a device the run decided on without sending: "skipped" or
// "would_upgrade", exit 0.
journal::JournalEntry DecidedEntry(const std::string& device, const std::string& address, const RunImage& image,
                                   bool skipped);

}  // namespace zelquist::cli
