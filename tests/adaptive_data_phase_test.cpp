// SPDX-License-Identifier: MIT
// The adaptive data phase: a block whose acknowledgement is late by the
// retransmission time-out goes again within its try; what the user and the
// device see of a try that ends stays as it was.
#include <algorithm>
#include <atomic>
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

// A device that acknowledges every block, but for the first copy of
// `block`, lost on the way.
FakeDevice::Script LosesTheFirstCopyOf(std::uint16_t block) {
  return [block, lost = false](const FakeDevice::Received& p, int index) mutable {
    if (BlockNumberOf(p.bytes) == block && !lost) {
      lost = true;
      return Replies{};
    }
    return AckEverything(p, index);
  };
}

// The blocks in the order they first came, each once.
std::vector<std::uint16_t> InOrder(const std::vector<FakeDevice::Received>& packets) {
  std::vector<std::uint16_t> blocks;
  for (const auto& p : packets)
    if (blocks.empty() || blocks.back() != BlockNumberOf(p.bytes)) blocks.push_back(BlockNumberOf(p.bytes));
  return blocks;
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
  FakeDevice device(LosesTheFirstCopyOf(20));
  const std::string image = RandomBytes(30 * 512 - 10, 7);
  ASSERT_EQ(Send(device, image), 1);
  // An acknowledgement a busy host delays past the time-out costs one more
  // copy of its block: the order holds, not the count.
  EXPECT_EQ(InOrder(device.Packets()), OneEach(30));
  const auto gaps = ResendGaps(20);
  ASSERT_FALSE(gaps.empty()) << "block 20 went again";
  EXPECT_GE(gaps.front(), RetransmitTimer::kLeast) << "never before the time-out";
  EXPECT_LT(gaps.front(), AckTimeout()) << "not at the end of the try";
  EXPECT_TRUE(recorder_.Texts().empty()) << "no try ended";
}

// The timing of tries that end, on and off, and how a slow device's
// round trip is learnt, are tested in virtual time (schedule_explorer_test).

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
    WatchSends();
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
    // A busy host may delay an acknowledgement past the time-out, and the
    // block goes again: that copy too is the time-out's, never an answer's.
    EXPECT_EQ(InOrder(device.Packets()), OneEach(8));
    const std::vector<std::uint16_t> blocks = Blocks(device.Packets());
    EXPECT_GE(std::count(blocks.begin(), blocks.end(), 3), std::count(c.blocks.begin(), c.blocks.end(), 3));
    for (std::uint16_t block = 1; block <= 8; ++block)
      for (const auto gap : ResendGaps(block)) EXPECT_GE(gap, RetransmitTimer::kLeast) << "only the time-out re-sends";
    EXPECT_TRUE(recorder_.Texts().empty());
  }
}

// A re-send the network refuses is a copy lost on the way, not the end of
// the transfer: the try goes on to its deadline, and the next try's send,
// which goes through, carries the transfer on.
TEST_F(AdaptiveDataPhaseTest, RefusedResendLeavesTheTryToItsDeadline) {
  static std::atomic<int> sends_of_block_1, refused;
  static std::atomic<bool> try_ended;
  sends_of_block_1 = 0;
  refused = 0;
  try_ended = false;
  // Block 1's first try waits past its first re-send (the initial time-out)
  // and ends at its deadline; every other try has the full wait, so no
  // answer a busy host delays ends one. Every copy of block 1 after the
  // first is refused until that try has ended.
  net::SetSendFaultHook([](const std::uint8_t* p, int len) {
    const bool block_1 = len >= 4 && p[1] == 3 && p[2] == 0 && p[3] == 1;
    const int copy = block_1 ? sends_of_block_1++ : -1;
    if (copy == 0) SetAckTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(RetransmitTimer::kInitial) + 200ms);
    if (copy == 1) SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
    if (copy < 1 || try_ended) return false;
    ++refused;
    return true;
  });
  recorder_.OnPost([](std::uint32_t code) { try_ended = try_ended || code == UPG_STATUS_TEXT; });
  FakeDevice device(LosesTheFirstCopyOf(1));
  const std::string image = RandomBytes(3 * 512 - 10, 12);
  EXPECT_EQ(Send(device, image), 1);
  recorder_.OnPost(nullptr);
  EXPECT_GE(refused, 1) << "a re-send was refused";
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"device not response  retry 1/3"});
  const std::vector<std::uint16_t> blocks = Blocks(device.Packets());
  EXPECT_GE(std::count(blocks.begin(), blocks.end(), 1), 2) << "the next try sent block 1 again";
  EXPECT_EQ(InOrder(device.Packets()), OneEach(3));
}

// The time-out follows the link: a steady round trip plus the least
// margin, never below the shortest time-out; a jittery round trip plus
// four times its variation; up again after a late block, doubled by each
// re-send up to the try's length, and back when new blocks are taken.
TEST(RetransmitTimerTest, FollowsTheRoundTripWithinItsBounds) {
  RetransmitTimer timer;
  EXPECT_EQ(timer.Timeout(), RetransmitTimer::kInitial);
  for (int i = 0; i < 50; ++i) timer.Sample(20us);
  EXPECT_EQ(timer.Timeout(), RetransmitTimer::kLeast) << "loopback: the shortest time-out";
  for (int i = 0; i < 100; ++i) timer.Sample(2ms);
  EXPECT_GT(timer.Timeout(), 2ms - 1us + RetransmitTimer::kFloor);
  EXPECT_LE(timer.Timeout(), 2ms + RetransmitTimer::kFloor) << "a steady LAN: its round trip plus the floor";
  for (int i = 0; i < 100; ++i) timer.Sample(40ms);
  EXPECT_GT(timer.Timeout(), 39ms + RetransmitTimer::kFloor);
  EXPECT_LT(timer.Timeout(), 41ms + RetransmitTimer::kFloor) << "a slow, steady link: its round trip plus the floor";
  for (int i = 0; i < 100; ++i) timer.Sample(i % 2 ? 1ms : 3ms);
  EXPECT_GT(timer.Timeout(), 5ms) << "a jittery link: above its longest round trip";
  EXPECT_LT(timer.Timeout(), 7ms) << "by about twice the variation";
  timer.Sample(2ms);
  const auto steady = timer.Timeout();
  timer.Sample(200ms);
  EXPECT_GT(timer.Timeout(), 200ms) << "one late block widens the margin at once";
  timer.Sample(2ms);
  EXPECT_GT(timer.Timeout(), steady);
  const auto before_back_off = timer.Timeout();
  for (int i = 0; i < 20; ++i) timer.BackOff();
  EXPECT_EQ(timer.Timeout(), RetransmitTimer::kCeiling);
  timer.Progressed();
  EXPECT_EQ(timer.Timeout(), before_back_off) << "new blocks taken end the back-off";
  RetransmitTimer fresh;
  fresh.BackOff();
  fresh.Progressed();
  EXPECT_EQ(fresh.Timeout(), RetransmitTimer::kInitial) << "before any round trip: the first guess";
}

// An answer that can only be the first copy's (sooner after the re-send
// than any round trip, or followed by the device's answer to the second
// copy) shows a stall: the margin learns it at once and forgets it only
// over hundreds of round trips. An answer that may be the re-sent copy's
// (its first copy lost) shows only how long it came after the re-send: a
// round trip (or a hair less) teaches nothing, a longer wait as much as it
// shows. A second answer to a block sent once teaches nothing.
TEST(RetransmitTimerTest, LearnsOnlyTheStallsOfNeedlessResends) {
  enum class Learns { Nothing, TheWait, TheStall };
  struct Case {
    const char* name;
    bool resent;
    std::chrono::nanoseconds since_resend;
    bool answered_twice;
    Learns learns;
  };
  const Case cases[] = {
      {"sooner after the re-send than a round trip", true, 4ms, false, Learns::TheStall},
      {"a round trip after the re-send, answered twice", true, 10ms, true, Learns::TheStall},
      {"a round trip after the re-send, answered once", true, 10ms, false, Learns::Nothing},
      // A constant-delay link's round trips differ by the scheduler's
      // wake-up: one a hair below the least seen is still a round trip.
      {"a hair sooner than a round trip after the re-send", true, 10ms - 300us, false, Learns::Nothing},
      {"30 ms after the re-send, answered once", true, 30ms, false, Learns::TheWait},
      {"sent once, answered twice", false, 0ms, true, Learns::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetransmitTimer timer;
    for (int i = 0; i < 50; ++i) timer.Sample(10ms);
    const auto steady = timer.Timeout();
    if (c.resent) {
      timer.BackOff();
      timer.ResentAnswered(150ms, c.since_resend);
    } else {
      timer.Sample(10ms);
    }
    if (c.answered_twice) timer.AnsweredTwice();
    timer.Sample(10ms);
    switch (c.learns) {
      case Learns::Nothing:
        EXPECT_EQ(timer.Timeout(), steady);
        continue;
      case Learns::TheWait:
        EXPECT_GT(timer.Timeout(), 30ms) << "a wait as long goes once";
        EXPECT_LT(timer.Timeout(), 150ms) << "the first copy's may have been lost";
        break;
      case Learns::TheStall:
        EXPECT_GT(timer.Timeout(), 150ms) << "an answer as late goes once";
        for (int i = 0; i < 100; ++i) timer.Sample(10ms);
        EXPECT_GT(timer.Timeout(), 100ms) << "most of it a hundred round trips on";
        break;
    }
    for (int i = 0; i < 5000; ++i) timer.Sample(10ms);
    EXPECT_EQ(timer.Timeout(), steady) << "forgotten in the end";
  }
}

}  // namespace
}  // namespace zelquist::testing
