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
  const std::string who = journal::OperatorText(e.operator_name, e.account);
  return {EscapeForTerminal(e.start),
          who.empty() ? "-" : EscapeForTerminal(who),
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
  // A device is its address: a name is resolved as a run resolves it and
  // matches the entries of that address, whatever name they gave. A name
  // that no longer resolves matches the entries that gave it. Times compare
  // as the journal writes them (UTC, ISO 8601).
  std::optional<ResolvedDevice> device;
  if (o.history_device) device = ResolveDevice(*o.history_device);
  // Every --skip-upgraded re-run adds a skip per device, which would bury
  // the attempts in the table of the last ones; all, --json (for scripts)
  // and --result show them.
  const bool skips_shown = !o.history_count || o.json || o.history_result;
  std::size_t skips_left_out = 0;
  const auto wanted = [&](const journal::JournalEntry& e) {
    const bool other_device = device && (device->reason ? e.device != device->given
                                                        : journal::EntryAddress(e) != device->address);
    if (other_device || (o.sha256 && e.sha256 != *o.sha256) || (o.history_since && e.start < *o.history_since) ||
        (o.history_result && e.result != *o.history_result))
      return false;
    if (skips_shown || e.result != "skipped") return true;
    ++skips_left_out;
    return false;
  };
  // Read from the journal's end until there are enough.
  const std::size_t count =
      o.history_count ? static_cast<std::size_t>(*o.history_count) : static_cast<std::size_t>(-1);
  const journal::JournalRead read = journal::ReadJournal(count, wanted);
  // A journal that cannot be read is no empty history.
  if (!read.problem.empty())
    return FailRun(o.json, "local_file", kExitFileError, "cannot read the upgrade journal",
                   journal::EscapeForTerminal(read.problem));
  if (read.unreadable > 0)
    SayError("the upgrade journal", std::to_string(read.unreadable) + " unreadable lines skipped");
  const std::vector<journal::JournalEntry>& entries = read.entries;
  if (o.json) {
    std::string lines;
    for (const journal::JournalEntry& e : entries) lines += journal::JsonLine(e);
    WriteAll(STDOUT_FILENO, lines);
    return 0;
  }
  if (entries.empty()) {
    const bool filtered = o.history_device || o.sha256 || o.history_since || o.history_result;
    std::string nothing = filtered ? "no matching upgrade attempts in the journal" : "no upgrade attempts in the journal";
    if (skips_left_out > 0) nothing += " besides " + std::to_string(skips_left_out) + " skips (--history=all shows them)";
    SayError(nothing, journal::EscapeForTerminal(journal::JournalPath()));
    return 0;
  }
  std::vector<TableRow> rows;
  for (const journal::JournalEntry& e : entries) rows.push_back(RowOf(e));
  WriteAll(STDOUT_FILENO, FormatTable({"START (UTC)", "OPERATOR", "PROGRAM", "DEVICE", "RESULT", "EXIT", "SECONDS",
                                       "RETRIES", "BYTES", "SHA-256", "IMAGE", "STATUS"},
                                      rows));
  return 0;
}

}  // namespace zelquist::cli
