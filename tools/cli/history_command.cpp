// SPDX-License-Identifier: MIT
#include "tools/cli/history_command.h"

#include <unistd.h>

#include <cstdio>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "tools/cli/output.h"
#include "tools/cli/text_table.h"

namespace zelquist::cli {

namespace {

// Formats to one decimal place, for example 3.14159 gives "3.1".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Every journal text goes through EscapeForTerminal before reaching the table. Missing byte counts
// and hashes show as "-", and a hash is cut to its first 12 characters.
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

// Returns 0 in every case, including an empty journal.
int PrintHistory(const CliOptions& o) {
  std::vector<journal::JournalEntry> entries = journal::ReadJournal();
  // A device matches as it was given and as it resolved.
  std::erase_if(entries, [&](const journal::JournalEntry& e) {
    return (o.history_device && e.device != *o.history_device && e.address != *o.history_device) ||
           (o.sha256 && e.sha256 != *o.sha256);
  });
  // Keeps the newest count entries after filtering. With 10 matches and count 3, first is 7, so
  // rows 7 to 9 are printed oldest first. Without a count, all of them are printed.
  const std::size_t count = o.history_count ? static_cast<std::size_t>(*o.history_count) : entries.size();
  const std::size_t first = entries.size() > count ? entries.size() - count : 0;
  const bool json = o.json;
  // JSON output writes nothing at all when no entry matches, so an empty result stays empty for a
  // program reading it.
  if (json) {
    std::string lines;
    for (std::size_t i = first; i < entries.size(); ++i) lines += journal::JsonLine(entries[i]);
    WriteAll(STDOUT_FILENO, lines);
    return 0;
  }
  // The message goes to standard error and names the journal path, so standard output stays empty.
  if (entries.empty()) {
    const std::string path = journal::JournalPath();
    const bool filtered = o.history_device || o.sha256;
    SayError(filtered ? "no matching upgrade attempts in the journal" : "no upgrade attempts in the journal",
             journal::EscapeForTerminal(path));
    return 0;
  }
  std::vector<TableRow> rows;
  for (std::size_t i = first; i < entries.size(); ++i) rows.push_back(RowOf(entries[i]));
  WriteAll(STDOUT_FILENO, FormatTable({"START (UTC)", "PROGRAM", "DEVICE", "RESULT", "EXIT", "SECONDS", "RETRIES",
                                       "BYTES", "SHA-256", "IMAGE", "STATUS"},
                                      rows));
  return 0;
}

}  // namespace zelquist::cli
