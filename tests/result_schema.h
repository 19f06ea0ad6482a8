// SPDX-License-Identifier: MIT
// Checks JSON lines of zelquist-cli and of the journal against the JSON
// Schema file we publish, with python3-jsonschema.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/child_process.h"

namespace zelquist::testing {

// Passes when every non-empty line of text is valid against
// docs/zelquist-result.schema.json (and there is at least one).
inline ::testing::AssertionResult MatchesResultSchema(const std::string& lines) {
  const ProcessResult r = RunProcess({"/usr/bin/python3", ZELQUIST_SOURCE_DIR "/tests/validate-json-lines.py",
                                      ZELQUIST_SOURCE_DIR "/docs/zelquist-result.schema.json"},
                                     lines);
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not valid against the result schema:\n" << r.out << r.err;
}

}  // namespace zelquist::testing
