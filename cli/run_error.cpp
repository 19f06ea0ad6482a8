// SPDX-License-Identifier: MIT
#include "cli/run_error.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "journal/display_text.h"
#include "journal/journal.h"
#include "cli/output.h"

namespace zelquist::cli {

int FailRun(bool json, const char* reason, int exit_status, const std::string& what, const std::string& detail) {
  SayError(what, detail);
  if (!json) return exit_status;
  nlohmann::ordered_json j;
  j["schema"] = journal::kJournalSchema;
  j["program"] = kProgramName;
  j["result"] = "error";
  j["reason"] = reason;
  j["message"] = journal::ValidUtf8(detail.empty() ? what : what + ": " + detail);
  j["exit"] = exit_status;
  WriteAll(STDOUT_FILENO,
           j.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + "\n");
  return exit_status;
}

}  // namespace zelquist::cli
