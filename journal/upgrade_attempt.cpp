// SPDX-License-Identifier: MIT
#include "journal/upgrade_attempt.h"

#include <filesystem>

#include "engine/texts.h"
#include "journal/image_digest.h"

namespace zelquist::journal {

namespace {

// RowOf searches this table from the top, so the first row for an outcome wins; an outcome with no
// row here falls back to the row at index 6, so a new outcome needs its own row.
constexpr OutcomeRow kOutcomeRows[] = {
    {UpgradeOutcome::Upgraded, "upgraded", nullptr, 0, "Upgrade successfully."},
    {UpgradeOutcome::LocalFileError, "failed", "local_file", 3, "the image could not be loaded"},
    {UpgradeOutcome::ImageRefused, "failed", "digest_mismatch", 3, "the image was refused before sending"},
    {UpgradeOutcome::LocalNetworkError, "failed", "local_network", 6, "local network error"},
    {UpgradeOutcome::Refused, "failed", "refused", 4, "the device refused the upgrade"},
    {UpgradeOutcome::NoAnswer, "failed", "no_answer", 8, "the device did not answer"},
    {UpgradeOutcome::TransferFailed, "failed", "transfer_failed", 5, "the transfer failed"},
    {UpgradeOutcome::TransferRefused, "failed", "device_error", 5, "the device refused the image"},
    {UpgradeOutcome::LateSessionFailed, "failed", "second_session", 5,
     "the device opened another session that could not be given the image"},
    {UpgradeOutcome::BadOptionAck, "failed", "bad_option_ack", 4,
     "the device answered with an option acknowledgement that could not be taken"},
    {UpgradeOutcome::Cancelled, "cancelled", "cancelled", 130, "Upgrade cancelled"},
};

}  // namespace

const OutcomeRow& RowOf(UpgradeOutcome outcome) {
  for (const OutcomeRow& row : kOutcomeRows)
    if (row.outcome == outcome) return row;
  // Index 6 is the TransferFailed row: result failed, reason transfer_failed, exit 5.
  return kOutcomeRows[6];  // not reached: every outcome has its row
}

// Upgraded has a null reason and so gives none; a Cancelled report with accepted set reads
// interrupted rather than cancelled, and every other outcome keeps its row's reason.
std::optional<std::string> ReasonOf(const UpgradeReport& report) {
  const char* reason = RowOf(report.outcome).reason;
  if (!reason) return std::nullopt;
  // A stop after the device accepted the request may leave it without
  // firmware: that is told apart from a stop before anything was written.
  if (report.outcome == UpgradeOutcome::Cancelled && report.accepted) return std::string(kReasonInterrupted);
  return std::string(reason);
}

// absolute() puts the current folder in front and lexically_normal removes "." and ".." as text
// only, without resolving links: "img/../fw.bin" run in /home/a gives "/home/a/fw.bin". An empty
// path, or one absolute() fails on, is kept as given.
std::string AbsoluteImagePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error || path.empty() ? path : absolute.lexically_normal().string();
}

// address_ is set from device_ when no address is given, which works only because device_ is
// declared, and so set, before address_.
UpgradeAttempt::UpgradeAttempt(std::string program, std::string device, const std::string& image_path,
                               std::string address)
    : start_(std::chrono::system_clock::now()),
      program_(std::move(program)),
      device_(std::move(device)),
      address_(address.empty() ? device_ : std::move(address)),
      image_(AbsoluteImagePath(image_path)) {}

// Kept in the LowerHex form, the same one ImageFingerprinted stores, so the two are compared in
// one form.
void UpgradeAttempt::ExpectDigest(const std::string& hex) { expected_ = LowerHex(hex); }

// The digest is kept even when it does not match, so the entry records the bytes actually loaded;
// with no expected digest every image is accepted.
bool UpgradeAttempt::ImageLoaded(std::span<const std::uint8_t> image) {
  digest_ = Sha256Hex(image);
  return expected_.empty() || digest_ == expected_;
}

JournalEntry UpgradeAttempt::Finish(const UpgradeReport& report, const std::string& status,
                                    std::optional<int> exit) const {
  const OutcomeRow& row = RowOf(report.outcome);
  JournalEntry e;
  e.start = UtcTimestamp(start_);
  e.program = program_;
  e.device = device_;
  e.address = address_;
  e.image = image_;
  // A negative image_bytes stands for an image that was not loaded, and bytes is then left out of
  // the line.
  if (report.image_bytes >= 0) e.bytes = report.image_bytes;
  if (!digest_.empty()) e.sha256 = digest_;
  e.result = row.result;
  e.reason = ReasonOf(report);
  if (report.stats.device_error)
    e.device_error = DeviceError{report.stats.device_error->code, report.stats.device_error->message};
  // A given exit status replaces the outcome's own, for instance when the front end ends the run
  // for a reason of its own.
  e.exit = exit.value_or(row.exit_code);
  e.status = status.empty() ? row.when_silent : status;
  // Stopped while the image was written: the device may no longer boot,
  // which "cancelled" alone would hide.
  if (report.outcome == UpgradeOutcome::Cancelled && report.accepted) e.status = kTextInterrupted;
  e.seconds = std::chrono::duration<double>(report.elapsed).count();
  e.retries = report.stats.retries;
  e.accepted = report.accepted;
  e.bytes_acked = report.stats.bytes_acked;
  // True as soon as any packet went out, even when the device never accepted the request.
  e.request_sent = report.stats.packets_sent > 0;
  // With no write request sent, write_requests and sessions both stay absent rather than zero.
  if (report.stats.write_requests > 0) {
    e.write_requests = report.stats.write_requests;
    e.sessions = report.stats.sessions_served;
  }
  return e;
}

}  // namespace zelquist::journal
