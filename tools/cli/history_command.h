// SPDX-License-Identifier: MIT
// zelquist-cli --history: the last entries of the upgrade journal.
#pragma once

namespace zelquist::cli {

// The last count entries, oldest first: a table, or with json one JSON
// line each. Returns the exit status.
int PrintHistory(int count, bool json);

}  // namespace zelquist::cli
