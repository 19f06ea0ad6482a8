// SPDX-License-Identifier: MIT
// The adaptive data phase: a block whose acknowledgement is late by the
// retransmission time-out goes again within its try; what the user and the
// device see of a try that ends stays as it was.
#include <chrono>
#include <string>
#include <vector>

#include "engine/retransmit_policy.h"
#include "engine/retransmit_timer.h"
#include "engine/tftp_packet.h"
#include "tests/scratch_files.h"
#include "tests/send_image_fixture.h"

namespace zelquist::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AdaptiveDataPhaseTest : public SendImageFixture {
 protected:
  void SetUp() override {
    SendImageFixture::SetUp();
    SetAdaptiveRetransmit(true);
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  }
};

// How long after the first copy of `block` its second copy arrived.
Clock::duration ResendGap(const std::vector<FakeDevice::Received>& packets, std::uint16_t block) {
  std::vector<Clock::time_point> copies;
  for (const auto& p : packets)
    if (BlockNumberOf(p.bytes) == block) copies.push_back(p.when);
  return copies.size() < 2 ? Clock::duration::max() : copies[1] - copies[0];
}

std::vector<std::uint16_t> OneEach(std::uint16_t last) {
  std::vector<std::uint16_t> blocks;
  for (std::uint16_t b = 1; b <= last; ++b) blocks.push_back(b);
  return blocks;
}

// A block lost on the way, or whose acknowledgement is lost, is sent again
// once the time-out learnt from the blocks before it has passed: within
// milliseconds, not at the end of the 5-second try, and with no retry text.
TEST_F(AdaptiveDataPhaseTest, LostBlockIsSentAgainAfterTheTimeoutNotAtTheEndOfTheTry) {
  bool lost = false;
  FakeDevice device([&](const FakeDevice::Received& p, int index) {
    if (BlockNumberOf(p.bytes) == 20 && !lost) {
      lost = true;
      return Replies{};
    }
    return AckEverything(p, index);
  });
  const std::string image = RandomBytes(30 * 512 - 10, 7);
  const auto start = Clock::now();
  ASSERT_EQ(Send(device, image), 1);
  EXPECT_LT(Clock::now() - start, 2s);
  std::vector<std::uint16_t> expected = OneEach(30);
  expected.insert(expected.begin() + 20, 20);
  EXPECT_EQ(Blocks(device.Packets()), expected);
  const auto gap = ResendGap(device.Packets(), 20);
  EXPECT_GE(gap, RetransmitTimer::kFloor - 1ms) << "never before the time-out";
  EXPECT_LT(gap, 1s);
  EXPECT_TRUE(recorder_.Texts().empty());
}

// Off, each try has one send and lasts the whole wait, exactly as before;
// on, the texts, counts and timing of tries that end are the same.
TEST_F(AdaptiveDataPhaseTest, TriesThatEndLookTheSameEitherWay) {
  SetAckTimeout(700ms);
  UpgradeJob.nRepeatTimes = 2;
  struct Case {
    const char* name;
    bool adaptive;
    std::uint16_t lost_block;   // its first copy gets no answer; 0: silent device
    std::vector<std::string> texts;
    bool result;
  };
  const std::vector<std::string> two_timeouts = {"device not response  retry 1/2", "device not response  retry 2/2"};
  const Case cases[] = {
      {"silent device, off", false, 0, two_timeouts, false},
      {"silent device, on", true, 0, two_timeouts, false},
      {"block 5 lost once, off", false, 5, {"device not response  retry 1/2"}, true},
      {"block 5 lost once, on", true, 5, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAdaptiveRetransmit(c.adaptive);
    recorder_.Clear();
    bool lost = false;
    FakeDevice device([&](const FakeDevice::Received& p, int index) {
      if (c.lost_block == 0) return Replies{};
      if (BlockNumberOf(p.bytes) == c.lost_block && !lost) {
        lost = true;
        return Replies{};
      }
      return AckEverything(p, index);
    });
    const auto start = Clock::now();
    EXPECT_EQ(Send(device, RandomBytes(10 * 512, 8)), c.result ? 1 : 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(recorder_.Texts(), c.texts);
    const auto packets = device.Packets();
    if (c.lost_block == 0) {
      // Both tries run their whole 700 ms, on or off.
      EXPECT_GE(elapsed, 1400ms);
      EXPECT_LT(elapsed, 1700ms);
      for (const auto& p : packets) EXPECT_EQ(BlockNumberOf(p.bytes), 1);
      if (c.adaptive) {
        EXPECT_GT(packets.size(), 2u) << "the block goes again within each try";
      } else {
        EXPECT_EQ(packets.size(), 2u) << "one send per try";
      }
      continue;
    }
    const auto gap = ResendGap(packets, c.lost_block);
    if (c.adaptive) {
      EXPECT_LT(gap, 700ms);
    } else {
      EXPECT_GE(gap, 700ms) << "the re-send waits for the end of the try";
    }
  }
}

// A device that acknowledges every block 300 ms late, later than the first
// time-out: a re-send or two while the time-out learns it, then none.
TEST_F(AdaptiveDataPhaseTest, SlowDeviceCostsAFewResendsBeforeTheTimeoutAdapts) {
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    Replies replies = AckEverything(p, index);
    replies.front().after = 300ms;
    return replies;
  });
  ASSERT_EQ(Send(device, RandomBytes(6 * 512 - 100, 9)), 1);
  const std::vector<std::uint16_t> blocks = Blocks(device.Packets());
  EXPECT_LE(blocks.size(), 6u + 2u) << "a handful of re-sends at most";
  // From the third block on, each block goes once.
  const auto third = std::find(blocks.begin(), blocks.end(), 3);
  EXPECT_EQ(std::vector<std::uint16_t>(third, blocks.end()), (std::vector<std::uint16_t>{3, 4, 5, 6}));
  EXPECT_TRUE(recorder_.Texts().empty());
}

// An acknowledgement that is not the one of the block just sent never sends
// anything: only the time-out re-sends (RFC 1123 4.2.3.1).
TEST_F(AdaptiveDataPhaseTest, UnexpectedAcknowledgementsNeverTriggerASend) {
  struct Case {
    const char* name;
    Replies to_block_3;  // the answer to block 3's first copy; its re-send is acknowledged
    std::vector<std::uint16_t> blocks;
  };
  std::vector<std::uint16_t> block_3_twice = OneEach(8);
  block_3_twice.insert(block_3_twice.begin() + 3, 3);
  const Case cases[] = {
      {"its own, twice", {{Via::Transfer, Ack(3)}, {Via::Transfer, Ack(3)}}, OneEach(8)},
      {"stale ones",
       {{Via::Transfer, Ack(2)}, {Via::Transfer, Ack(2)}, {Via::Transfer, Ack(1)}, {Via::Transfer, Ack(2)}},
       block_3_twice},
      {"one for a block not yet sent", {{Via::Transfer, Ack(4)}}, block_3_twice},
      {"a stranger's", {{Via::Stranger, Ack(3)}}, block_3_twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    bool answered = false;
    FakeDevice device([&](const FakeDevice::Received& p, int index) {
      if (BlockNumberOf(p.bytes) == 3 && !answered) {
        answered = true;
        return c.to_block_3;
      }
      // Every other block is acknowledged twice: the second never counts.
      Replies replies = AckEverything(p, index);
      replies.push_back(replies.front());
      return replies;
    });
    ASSERT_EQ(Send(device, RandomBytes(8 * 512 - 1, 10)), 1);
    EXPECT_EQ(Blocks(device.Packets()), c.blocks);
    if (c.blocks.size() > 8) {
      EXPECT_GE(ResendGap(device.Packets(), 3), RetransmitTimer::kFloor - 1ms) << "only the time-out re-sends";
    }
    EXPECT_TRUE(recorder_.Texts().empty());
  }
}

// The time-out follows the link: a steady round trip plus the floor, up
// again after a late block, doubled by each re-send up to the try's length.
TEST(RetransmitTimerTest, FollowsTheRoundTripWithinItsBounds) {
  RetransmitTimer timer;
  EXPECT_EQ(timer.Timeout(), RetransmitTimer::kInitial);
  for (int i = 0; i < 50; ++i) timer.Sample(20us);
  EXPECT_EQ(timer.Timeout(), 20us + RetransmitTimer::kFloor) << "loopback: the floor";
  for (int i = 0; i < 100; ++i) timer.Sample(40ms);
  EXPECT_GT(timer.Timeout(), 44ms);
  EXPECT_LT(timer.Timeout(), 46ms) << "a slow, steady link: its round trip plus the floor";
  const auto steady = timer.Timeout();
  timer.Sample(200ms);
  EXPECT_GT(timer.Timeout(), 200ms) << "one late block widens the margin at once";
  timer.Sample(40ms);
  EXPECT_GT(timer.Timeout(), steady);
  for (int i = 0; i < 10; ++i) timer.BackOff();
  EXPECT_EQ(timer.Timeout(), RetransmitTimer::kCeiling);
}

}  // namespace
}  // namespace zelquist::testing
