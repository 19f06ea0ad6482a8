// SPDX-License-Identifier: MIT
// zelquist-cli --history: the last entries of the upgrade journal.
#pragma once

#include "cli/cli_options.h"

namespace zelquist::cli {

// The last history_count entries (all without one) that match the
// --device, --sha256, --since and --result filters, oldest first: a table
// (skips only for all or --result), or with json one JSON line each.
// Returns the exit status.
int PrintHistory(const CliOptions& o);

}  // namespace zelquist::cli
