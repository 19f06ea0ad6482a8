// SPDX-License-Identifier: MIT
#include "cli/run_error.h"

#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "cli/output.h"

namespace zelquist::cli {

namespace {

// Builds the keys in insertion order: schema, program, result, then reason only when given,
// message as "what: detail" or what alone when detail is empty, then exit only when given.
void WriteRunLine(const char* result, const char* reason, std::optional<int> exit_status, const std::string& what,
                  const std::string& detail) {
  nlohmann::ordered_json j;
  j["schema"] = journal::kJournalSchema;
  j["program"] = kProgramName;
  j["result"] = result;
  if (reason) j["reason"] = reason;
  j["message"] = journal::ValidUtf8(detail.empty() ? what : what + ": " + detail);
  if (exit_status) j["exit"] = *exit_status;
  WriteAll(STDOUT_FILENO,
           j.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

int FailRun(bool json, const char* reason, int exit_status, const std::string& what, const std::string& detail) {
  SayError(what, detail);
  // Standard error always gets the line; standard output gets the JSON object only with json.
  if (json) WriteRunLine("error", reason, exit_status, what, detail);
  return exit_status;
}

void Warn(bool json, const std::string& what, const std::string& detail) {
  SayError(what, detail);
  // With no reason and no exit status, both keys are left out of the warning object.
  if (json) WriteRunLine("warning", nullptr, std::nullopt, what, detail);
}

}  // namespace zelquist::cli
