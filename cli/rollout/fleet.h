// SPDX-License-Identifier: MIT
// zelquist-cli --hosts FILE IMAGE: every listed device upgraded by a
// process of its own (the upgrade record stays one per process), at most
// --jobs at once, with the password asked once and handed to each through
// a pipe. Every line of output names its device and is written whole.
#pragma once

#include "cli/cli_options.h"

namespace zelquist::cli {

// Returns the exit status: 0 when every device was upgraded, 7 when any
// failed, 128 + the signal when a stop signal ended the run early.
int RunFleet(const CliOptions& options);

}  // namespace zelquist::cli
