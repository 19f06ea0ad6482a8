// SPDX-License-Identifier: MIT
#include "cli/run_summary.h"

#include <chrono>
#include <cmath>

#include "journal/display_text.h"
#include "cli/output.h"

namespace zelquist::cli {

namespace {
// Taken before main: the run's wall time counts from the program's start.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
}  // namespace

std::string SummaryLine(const std::vector<const journal::JournalEntry*>& entries, const std::string& image,
                        const std::optional<std::string>& sha256, int exit_status) {
  // Both start as empty objects, so that no entries still give {} rather than null.
  nlohmann::ordered_json results = nlohmann::ordered_json::object(), reasons = nlohmann::ordered_json::object();
  for (const journal::JournalEntry* e : entries) {
    // operator[] inserts null for a result not seen yet, and null counts as 1. For example,
    // results upgraded, failed, upgraded give {"upgraded":2,"failed":1}.
    auto& count = results[journal::ValidUtf8(e->result)];
    count = count.is_null() ? 1 : count.get<int>() + 1;
    // An entry without a reason is counted in results only.
    if (!e->reason) continue;
    auto& by_reason = reasons[journal::ValidUtf8(*e->reason)];
    by_reason = by_reason.is_null() ? 1 : by_reason.get<int>() + 1;
  }
  // Measured from kProgramStart, so the time spent before this call is included.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProgramStart).count();
  nlohmann::ordered_json j;
  j["schema"] = journal::kJournalSchema;
  j["program"] = kProgramName;
  j["result"] = "summary";
  j["devices"] = entries.size();
  j["results"] = std::move(results);
  j["reasons"] = std::move(reasons);
  j["image"] = journal::ValidUtf8(image);
  // null, not a missing key, when no digest is known.
  j["sha256"] = sha256 ? nlohmann::ordered_json(*sha256) : nlohmann::ordered_json(nullptr);
  // Rounded to milliseconds: 12.34567 s becomes 12.346.
  j["seconds"] = std::round(seconds * 1000) / 1000;
  j["exit"] = exit_status;
  return j.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace zelquist::cli
