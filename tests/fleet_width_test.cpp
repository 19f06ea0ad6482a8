// SPDX-License-Identifier: MIT
// The width of a fleet without --jobs: it grows while only the width keeps
// devices waiting, the fleet's processes leave CPU unused and the machine
// leaves cores idle, by the share left (at most doubling, at least one
// more), never past the limit, and holds once the cores are busy (with the
// fleet or other work) or something else (the failure budget, the
// canaries, the end of the list) keeps devices from starting.
#include "cli/rollout/fleet_width.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelquist::cli {
namespace {

TEST(FleetWidthTest, NextWidth) {
  struct Row {
    const char* name;
    WidthLook look;  // width, running, width_holds, cpu_share, idle_share, limit
    int next;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      // Far links: a quarter of the cores for 256 devices, a fleet of 1000.
      {"far links: doubles", {256, 256, true, 0.21, 0.5, 1024}, 512},
      {"far links, next look: grows by the share left", {512, 512, true, 0.6, 0.5, 1024}, 725},
      {"grows to the limit, not past it", {725, 725, true, 0.6, 0.5, 1000}, 1000},
      {"at the limit", {1000, 1000, true, 0.3, 0.5, 1000}, 1000},
      {"an idle fleet at most doubles", {64, 64, true, 0.0, 0.5, 1024}, 128},
      {"just below busy: at least one more", {64, 64, true, 0.849, 0.5, 1024}, 65},
      // A fast link: the cores are busy, more devices would only share them.
      {"busy cores hold", {64, 64, true, 0.85, 0.5, 1024}, 64},
      {"saturated cores hold", {64, 64, true, 1.0, 0.5, 1024}, 64},
      {"an unknown share holds", {64, 64, true, nan, 0.5, 1024}, 64},
      // The machine's cores busy with other work too (the devices' side of
      // a bench, a neighbour): more devices would only wait for a core.
      {"little idle holds", {256, 256, true, 0.2, 0.14, 1024}, 256},
      {"enough idle grows", {256, 256, true, 0.2, 0.15, 1024}, 512},
      {"an unknown idle share holds", {64, 64, true, 0.2, nan, 1024}, 64},
      // Nothing learnt of the width when it keeps no device waiting.
      {"the budget or canaries hold devices back", {64, 3, false, 0.01, 0.5, 1024}, 64},
      {"every device started", {64, 10, false, 0.01, 0.5, 1024}, 64},
      {"fewer running than the width", {64, 40, true, 0.01, 0.5, 1024}, 64},
      // The limit shrank below the width (descriptors): never above it.
      {"a width above the limit is cut", {64, 64, true, 0.9, 0.5, 20}, 20},
      {"a limit of 0 still runs one", {1, 1, true, 0.1, 0.5, 0}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(NextWidth(r.look), r.next);
  }
}

// From the first width, looks on links that cost each device the same CPU
// (the share the cores give the fleet being at most all of them) reach the
// width that fills the cores up to kBusyShare, or the limit, within a few
// looks, and grow past that width by at most one step; a first width that
// already fills the cores holds.
TEST(FleetWidthTest, GrowsToFillTheCoresAndStops) {
  struct Row {
    const char* name;
    int cores;
    double share_per_device;  // of all the cores
    int limit, looks;         // the most looks it may take
  };
  const Row rows[] = {
      {"20 ms round trips, 2 cores", 2, 0.00082, 1000, 4},  // all 1000 fit below busy
      {"1 ms round trips, 2 cores", 2, 0.016, 1024, 0},     // the first width fills them
      {"5 ms round trips, 2 cores", 2, 0.0033, 1024, 4},
      {"20 ms round trips, 64 cores", 64, 0.00082 / 32, 1024, 0},  // the first width is the limit
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int first = FirstWidth(r.cores, r.limit);
    const int fill = std::min(r.limit, static_cast<int>(std::ceil(kBusyShare / r.share_per_device)));
    int width = first, looks = 0;
    for (;; ++looks) {
      const double share = std::min(1.0, width * r.share_per_device);
      const int next = NextWidth({width, width, true, share, 1.0 - share, r.limit});
      if (next == width) break;
      EXPECT_GT(next, width);
      width = next;
    }
    EXPECT_LE(looks, r.looks);
    EXPECT_LE(width, r.limit);
    if (first >= fill) {
      EXPECT_EQ(width, first);
    } else {
      EXPECT_GE(width, fill);
      EXPECT_LE(width, kMostGrowth * fill);
    }
  }
}

TEST(FleetWidthTest, FirstWidthWithinTheLimit) {
  EXPECT_EQ(FirstWidth(2, 1024), 64);
  EXPECT_EQ(FirstWidth(0, 1024), 32);  // the cores unknown: one
  EXPECT_EQ(FirstWidth(64, 1024), 1024);
  EXPECT_EQ(FirstWidth(2, 21), 21);
  EXPECT_EQ(FirstWidth(2, 0), 1);
}

}  // namespace
}  // namespace zelquist::cli
