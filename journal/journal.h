// SPDX-License-Identifier: MIT
// The upgrade journal: one JSON line per upgrade attempt, from the dialog
// and from the command line, in $XDG_STATE_HOME/zelquist/journal.jsonl
// (~/.local/state/zelquist/ by default). The password is never part of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/operator_name.h"

namespace zelquist::journal {

// The version of the line's layout, written into every line as "schema".
// 2: --json output holds warning lines and ends with a summary object, and
// there are more reasons (rollback_refused among them); a device's line is
// laid out as in 1 (with optional fields more), so lines of schema 1
// are read as well. A field that a reader may leave unread (operator,
// request_sent, ...) comes without a new number: every reader takes the
// fields it knows, so older programs keep reading newer lines.
inline constexpr int kJournalSchema = 2;
inline constexpr int kOldestJournalSchema = 1;

// An ERROR packet of the device: its code and its own text.
struct DeviceError {
  int code = 0;
  std::string message;
};

struct JournalEntry {
  std::string start;    // when the attempt started: UTC, ISO 8601
  std::string program;  // "zelquist" or "zelquist-cli"
  // Who made the attempt: an entry made in this process starts as its
  // operator's, one read back has the line's own (empty on lines written
  // before operators were kept).
  std::string operator_name = RunningOperator().name;
  std::string account = RunningOperator().account;  // see Operator; mostly empty
  std::string device;   // as the user gave it (an address or a name)
  std::string address;  // the dotted IPv4 address it resolved to; empty: not resolved
  std::string image;                  // the image's absolute path
  std::optional<std::int64_t> bytes;  // none when the image was not loaded
  std::optional<std::string> sha256;  // of exactly the bytes that were to be sent
  // The image's version as the run was told it (--image-version), which the
  // rollback check compares; none when it was not given.
  std::optional<std::string> image_version;
  // "upgraded", "failed", "cancelled", "skipped", "would_upgrade" or
  // "not_started".
  std::string result;
  std::optional<std::string> reason;  // why it was not a plain success; none on one
  std::optional<DeviceError> device_error;
  int exit = 0;                       // zelquist-cli's exit status for it
  std::string status;                 // the last status text or message
  double seconds = 0;
  std::int32_t retries = 0;
  bool accepted = false;          // the device accepted the write request
  std::int64_t bytes_acked = 0;   // image bytes the device acknowledged
  std::optional<double> back_after;  // seconds until the device was back (--wait-back)
  // Whether a write request went out to the address; none on lines written
  // before this was kept (see ReachedTheNetwork).
  std::optional<bool> request_sent;
  // --wait-back: "back", "back_unproven" (up, but its restart was not
  // seen), "not_back", "no_restart", or "stopped" when a stop signal ended
  // the wait (the upload stays written).
  std::optional<std::string> wait_back;
  // Write requests sent (the first and each repeat), and the sessions of
  // the device that received the image whole: a repeated request may open
  // a session of its own, which is served too. None when no request went.
  std::optional<std::int32_t> write_requests;
  std::optional<std::int32_t> sessions;
};

// The address an entry is about: its address, or on a line written before
// addresses were kept, the device when that is a dotted address.
std::string EntryAddress(const JournalEntry& entry);

// Whether the attempt reached the network (a write request was sent). A
// line that does not say is judged by its outcome: only outcomes that end
// before any send (a local file problem, a refused image, a bad address,
// and decisions without an attempt) are sure not to have reached it.
bool ReachedTheNetwork(const JournalEntry& entry);

// Field order as written: schema, start, program, operator, account, device,
// address, image, bytes, sha256, image_version, result, reason,
// device_error, exit, status, seconds, retries, accepted, bytes_acked,
// back_after, request_sent, wait_back, write_requests, sessions. An empty
// operator, account or address, a missing image_version, reason,
// device_error, back_after, request_sent, wait_back, write_requests or
// sessions are left out. Texts that are no valid UTF-8
// keep their odd bytes as \xNN.
nlohmann::ordered_json ToJson(const JournalEntry& entry);
// One line of ASCII (other characters as \uXXXX), with its newline.
std::string JsonLine(const JournalEntry& entry);
// Nothing when the value is no entry (a hand-edited or foreign line), with
// why in *why: an entry is read whole or not at all, so a field of the wrong
// type or out of range, a text holding a NUL, an unknown result or another
// schema than this one make the line unreadable. Lines without "schema"
// (written before it existed) are read.
std::optional<JournalEntry> FromJson(const nlohmann::json& value, std::string* why = nullptr);

std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// Empty when neither XDG_STATE_HOME (absolute) nor a home folder is known.
// After SetJournalPath, that path.
std::string JournalPath();
// The journal of this process is path from now on (one journal per site,
// say, under /var/lib); empty goes back to the default.
void SetJournalPath(std::string path);

// Appends the entry as one line with a single write on an O_APPEND
// descriptor, under a lock that appenders take in turn, so lines never mix.
// The folder must be this user's own and writable by nobody else, the file
// a regular one (never a link, a FIFO or a device); missing folders are
// made (0700) and the file too (0600). A line that could not be written
// whole is taken back, and a file that does not end in a newline gets one
// first. On failure error says what and why.
bool AppendJournal(const JournalEntry& entry, std::string& error);

// A line that is no entry, and what can still be told of it.
struct UnreadableLine {
  std::size_t line = 0;  // from 1 at the journal's start; 0 when not all was read
  std::string why;
  // Its "device" and "address" when it is a JSON object that has them as
  // texts: the device it may be about; both empty when it cannot be tied.
  std::string device;
  std::string address;
};

struct JournalRead {
  std::vector<JournalEntry> entries;  // in the order written
  int unreadable = 0;                 // lines looked at that are no entry, or longer than 64 KiB
  std::vector<UnreadableLine> unreadable_lines;  // the same lines, newest last
  std::string problem;                // why the journal was not read; empty when it was, or is missing
  bool missing = false;               // there is no journal (yet)
};

// Which entries a reader wants; none: every one.
using EntryFilter = std::function<bool(const JournalEntry&)>;

// The newest entries that keep wants, read from the end of the journal
// (all of them by default) until there are that many, under the same
// checks as AppendJournal.
JournalRead ReadJournal(std::size_t newest = static_cast<std::size_t>(-1), const EntryFilter& keep = {});
// The same, from an open journal.
JournalRead ReadJournalFrom(int fd, std::size_t newest = static_cast<std::size_t>(-1), const EntryFilter& keep = {});

}  // namespace zelquist::journal
