// SPDX-License-Identifier: MIT
// The closing object of a --json run: how many devices ended how, the
// image, the wall time and the run's exit status, so that a script reads
// the totals without counting lines. "result":"summary" tells it from a
// device's line (and "error" a failure of the whole run).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace zelquist::cli {

// One JSON line: {"schema":2,"program":"zelquist-cli","result":"summary",
// "devices":N,"results":{RESULT:N,...},"reasons":{REASON:N,...},
// "image":PATH,"sha256":HEX|null,"seconds":S,"exit":E}; seconds since the
// program started.
std::string SummaryLine(const std::vector<const journal::JournalEntry*>& entries, const std::string& image,
                        const std::optional<std::string>& sha256, int exit_status);

}  // namespace zelquist::cli
