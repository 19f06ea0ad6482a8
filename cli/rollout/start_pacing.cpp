// SPDX-License-Identifier: MIT
#include "cli/rollout/start_pacing.h"

#include <algorithm>

namespace zelquist::cli {

std::int64_t InFlightAllowed(int max_failures, int failed, int upgraded) {
  // In 64 bits: a budget near INT_MAX plus the upgrades does not wrap.
  return std::max<std::int64_t>(0, std::int64_t{max_failures} - failed + upgraded);
}

}  // namespace zelquist::cli
