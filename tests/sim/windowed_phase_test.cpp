// SPDX-License-Identifier: MIT
// The windowed data phase on the simulated network, in virtual time: a
// loss inside a window is repaired from the device's acknowledgement
// within about a round trip, never a whole try, and a window larger than
// the socket buffers hold is asked smaller, with a text that says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/upgrade_job.h"
#include "tests/sim/schedule.h"
#include "tests/sim/schedule_views.h"

namespace zelquist::sim {
namespace {

using std::chrono::milliseconds;

std::string WindowSizeAsked(const ScheduleResult& r) {
  for (const auto& s : r.sends) {
    if (s.bytes.size() < 2 || s.bytes[1] != 2) continue;
    const std::string fields(s.bytes.begin() + 2, s.bytes.end());
    const std::size_t at = fields.find(std::string("windowsize") + '\0');
    if (at == std::string::npos) return "";
    return std::string(fields.c_str() + at + sizeof "windowsize");
  }
  return "";
}

constexpr Time kRoundTrip = milliseconds(20);  // CleanScenario: 10 ms each way

// A queue on the way to the device that holds `holds` datagrams: of the
// blocks the engine sends at one instant, those after it are lost.
void QueueHolds(Scenario& sc, int holds) {
  auto burst = std::make_shared<std::pair<Time, int>>(Time(-1), 0);
  sc.on_engine_send = [burst](SimNetwork& net, const Bytes&) {
    burst->second = net.now() == burst->first ? burst->second + 1 : 1;
    burst->first = net.now();
  };
  sc.lose_if = [burst, holds](Endpoint, Endpoint to, const Bytes& d) {
    return to.ip == MakeEndpoint(kSimDeviceIp, 0).ip && d.size() >= 2 && d[1] == 3 && burst->second > holds;
  };
}

// Windows of 16 blocks of 1428 bytes, 40 blocks in all; one datagram lost
// once. The device (an RFC 7440 receiver) acknowledges a gap at once, so a
// block lost at the start or inside a window goes again one round trip
// after its first copy. A lost last block of a window, or a lost
// acknowledgement, shows no gap: the sender's own timer, a round trip and
// its margin, sends the window's start again (at half its size), long
// before the 5-second try ends.
TEST(WindowedPhase, ALostBlockIsRepairedWithinARoundTrip) {
  struct Case {
    const char* name;
    std::uint16_t block;  // the data block lost once (0: the acknowledgement of block 32)
    std::uint16_t again;  // the block whose copy repairs it
    Time most;            // from that block's first send to its copy
  };
  const Case cases[] = {
      {"first block of the second window", 17, 17, kRoundTrip},
      {"a block inside the second window", 20, 20, kRoundTrip},
      {"last block of the second window", 32, 32, 5 * kRoundTrip},
      // The window's first blocks go again, and the device, which has them
      // all, answers their copies with the acknowledgement of all of it.
      {"acknowledgement of the second window", 0, 17, 5 * kRoundTrip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(40 * 1428 - 100);
      sc.options = {1428, 16};
      sc.lose_if = [&c, lost = false](Endpoint, Endpoint, const Bytes& d) mutable {
        const bool hit = c.block ? IsData(d, c.block) : d.size() == 4 && d[1] == 4 && (d[2] << 8 | d[3]) == 32;
        if (!hit || lost) return false;
        lost = true;
        return true;
      };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_TRUE(StatusTexts(r).empty()) << "no try ran out";
    const auto sends = SendsOf(r, c.again);
    ASSERT_GE(sends.size(), 2u);
    EXPECT_LE(sends[1] - sends[0], c.most);
    EXPECT_LE(r.elapsed, 4 * kRoundTrip + c.most) << "three windows and the repair";
  }
}

// Some receivers answer only one block out of order between blocks in
// order, and put their own time-out off with every datagram (so a
// repeated window does not draw an acknowledgement per block). When the
// acknowledgement of a whole window is lost, and then the one answer to
// its copies too, copies of blocks it holds draw nothing more, however
// long they keep coming. The repair also carries the next block never
// sent: in order for such a receiver, its copy is answered.
TEST(WindowedPhase, AReceiverThatAnswersOneCopyIsNotStalledByLostAnswers) {
  for (const int lost : {1, 2}) {
    SCOPED_TRACE(std::to_string(lost) + " acknowledgements lost in a row");
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(40 * 1428 - 100);
      sc.options = {1428, 16};
      sc.device.one_answer_per_gap = true;
      sc.device.timeout = std::chrono::seconds(5);
      sc.device.retries = 5;
      // The acknowledgement of the second window and those after it.
      sc.lose_if = [lost, count = 0](Endpoint, Endpoint, const Bytes& d) mutable {
        const bool ack = d.size() == 4 && d[1] == 4;
        if (!ack || (count == 0 && (d[2] << 8 | d[3]) != 32) || count >= lost) return false;
        ++count;
        return true;
      };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_TRUE(StatusTexts(r).empty()) << "no try ran out";
    EXPECT_LE(r.elapsed, 4 * kRoundTrip + 20 * lost * kRoundTrip) << "a repair per lost answer";
  }
}

// Windows of 8 blocks of 8192 bytes to a receiver that answers one copy
// at a time, behind a queue that holds 3 datagrams sent at once, 1 % of
// the datagrams lost each way: the rounds shrink to what the queue passes,
// and the repairs' answers are not sent for again, so the image goes at
// least as fast as in lock-step at the same block size, seed by seed.
TEST(WindowedPhase, AShallowQueueAndLossStillBeatLockStep) {
  auto run = [](std::uint64_t seed, std::uint32_t window) {
    return RunSchedule(seed, false, [window](Scenario& sc) {
      sc = CleanScenario(300 * 8192 + 10);
      sc.options = {8192, window};
      sc.faults.drop = 0.01;
      sc.device.one_answer_per_gap = true;
      sc.device.timeout = std::chrono::seconds(5);
      sc.device.retries = 5;
      QueueHolds(sc, 3);
    });
  };
  for (const std::uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    const ScheduleResult windowed = run(seed, 8);
    const ScheduleResult lock_step = run(seed, 0);
    EXPECT_TRUE(windowed.violations.empty()) << Violations(windowed);
    EXPECT_EQ(windowed.outcome, UpgradeOutcome::Upgraded);
    EXPECT_EQ(lock_step.outcome, UpgradeOutcome::Upgraded);
    EXPECT_LE(windowed.elapsed, lock_step.elapsed);
  }
}

// A loss that repeats in every window (a queue on the way that holds 8
// datagrams of a window of 16) is met by smaller rounds: the transfer ends
// without a try running out, and sooner than lock-step's round trip a
// block would take.
TEST(WindowedPhase, RepeatedLossesShrinkTheRounds) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) {
    sc = CleanScenario(200 * 512);
    sc.options = {512, 16};
    QueueHolds(sc, 8);
  });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  EXPECT_TRUE(StatusTexts(r).empty()) << "no try ran out";
  EXPECT_LT(r.elapsed, 200 * kRoundTrip);
}

// The socket buffers hold so many blocks of the asked size: a larger
// window is asked at the size that fits (never below one block), and a
// status text says so before the request goes; one that fits goes as asked.
TEST(WindowedPhase, AWindowLargerThanTheBuffersIsCutAndSaysSo) {
  struct Case {
    int limit;
    const char* asked;
    const char* text;  // "" when nothing is said
  };
  const Case cases[] = {
      {300000, "4", "windowsize 8 cut to 4: the socket buffers hold no more blocks of 65464 bytes (net.core.wmem_max)"},
      {1000, "1", "windowsize 8 cut to 1: the socket buffers hold no more blocks of 65464 bytes (net.core.wmem_max)"},
      {8 * 67516, "8", ""},
      {0, "8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(20 * 65464 + 5);
      sc.options = {65464, 8};
      sc.buffer_limit = c.limit;
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_EQ(WindowSizeAsked(r), c.asked);
    const auto texts = StatusTexts(r);
    if (*c.text) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], c.text);
      ASSERT_FALSE(r.posted.empty());
      EXPECT_EQ(r.posted.front().code, UPG_STATUS_TEXT) << "said before anything else";
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
}

}  // namespace
}  // namespace zelquist::sim
