// SPDX-License-Identifier: MIT
// One device: the upgrade on the worker thread, the console on this one,
// then the journal line, the settings on request and the result.
#pragma once

#include "cli/cli_options.h"

namespace zelquist::cli {

// Returns the exit status.
int UpgradeOneDevice(const CliOptions& options);

}  // namespace zelquist::cli
