// SPDX-License-Identifier: MIT
// The upgrade journal: one JSON line per upgrade attempt, from the dialog
// and from the command line, in $XDG_STATE_HOME/zelquist/journal.jsonl
// (~/.local/state/zelquist/ by default). The password is never part of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelquist::journal {

// The version of the line's layout, written into every line as "schema".
inline constexpr int kJournalSchema = 1;

// An ERROR packet of the device: its code and its own text.
struct DeviceError {
  int code = 0;
  std::string message;
};

struct JournalEntry {
  std::string start;    // when the attempt started: UTC, ISO 8601
  std::string program;  // "zelquist" or "zelquist-cli"
  std::string device;   // as the user gave it (an address or a name)
  std::string address;  // the dotted IPv4 address it resolved to; empty: not resolved
  std::string image;                  // the image's absolute path
  std::optional<std::int64_t> bytes;  // none when the image was not loaded
  std::optional<std::string> sha256;  // of exactly the bytes that were to be sent
  // "upgraded", "failed", "cancelled", "skipped", "would_upgrade" or
  // "not_started".
  std::string result;
  std::optional<std::string> reason;  // why it was not a plain success; none on one
  std::optional<DeviceError> device_error;
  int exit = 0;                       // zelquist-cli's exit status for it
  std::string status;                 // the last status text or message
  double seconds = 0;
  std::int32_t retries = 0;
  std::optional<double> back_after;  // seconds until the device was back (--wait-back)
};

// Field order as written: schema, start, program, device, address, image,
// bytes, sha256, result, reason, device_error, exit, status, seconds,
// retries, back_after. An empty address, a missing reason, device_error or
// back_after are left out. Texts that are no valid UTF-8 keep their odd
// bytes as \xNN.
nlohmann::ordered_json ToJson(const JournalEntry& entry);
// One line of ASCII (other characters as \uXXXX), with its newline.
std::string JsonLine(const JournalEntry& entry);
// Nothing when the value is no entry (a hand-edited or foreign line).
std::optional<JournalEntry> FromJson(const nlohmann::json& value);

std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// Empty when neither XDG_STATE_HOME (absolute) nor a home folder is known.
// After SetJournalPath, that path.
std::string JournalPath();
// The journal of this process is path from now on (one journal per site,
// say, under /var/lib); empty goes back to the default.
void SetJournalPath(std::string path);

// Appends the entry as one line with a single write on an O_APPEND
// descriptor, so processes that append at once never mix their lines;
// creates missing folders (0700) and the file (0600) at JournalPath(). On failure error says
// what and why, and the journal is left as it was or with one whole line.
bool AppendJournal(const JournalEntry& entry, std::string& error);

// Every entry in the order written; lines that are no entry are skipped.
std::vector<JournalEntry> ReadJournal();

}  // namespace zelquist::journal
