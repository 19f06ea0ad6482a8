// SPDX-License-Identifier: MIT
#include "cli/history_command.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "cli/device_name.h"
#include "cli/exit_status.h"
#include "cli/output.h"
#include "cli/run_error.h"
#include "cli/text_table.h"

namespace zelquist::cli {

namespace {

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

TableRow RowOf(const journal::JournalEntry& e) {
  using journal::EscapeForTerminal;
  return {EscapeForTerminal(e.start),
          EscapeForTerminal(e.program),
          EscapeForTerminal(e.device),
          EscapeForTerminal(e.result),
          std::to_string(e.exit),
          Seconds(e.seconds),
          std::to_string(e.retries),
          e.bytes ? std::to_string(*e.bytes) : "-",
          e.sha256 ? EscapeForTerminal(e.sha256->substr(0, 12)) : "-",
          EscapeForTerminal(e.image),
          EscapeForTerminal(e.status)};
}

}  // namespace

int PrintHistory(const CliOptions& o) {
  // Without a filter only the newest lines are read, from the journal's end.
  const bool filtered = o.history_device || o.sha256 || o.history_since || o.history_result;
  const std::size_t count =
      o.history_count ? static_cast<std::size_t>(*o.history_count) : static_cast<std::size_t>(-1);
  journal::JournalRead read = journal::ReadJournal(filtered ? static_cast<std::size_t>(-1) : count);
  // A journal that cannot be read is no empty history.
  if (!read.problem.empty())
    return FailRun(o.json, "local_file", kExitFileError, "cannot read the upgrade journal",
                   journal::EscapeForTerminal(read.problem));
  if (read.unreadable > 0)
    SayError("the upgrade journal", std::to_string(read.unreadable) + " unreadable lines skipped");
  std::vector<journal::JournalEntry>& entries = read.entries;
  // A device is its address: a name is resolved as a run resolves it and
  // matches the entries of that address, whatever name they gave. A name
  // that no longer resolves matches the entries that gave it. Times compare
  // as the journal writes them (UTC, ISO 8601).
  std::optional<ResolvedDevice> device;
  if (o.history_device) device = ResolveDevice(*o.history_device);
  std::erase_if(entries, [&](const journal::JournalEntry& e) {
    const bool other_device = device && (device->reason ? e.device != device->given
                                                        : journal::EntryAddress(e) != device->address);
    return other_device || (o.sha256 && e.sha256 != *o.sha256) || (o.history_since && e.start < *o.history_since) ||
           (o.history_result && e.result != *o.history_result);
  });
  if (entries.size() > count) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  const bool json = o.json;
  if (json) {
    std::string lines;
    for (const journal::JournalEntry& e : entries) lines += journal::JsonLine(e);
    WriteAll(STDOUT_FILENO, lines);
    return 0;
  }
  if (entries.empty()) {
    const std::string path = journal::JournalPath();
    SayError(filtered ? "no matching upgrade attempts in the journal" : "no upgrade attempts in the journal",
             journal::EscapeForTerminal(path));
    return 0;
  }
  std::vector<TableRow> rows;
  for (const journal::JournalEntry& e : entries) rows.push_back(RowOf(e));
  WriteAll(STDOUT_FILENO, FormatTable({"START (UTC)", "PROGRAM", "DEVICE", "RESULT", "EXIT", "SECONDS", "RETRIES",
                                       "BYTES", "SHA-256", "IMAGE", "STATUS"},
                                      rows));
  return 0;
}

}  // namespace zelquist::cli
