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

int PrintHistory(int count, bool json) {
  const journal::JournalRead read = journal::ReadJournal(static_cast<std::size_t>(count));
  if (!read.problem.empty()) SayError("the upgrade journal is not read", journal::EscapeForTerminal(read.problem));
  if (read.unreadable > 0)
    SayError("the upgrade journal", std::to_string(read.unreadable) + " unreadable lines skipped");
  const std::vector<journal::JournalEntry>& entries = read.entries;
  if (json) {
    std::string lines;
    for (const journal::JournalEntry& e : entries) lines += journal::JsonLine(e);
    WriteAll(STDOUT_FILENO, lines);
    return 0;
  }
  if (entries.empty()) {
    if (!read.problem.empty()) return 0;
    const std::string path = journal::JournalPath();
    SayError("no upgrade attempts in the journal", journal::EscapeForTerminal(path));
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
