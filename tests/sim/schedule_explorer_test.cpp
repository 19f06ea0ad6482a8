// SPDX-License-Identifier: MIT
// The engine on the simulated network, in virtual time: seeded schedules
// checked against every invariant, the seeds of faults found, and the
// timing of tries, re-sends, interruptions and stops, none of which waits
// on the wall clock or depends on the machine's load.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "device/reply_packets.h"
#include "engine/retransmit_timer.h"
#include "engine/upgrade_job.h"
#include "tests/sim/schedule.h"
#include "tests/sim/schedule_views.h"

namespace zelquist::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Under AddressSanitizer each schedule costs several times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSeeds = 1000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uint64_t kSeeds = 1000;
#else
constexpr std::uint64_t kSeeds = 3000;
#endif
#else
constexpr std::uint64_t kSeeds = 3000;
#endif

// Seeds from 1 on, each a whole upgrade under faults from none to hostile.
// Replay any failure with: zelquist-explore --replay SEED
// The draws keep a device's late sessions (a request that went again,
// whose session starts after the one the data went to) in about one
// schedule of five.
TEST(ScheduleExplorer, EverySeedKeepsEveryInvariant) {
  std::uint64_t failed = 0, late = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const ScheduleResult r = RunSchedule(seed);
    late += r.late_sessions > 0;
    if (r.violations.empty()) continue;
    ADD_FAILURE() << Violations(r);
    if (++failed == 10) break;  // enough to go on with
  }
  if (failed < 10) {
    EXPECT_GE(late, kSeeds / 10) << "too few schedules with a late session of the device";
  }
  std::printf("%llu schedules, %llu with a late session of the device\n", static_cast<unsigned long long>(kSeeds),
              static_cast<unsigned long long>(late));
}

// A replay is the schedule that failed, datagram for datagram.
TEST(ScheduleExplorer, ReplayRepeatsTheScheduleExactly) {
  for (std::uint64_t seed : {7u, 8u, 170u}) {
    const ScheduleResult first = RunSchedule(seed, true), second = RunSchedule(seed, true);
    EXPECT_GT(first.trace.size(), 5u);
    EXPECT_EQ(first.trace, second.trace) << seed;
  }
}

// A device that never answers: each try ends exactly 5 s after its send,
// the given number of times, with the texts in order; in virtual time.
TEST(VirtualTime, EachTryOfASilentDeviceLastsFiveSeconds) {
  struct Case {
    std::int32_t repeat_times;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {3, {"device not response  retry 1/3", "device not response  retry 2/3", "device not response  retry 3/3"}},
      {1, {"device not response  retry 1/1"}},
      {0, {"device not response  retry 1/0"}},
  };
  for (const Case& c : cases) {
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(700);
      sc.repeat_times = c.repeat_times;
      sc.lose_if = [](Endpoint, Endpoint, const Bytes&) { return true; };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::NoAnswer);
    EXPECT_EQ(StatusTexts(r), c.texts);
    ASSERT_EQ(r.sends.size(), c.texts.size()) << "one request per try";
    for (std::size_t i = 0; i < r.sends.size(); ++i) EXPECT_EQ(r.sends[i].at, seconds(5 * i));
    EXPECT_EQ(r.elapsed, seconds(5 * c.texts.size()));
  }
}

// Karn's rule: the acknowledgement of a block sent twice gives no round
// trip. Block 1's first copy is lost, so its acknowledgement comes 320 ms
// after its first send; taken as a round trip it would stretch the next
// time-out to 960 ms. Without it, block 2's lost copy goes again after the
// backed-off 600 ms.
TEST(VirtualTime, ABlockSentTwiceGivesNoRoundTrip) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) {
    sc = CleanScenario(3 * 512 - 1);
    sc.lose_if = [lost = std::vector<int>{}](Endpoint, Endpoint, const Bytes& d) mutable {
      for (std::uint16_t block : {1, 2})
        if (IsData(d, block) && std::count(lost.begin(), lost.end(), block) == 0) {
          lost.push_back(block);
          return true;
        }
      return false;
    };
  });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  const auto block_1 = SendsOf(r, 1), block_2 = SendsOf(r, 2);
  ASSERT_EQ(block_1.size(), 2u);
  ASSERT_EQ(block_2.size(), 2u);
  EXPECT_EQ(block_1[1] - block_1[0], RetransmitTimer::kInitial);
  EXPECT_EQ(block_2[1] - block_2[0], 2 * RetransmitTimer::kInitial) << "backed off, not learnt from a re-sent block";
}

// 65,536 blocks and more: after 65535 comes block 0, and the device holds
// the image byte for byte.
TEST(VirtualTime, BlockNumbersWrapAfter65535) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) { sc = CleanScenario(65536u * 512 + 100); });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  EXPECT_EQ(SendsOf(r, 0).size(), 1u);
  EXPECT_EQ(SendsOf(r, 1).size(), 2u) << "block 1 and block 65537";
}

// While each block's first copy is lost, the device's address answers for
// it from port 69 and from another port, and another host from the
// transfer port: only the device's transfer port counts, so every block
// goes again and the device holds the image.
TEST(VirtualTime, OnlyTheDevicesTransferPortAnswersForTheData) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) {
    sc = CleanScenario(4 * 512 + 10);
    sc.lose_if = [sent = std::vector<Bytes>{}](Endpoint, Endpoint, const Bytes& d) mutable {
      if (d.size() < 2 || d[1] != 3 || std::count(sent.begin(), sent.end(), d) > 0) return false;
      sent.push_back(d);
      return true;
    };
    sc.on_engine_send = [](SimNetwork& net, const Bytes& d) {
      if (d.size() < 4 || d[1] != 3) return;
      const Bytes ack = device::AckPacket(static_cast<std::uint16_t>(d[2] << 8 | d[3]));
      const Endpoint device_69 = MakeEndpoint(kSimDeviceIp, 69), device_other = MakeEndpoint(kSimDeviceIp, 4242);
      Endpoint stranger = MakeEndpoint("10.0.0.66", 0);
      for (const auto& s : net.engine_sends)
        if (s.bytes.size() >= 2 && s.bytes[1] == 3) stranger.port = s.to.port;  // the transfer port, another host
      for (const Endpoint& from : {device_69, device_other, stranger}) net.Inject(from, net.engine_endpoint(), ack, milliseconds(1));
    };
  });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  for (std::uint16_t block = 1; block <= 5; ++block) EXPECT_EQ(SendsOf(r, block).size(), 2u) << block;
}

// Tries that end look the same with adaptive re-sends on or off: the same
// texts at the same times; on, the block also goes again within its try.
TEST(VirtualTime, TriesThatEndLookTheSameEitherWay) {
  struct Case {
    const char* name;
    bool adaptive;
    bool silent;  // otherwise only block 5's first copy is lost
    std::vector<std::string> texts;
  };
  const std::vector<std::string> two_timeouts = {"device not response  retry 1/2", "device not response  retry 2/2"};
  const Case cases[] = {
      {"silent device, off", false, true, two_timeouts},
      {"silent device, on", true, true, two_timeouts},
      {"block 5 lost once, off", false, false, {"device not response  retry 1/2"}},
      {"block 5 lost once, on", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(10 * 512);
      sc.repeat_times = 2;
      sc.adaptive = c.adaptive;
      sc.lose_if = [silent = c.silent, lost = false](Endpoint, Endpoint, const Bytes& d) mutable {
        if (silent) return d.size() >= 2 && d[1] == 3;
        if (!IsData(d, 5) || lost) return false;
        return lost = true;
      };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(StatusTexts(r), c.texts);
    const auto block = SendsOf(r, c.silent ? 1 : 5);
    ASSERT_GE(block.size(), 2u);
    if (c.silent) {
      EXPECT_EQ(r.outcome, UpgradeOutcome::TransferFailed);
      EXPECT_EQ(r.elapsed - block.front(), seconds(10)) << "two whole tries, on or off";
      if (c.adaptive) {
        EXPECT_GT(block.size(), 2u) << "the block goes again within each try";
      } else {
        EXPECT_EQ(block.size(), 2u) << "one send per try";
      }
    } else {
      EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
      if (c.adaptive) {
        EXPECT_LT(block[1] - block[0], seconds(1)) << "the time-out's re-send";
      } else {
        EXPECT_EQ(block[1] - block[0], seconds(5)) << "the re-send waits for the end of the try";
      }
    }
  }
}

// A device that acknowledges every block 300 ms late, later than the first
// time-out: block 1 goes twice, and once the time-out has learnt the round
// trip from block 2, every block goes once.
TEST(VirtualTime, SlowDeviceCostsOneResendBeforeTheTimeoutAdapts) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) {
    sc = CleanScenario(6 * 512 - 100);
    sc.device.write = milliseconds(300);
  });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  EXPECT_EQ(SendsOf(r, 1).size(), 2u);
  for (std::uint16_t block = 2; block <= 6; ++block) EXPECT_EQ(SendsOf(r, block).size(), 1u) << block;
  EXPECT_TRUE(StatusTexts(r).empty());
}

// A device that pauses now and then past the time-out (a flash erase): the
// first pause costs a re-send or two, which its answer shows were not
// needed (it came sooner after the last re-send than a round trip, or the
// device answered both copies), so the margin learns the pause and the
// next ones send nothing twice. A block lost afterwards still goes again
// within about a round trip and the pause learnt, not at the end of its
// try. 20 ms round trip, time-out about 24 ms before the first pause.
TEST(VirtualTime, APauseLearntFromANeedlessResendSendsNothingTwiceAgain) {
  struct Case {
    const char* name;
    Time pause;
    bool answers_once;  // the device's answer to a block's second copy is lost
  };
  const Case cases[] = {{"answered sooner after the re-send than a round trip", milliseconds(20), true},
                        {"answered twice", milliseconds(150), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(40 * 512);
      sc.device.stalls = {{10, c.pause}, {20, c.pause}, {30, c.pause}};
      sc.lose_if = [&c, lost = false, acks = std::vector<Bytes>{}](Endpoint, Endpoint, const Bytes& d) mutable {
        if (c.answers_once && d.size() >= 2 && d[1] == 4) {
          if (std::count(acks.begin(), acks.end(), d) > 0) return true;
          acks.push_back(d);
        }
        if (!IsData(d, 35) || lost) return false;
        return lost = true;
      };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_TRUE(StatusTexts(r).empty());
    EXPECT_GE(SendsOf(r, 10).size(), 2u) << "the first pause";
    EXPECT_EQ(SendsOf(r, 20).size(), 1u) << "learnt";
    EXPECT_EQ(SendsOf(r, 30).size(), 1u) << "still known ten blocks on";
    const auto lost = SendsOf(r, 35);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_LE(lost[1] - lost[0], milliseconds(20) + 2 * c.pause) << "a real loss still goes again promptly";
  }
}

// A signal during the wait for the request's answer: the wait goes on for
// what is left of its try, and the answer, 400 ms in, is taken.
TEST(VirtualTime, InterruptedWaitGoesOnWaiting) {
  const ScheduleResult r = RunSchedule(1, false, [](Scenario& sc) {
    sc = CleanScenario(700);
    sc.repeat_times = 1;
    sc.device.erase = milliseconds(400);
    sc.interrupts = {milliseconds(100)};
    sc.spurious = {milliseconds(200)};
  });
  EXPECT_TRUE(r.violations.empty()) << Violations(r);
  EXPECT_EQ(r.interruptions, 1) << "the signal came during the wait";
  EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
  EXPECT_TRUE(StatusTexts(r).empty());
}

// A stop while the device is silent ends the wait at once and sends
// nothing more, in either phase.
TEST(VirtualTime, AStopEndsTheWaitAtOnce) {
  for (const bool in_data_phase : {false, true}) {
    SCOPED_TRACE(in_data_phase ? "data phase" : "request phase");
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(5000);
      sc.cancel_at = milliseconds(2000);
      sc.lose_if = [=](Endpoint, Endpoint, const Bytes& d) { return d.size() >= 2 && d[1] == (in_data_phase ? 3 : 2); };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Cancelled);
    EXPECT_EQ(r.elapsed, milliseconds(2000));
    ASSERT_FALSE(StatusTexts(r).empty());
    EXPECT_EQ(StatusTexts(r).back(), "Upgrade cancelled");
  }
}

bool IsRequest(const Bytes& d) { return d.size() >= 2 && d[0] == 0 && d[1] == 2; }

std::vector<SimNetwork::EngineSend> SendsWhere(const ScheduleResult& r, bool (*which)(const Bytes&)) {
  std::vector<SimNetwork::EngineSend> out;
  for (const auto& s : r.sends)
    if (which(s.bytes)) out.push_back(s);
  return out;
}

// A device slow to answer the first request (its session held up past a
// try, or its answer lost and never sent again) gets the request again and
// opens a second session, which empties the stored image when its turn
// comes. Whatever the engine reports must hold once that session has run:
// success only when the device still stores the image.
TEST(LateSessions, TheDeviceStoresTheImageOnceEverySessionHasRun) {
  struct Case {
    const char* name;
    Time hold;
    bool session_per_request;
    bool lose_first_answer;
    Time timeout;          // the device's wait for data before it gives up
    std::size_t late;      // sessions started after the one the data went to
  };
  const Case cases[] = {
      {"held up 6 s, a session per request", seconds(6), true, false, seconds(3), 1},
      {"held up 6 s, one session per client", seconds(6), false, false, seconds(3), 0},
      {"answer lost, the first session gives up at 8 s", milliseconds(0), true, true, seconds(8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(3 * 512 + 7);
      sc.device.hold = c.hold;
      sc.device.session_per_request = c.session_per_request;
      sc.device.timeout = c.timeout;
      sc.lose_first_answer = c.lose_first_answer;
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    EXPECT_EQ(SendsWhere(r, IsRequest).size(), 2u) << "the request went again at 5 s";
    EXPECT_EQ(r.late_sessions, c.late);
  }
}

// What the request asks for and how the device answers: agreed (the data
// in the agreed blocks), ignored (512-byte lock-step), refused (the plain
// request at once), or agreed to more than asked (the engine refuses the
// answer with ERROR 8, and the device never gets data).
TEST(Options, EachAnswerOfTheDeviceKeepsEveryInvariant) {
  struct Case {
    const char* name;
    OptionAnswer answer;
    std::size_t requests;
    std::size_t first_data_length;  // 0: no data
  };
  const Case cases[] = {
      {"agreed", OptionAnswer::Agree, 1, 4 + 1024},
      {"ignored", OptionAnswer::Ignore, 1, 4 + 512},
      {"refused", OptionAnswer::Refuse, 2, 4 + 512},
      {"agreed to more than asked", OptionAnswer::Greedy, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(5 * 1024 + 300);
      sc.options = {1024, 4};
      sc.device.options = c.answer;
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    const auto requests = SendsWhere(r, IsRequest);
    ASSERT_EQ(requests.size(), c.requests);
    if (c.answer == OptionAnswer::Refuse) {
      EXPECT_LT(requests[1].bytes.size(), requests[0].bytes.size()) << "asked again without the options";
      EXPECT_LT(requests[1].at, requests[0].at + seconds(1)) << "at once, not after a try";
    }
    const auto data = SendsWhere(r, [](const Bytes& d) { return d.size() >= 4 && d[1] == 3; });
    if (c.first_data_length == 0) {
      EXPECT_TRUE(data.empty());
      EXPECT_NE(r.outcome, UpgradeOutcome::Upgraded);
      const auto refusals = SendsWhere(r, [](const Bytes& d) { return d.size() >= 4 && d[1] == 5 && d[3] == 8; });
      EXPECT_EQ(refusals.size(), c.requests) << "each answer refused";
    } else {
      ASSERT_FALSE(data.empty());
      EXPECT_EQ(data.front().bytes.size(), c.first_data_length);
      EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    }
  }
}

// Windows as RFC 7440 receivers take them: a block lost inside a window
// makes the device acknowledge the last block in order, and the engine
// goes on from the one after it; an image that fills whole blocks ends
// with an empty one, in a last window shorter than the others.
TEST(Windows, TheDeviceGetsEveryBlockInOrder) {
  struct Case {
    const char* name;
    std::size_t image_size;
    std::uint16_t lost_once;        // 0: none
    std::vector<std::uint16_t> twice;  // blocks sent twice
    std::size_t last_length;        // of the last DATA packet
  };
  const Case cases[] = {
      {"block 2 lost", 10 * 1024 + 100, 2, {2, 3, 4}, 4 + 100},
      {"whole blocks, a short last window", 6 * 1024, 0, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduleResult r = RunSchedule(1, false, [&](Scenario& sc) {
      sc = CleanScenario(c.image_size);
      sc.options = {1024, 4};
      sc.lose_if = [block = c.lost_once, lost = false](Endpoint, Endpoint, const Bytes& d) mutable {
        if (lost || block == 0 || !IsData(d, block)) return false;
        return lost = true;
      };
    });
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
    EXPECT_EQ(r.outcome, UpgradeOutcome::Upgraded);
    for (std::uint16_t block = 1; block <= c.image_size / 1024 + 1; ++block) {
      const bool twice = std::count(c.twice.begin(), c.twice.end(), block) > 0;
      EXPECT_EQ(SendsOf(r, block).size(), twice ? 2u : 1u) << block;
    }
    ASSERT_FALSE(r.sends.empty());
    EXPECT_EQ(r.sends.back().bytes.size(), c.last_length);
  }
}

}  // namespace
}  // namespace zelquist::sim
