// SPDX-License-Identifier: MIT
// The image's size told in the request (RFC 2349), on the simulated
// network: a device whose flash cannot hold it refuses before it erases
// anything, and the attempt ends there with its words; one told nothing
// finds out at the block that fills its flash.
#include <gtest/gtest.h>

#include <string>

#include "engine/upgrade_job.h"
#include "tests/sim/schedule.h"
#include "tests/sim/schedule_views.h"

namespace zelquist::sim {
namespace {

int SendsWithOpcode(const ScheduleResult& r, std::uint8_t opcode) {
  int n = 0;
  for (const auto& s : r.sends) n += s.bytes.size() >= 2 && s.bytes[1] == opcode;
  return n;
}

TEST(SizeTold, ADeviceThatCannotHoldTheImageRefusesBeforeAnyBlock) {
  struct Case {
    const char* what;
    bool tell_size;
    std::uint32_t disk_full_at;  // the block that fills the flash
    UpgradeOutcome outcome;
    int requests;
    bool blocks_sent;
  };
  const Case cases[] = {
      {"told, too large", true, 10, UpgradeOutcome::Refused, 1, false},
      {"not told: refused at the block that fills the flash", false, 10, UpgradeOutcome::TransferRefused, 1, true},
      {"told, fits", true, 41, UpgradeOutcome::Upgraded, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(40 * 512 - 100);
      sc.options.tell_size = c.tell_size;
      sc.device.disk_full_at = c.disk_full_at;
      sc.device.retries = 0;
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, c.outcome) << NameOf(r.outcome);
    EXPECT_EQ(SendsWithOpcode(r, 2), c.requests) << "a refusal of the size is not asked again";
    EXPECT_EQ(SendsWithOpcode(r, 3) > 0, c.blocks_sent);
    if (c.outcome == UpgradeOutcome::Refused) {
      EXPECT_EQ(std::string(UpgradeJob.szStatus), "Disk full");
    }
  }
}

}  // namespace
}  // namespace zelquist::sim
