// SPDX-License-Identifier: MIT
// A failure of the whole run, before any device's own attempt: a bad option
// value, an unreadable hosts file or password, a missing image, a digest
// that differs. With --json a script reads it from standard output as one
// object and never has to parse standard error.
#pragma once

#include <string>

namespace zelquist::cli {

// The reason of a run that was used the wrong way (beside the reasons of a
// device's attempt, which the journal's outcome table names).
inline constexpr char kReasonUsage[] = "usage";

// Says "zelquist-cli: what: detail" on standard error and, with json, writes
// {"schema":1,"program":...,"result":"error","reason":...,"message":...,
// "exit":...} on standard output. Returns exit_status. The parts are shown
// as given: text from outside must be escaped first.
int FailRun(bool json, const char* reason, int exit_status, const std::string& what, const std::string& detail = {});

// Something the user must know that does not stop the run: "zelquist-cli:
// what: detail" on standard error and, with json, {"schema":1,"program":
// ...,"result":"warning","message":...} on standard output (the Ansible
// module hands each on as a warning).
void Warn(bool json, const std::string& what, const std::string& detail = {});

}  // namespace zelquist::cli
