// SPDX-License-Identifier: MIT
// One upgrade attempt as the journal and the JSON results tell it: started
// by a front end, fingerprinted when the worker has loaded the image, and
// finished from the worker's report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/upgrade_worker.h"
#include "journal/image_digest.h"
#include "journal/journal.h"

namespace zelquist::journal {

// What each outcome is called, the reason a script reads (none for a
// success), the exit status zelquist-cli gives it, and the words for it when
// the run showed no text of its own.
struct OutcomeRow {
  UpgradeOutcome outcome;
  const char* result;
  const char* reason;
  int exit_code;
  const char* when_silent;
};
const OutcomeRow& RowOf(UpgradeOutcome outcome);

// A stop after the device accepted the write request.
inline constexpr char kReasonInterrupted[] = "interrupted";
// The reason of a report: its outcome's, or interrupted for a stop after
// the device accepted the request.
std::optional<std::string> ReasonOf(const UpgradeReport& report);

// The path as an absolute, normalised one (symbolic links kept); the path
// as given when that cannot be worked out.
std::string AbsoluteImagePath(const std::string& path);

class UpgradeAttempt {
 public:
  // Starts now. image_path is recorded as an absolute path; address is the
  // dotted address device resolved to (empty: device is one).
  UpgradeAttempt(std::string program, std::string device, const std::string& image_path, std::string address = {});

  // From then on ImageLoaded refuses an image with another digest.
  void ExpectDigest(const std::string& hex);
  // On the worker thread, before anything is sent: fingerprints exactly the
  // bytes that are about to be sent. False when an expected digest differs.
  bool ImageLoaded(std::span<const std::uint8_t> image);
  // Instead of ImageLoaded, for an image whose bytes cannot change since
  // whoever loaded them fingerprinted them (a sealed one): their digest.
  // False, as there, when an expected digest differs.
  bool ImageFingerprinted(const std::string& hex) {
    digest_ = LowerHex(hex);
    return expected_.empty() || digest_ == expected_;
  }
  // Empty until the image was loaded.
  const std::string& Digest() const { return digest_; }
  const std::string& ExpectedDigest() const { return expected_; }
  const std::string& Image() const { return image_; }

  // The entry for the end. status: the last text the user was shown (empty
  // takes the outcome's own words; a run stopped after the device accepted
  // the request always reads "Upgrade interrupted: ..."); exit: nothing
  // takes the outcome's.
  JournalEntry Finish(const UpgradeReport& report, const std::string& status, std::optional<int> exit = {}) const;

 private:
  std::chrono::system_clock::time_point start_;
  std::string program_;
  std::string device_;
  std::string address_;
  std::string image_;
  std::string expected_;
  std::string digest_;
};

}  // namespace zelquist::journal
