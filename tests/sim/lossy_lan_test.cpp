// SPDX-License-Identifier: MIT
// The lock-step data phase on fast links, in virtual time: a loss costs
// about the margin of the re-send time-out over the round trip, so on a LAN
// that margin has to follow the link, not a constant sized for loaded
// hosts; and a link that only jitters, or a device that pauses now and
// then, still gets few blocks twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "engine/upgrade_job.h"
#include "tests/sim/schedule.h"
#include "tests/sim/schedule_views.h"

namespace zelquist::sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::size_t kImage = 4u << 20;  // 8192 blocks and the empty last one
constexpr std::size_t kBlocks = kImage / 512 + 1;

bool IsData(const Bytes& d) { return d.size() >= 4 && d[0] == 0 && d[1] == 3; }
bool IsDataAck(const Bytes& d) { return d.size() >= 4 && d[0] == 0 && d[1] == 4 && (d[2] | d[3]) != 0; }

// DATA blocks the engine sent beyond the first copy of each.
std::size_t Resends(const ScheduleResult& r) {
  std::size_t data = 0;
  std::set<std::uint16_t> blocks;
  for (const auto& s : r.sends)
    if (IsData(s.bytes)) {
      ++data;
      blocks.insert(static_cast<std::uint16_t>(s.bytes[2] << 8 | s.bytes[3]));
    }
  return data - blocks.size();
}

// A prompt device `round_trip` away; with `loss`, each DATA block on the
// way and each acknowledgement of one on the way back is lost with that
// chance, drawn from `seed` (the request and its answer never are, so
// only the data phase pays).
ScheduleResult Upload(Time round_trip, double loss, std::uint64_t seed, const std::function<void(Scenario&)>& more) {
  return RunSchedule(seed, false, [&](Scenario& sc) {
    sc = CleanScenario(kImage);
    sc.faults.latency = round_trip / 2;
    if (loss > 0)
      sc.lose_if = [loss, rng = Rng(seed)](Endpoint, Endpoint, const Bytes& d) mutable {
        return (IsData(d) || IsDataAck(d)) && rng.Chance(loss);
      };
    if (more) more(sc);
  });
}

// 1 % loss each way on a link of a tenth or half a millisecond: about 160
// blocks of 8192 go again, and the transfer takes at most twice as long as
// on the same link without loss (1.2 and 1.05 times here; a constant
// margin of 40 ms made it 9-10 and 3 times as long).
TEST(LossyLan, OnePercentLossEachWayAtMostDoublesTheTime) {
  struct Case {
    Time round_trip;
    std::uint64_t seed;
  };
  const Case cases[] = {{microseconds(100), 1}, {microseconds(100), 2}, {microseconds(100), 3},
                        {microseconds(500), 4}, {microseconds(500), 5}, {microseconds(500), 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE("round trip " + std::to_string(c.round_trip.count()) + " ns, seed " + std::to_string(c.seed));
    const ScheduleResult clean = Upload(c.round_trip, 0, c.seed, nullptr);
    const ScheduleResult lossy = Upload(c.round_trip, 0.01, c.seed, nullptr);
    for (const ScheduleResult* r : {&clean, &lossy}) {
      EXPECT_TRUE(r->violations.empty()) << Violations(*r);
      ASSERT_EQ(r->outcome, UpgradeOutcome::Upgraded);
    }
    EXPECT_EQ(Resends(clean), 0u);
    EXPECT_GT(Resends(lossy), kBlocks / 100) << "the link lost about 2 % of the blocks or their answers";
    EXPECT_LE(lossy.elapsed, 2 * clean.elapsed)
        << "lossless " << clean.elapsed.count() << " ns, lossy " << lossy.elapsed.count() << " ns";
  }
}

// No loss, but round trips that vary many times over (jitter each way of
// up to ten times the link's own delay), and a device that pauses every so
// many blocks for far longer than a round trip (a flash erase, a busy
// host): the time-out follows the variation, and learns the pause from
// the first re-sends it shows were not needed, long enough to span the
// next one, so at most 1 % of the blocks go twice. (Forgetting a pause
// within a few dozen round trips would send a few copies at every pause.)
TEST(LossyLan, AJitteryLinkAndPausingDeviceGetFewBlocksTwice) {
  struct Case {
    Time round_trip;
    Time jitter;  // each way
    Time pause;   // the device's, after every `every`-th block
    std::uint16_t every;
  };
  const Case cases[] = {{microseconds(100), microseconds(500), milliseconds(20), 50},
                        {microseconds(500), milliseconds(2), milliseconds(30), 100},
                        {milliseconds(5), milliseconds(5), milliseconds(100), 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("round trip " + std::to_string(c.round_trip.count()) + " ns");
    const ScheduleResult r = Upload(c.round_trip, 0, 1, [&](Scenario& sc) {
      sc.faults.jitter = c.jitter;
      for (std::size_t block = c.every; block < kBlocks; block += c.every)
        sc.device.stalls[static_cast<std::uint16_t>(block)] = c.pause;
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    ASSERT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_LE(Resends(r), kBlocks / 100);
  }
}

}  // namespace
}  // namespace zelquist::sim
