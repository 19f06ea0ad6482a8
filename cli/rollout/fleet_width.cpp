// SPDX-License-Identifier: MIT
#include "cli/rollout/fleet_width.h"

#include <algorithm>
#include <cmath>

namespace zelquist::cli {

namespace {
// A device on a LAN takes a few percent of a core: this many keep one busy.
constexpr int kFirstPerCore = 32;
}  // namespace

int FirstWidth(int cores, int limit) { return std::clamp(kFirstPerCore * std::max(cores, 1), 1, std::max(limit, 1)); }

int NextWidth(const WidthLook& look) {
  const int limit = std::max(look.limit, 1);
  const int width = std::clamp(look.width, 1, limit);
  // Nothing learnt: the width kept no device waiting (the budget or the
  // canaries hold them back, or all have started), or the cores are busy.
  if (!look.width_holds || look.running < width || !(look.cpu_share < kBusyShare) || !(look.idle_share >= kLeastIdle))
    return width;
  // The CPU a device takes is about the same at any width on the same
  // links: the share grows with the width, so the width that fills the
  // cores up to kBusyShare is proportionally wider.
  const double growth = std::min(kMostGrowth, kBusyShare / std::max(look.cpu_share, kBusyShare / kMostGrowth));
  const double wider = std::floor(width * growth);
  return static_cast<int>(std::clamp<double>(std::max<double>(wider, width + 1), 1, limit));
}

}  // namespace zelquist::cli
