// SPDX-License-Identifier: MIT
#include <string>
#include <vector>

#include "engine/tftp_packet.h"
#include "engine/transfer_stats.h"
#include "tests/scratch_files.h"
#include "tests/send_image_fixture.h"

namespace zelquist::testing {
namespace {

using namespace std::string_literals;

std::vector<Posted> Progress(std::initializer_list<int> values) {
  std::vector<Posted> posts;
  for (int v : values) posts.push_back(CodePost(static_cast<std::uint32_t>(v)));
  return posts;
}

std::vector<Posted> ProgressRun(int first, int last) {
  std::vector<Posted> posts;
  for (int v = first; v <= last; ++v) posts.push_back(CodePost(static_cast<std::uint32_t>(v)));
  return posts;
}

// The plain data phase: one send per try, the try's wait its only time-out.
// The adaptive one has tests of its own. A try the device answers has the
// full wait: only the tries a test picks end at their deadline.
class SendImageTest : public SendImageFixture {
 protected:
  void SetUp() override {
    SendImageFixture::SetUp();
    SetAdaptiveRetransmit(false);
    PinWaits(nullptr);
  }

  // The image as the device received it, block by block in arrival order.
  static std::string Reassembled(const std::vector<FakeDevice::Received>& packets) {
    std::string image;
    for (const auto& p : packets) image.append(p.bytes.begin() + 4, p.bytes.end());
    return image;
  }
};

TEST_F(SendImageTest, PacketsBlocksAndProgressBySize) {
  struct Case {
    int size;
    std::vector<std::size_t> lengths;  // the first and the last packets' lengths
    std::size_t packets;
    std::vector<Posted> posted;
  };
  std::vector<Posted> to_99_then_100_twice = ProgressRun(1, 99);
  to_99_then_100_twice.push_back(CodePost(100));
  to_99_then_100_twice.push_back(CodePost(100));
  const Case cases[] = {
      {0, {4}, 1, Progress({100})},
      {1, {5}, 1, Progress({100})},
      {511, {515}, 1, Progress({100})},
      {512, {516, 4}, 2, Progress({100})},
      {700, {516, 192}, 2, Progress({100})},
      {1024, {516, 4}, 3, Progress({100})},
      {30000, {516, 308}, 59, Progress({1, 100})},
      {51200, {516, 4}, 101, to_99_then_100_twice},
      {51300, {516, 104}, 101, ProgressRun(1, 100)},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    const std::string image = RandomBytes(static_cast<std::size_t>(c.size), static_cast<unsigned>(c.size));
    FakeDevice device(AckEverything);
    EXPECT_EQ(Send(device, image), 1) << c.size;
    auto packets = device.Packets();
    ASSERT_EQ(packets.size(), c.packets) << c.size;
    EXPECT_EQ(packets.front().bytes.size(), c.lengths.front()) << c.size;
    EXPECT_EQ(packets.back().bytes.size(), c.lengths.back()) << c.size;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].bytes[1], 3) << c.size;
      EXPECT_EQ(BlockNumberOf(packets[i].bytes), i + 1) << c.size;
      EXPECT_EQ(packets[i].at, Via::Transfer);
    }
    EXPECT_EQ(Reassembled(packets), image) << c.size;
    EXPECT_EQ(recorder_.Codes(), c.posted) << c.size;
  }
}

// An image still being read: a block goes only once its bytes are in, the
// last only once the whole image is; a read that fails part-way ends the
// transfer short, the device told with an ERROR, whatever the block size.
TEST_F(SendImageTest, ImageStillLoadingSendsOnlyWhatArrived) {
  const std::string image = RandomBytes(5000, 9);  // 10 blocks of 512, the last of 392
  struct Case {
    const char* what;
    AgreedOptions agreed;
    std::int32_t arrived;
    bool whole;  // otherwise the read failed
    std::size_t data_packets;
  } const cases[] = {
      {"half read, then failed", {}, 2048, false, 4},
      {"all bytes read, never whole", {}, 5000, false, 9},
      {"nothing read yet, then whole", {}, 0, true, 10},
      {"windows of 4 x 1024, failed inside the second", {1024, 4}, 4500, false, 4},
      {"windows of 4 x 1024, whole", {1024, 4}, 0, true, 5},
  };
  for (const Case& c : cases) {
    boxes_.clear();
    ThreadTransferStats() = {};
    ImageArrival arrival(static_cast<std::int32_t>(image.size()));
    arrival.MarkArrived(c.arrived);
    if (c.whole)
      arrival.MarkWhole();
    else
      arrival.MarkFailed();
    // The device acknowledges the last block of each window (every block
    // in lock-step) and the short block that ends the image.
    const AgreedOptions agreed = c.agreed;
    FakeDevice device([agreed](const FakeDevice::Received& p, int index) {
      const bool window_end = BlockNumberOf(p.bytes) % agreed.window_size == 0 ||
                              p.bytes.size() < TFTP_HEADER_SIZE + agreed.block_size;
      return window_end ? AckEverything(p, index) : Replies{};
    });
    EXPECT_EQ(SendArriving(device, image, c.agreed, arrival), c.whole ? 1 : 0) << c.what;
    const auto packets = PacketsOnceThere(device, c.data_packets + (c.whole ? 0 : 1));
    ASSERT_EQ(packets.size(), c.data_packets + (c.whole ? 0 : 1)) << c.what;
    for (std::size_t i = 0; i < c.data_packets; ++i) EXPECT_EQ(packets[i].bytes[1], 3) << c.what;
    if (c.whole) {
      EXPECT_TRUE(boxes_.empty()) << c.what;
      continue;
    }
    const Bytes& error = packets.back().bytes;
    EXPECT_EQ(std::string(error.begin(), error.end()), "\0\5\0\0image could not be read"s + '\0') << c.what;
    EXPECT_EQ(boxes_, std::vector<std::string>{"File read error"}) << c.what;
    EXPECT_TRUE(ThreadTransferStats().image_unreadable) << c.what;
  }
}

TEST_F(SendImageTest, PercentagesStayExactBeyond32BitProducts) {
  // 21,475,328 bytes and more overflow a 32-bit (bytes sent x 100).
  constexpr std::int32_t size = 22 * 1024 * 1024 + 100;
  const std::string image(size, 'z');
  FakeDevice device(AckEverything);
  ASSERT_EQ(Send(device, image), 1);
  EXPECT_EQ(recorder_.Codes(), ProgressRun(1, 100));
}

TEST_F(SendImageTest, EachPacketGetsItsOwnTries) {
  // Block 1 and block 2 each lose their first two tries.
  PinWaits([](const SentPacket& p) { return p.copy < 2; });
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    if (index % 3 != 2 && index < 6) return Replies{};
    return AckEverything(p, index);
  });
  EXPECT_EQ(Send(device, RandomBytes(600, 1)), 1);
  std::vector<std::uint16_t> blocks;
  for (const auto& p : device.Packets()) blocks.push_back(BlockNumberOf(p.bytes));
  EXPECT_EQ(blocks, (std::vector<std::uint16_t>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(recorder_.Texts(), (std::vector<std::string>{"device not response  retry 1/3", "device not response  retry 2/3",
                                                         "device not response  retry 1/3", "device not response  retry 2/3"}));
}

TEST_F(SendImageTest, TriesRunOut) {
  struct Case {
    std::int32_t repeat_times;
    Bytes reply;  // empty: silence
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {3, {}, {"device not response  retry 1/3", "device not response  retry 2/3", "device not response  retry 3/3"}},
      {3, Error(3, "Disk full"), {"Disk full  retry 1/3", "Disk full  retry 2/3", "Disk full  retry 3/3"}},
      {0, {}, {"device not response  retry 1/0"}},
      {-1, {}, {"device not response  retry 1/-1"}},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    UpgradeJob.nRepeatTimes = c.repeat_times;
    PinWaits(c.reply.empty() ? EverySend : nullptr);
    FakeDevice device([&](auto&, int) {
      return c.reply.empty() ? Replies{} : Replies{{Via::Transfer, c.reply}};
    });
    EXPECT_EQ(Send(device, RandomBytes(1000, 2)), 0);
    EXPECT_EQ(device.Packets().size(), c.texts.size()) << "one send per try";
    for (const auto& p : device.Packets()) EXPECT_EQ(BlockNumberOf(p.bytes), 1);
    EXPECT_EQ(recorder_.Texts(), c.texts);
    for (const auto& posted : recorder_.Codes()) EXPECT_EQ(posted.code, UPG_STATUS_TEXT);
  }
}

TEST_F(SendImageTest, FailedSendOfTheEmptyLastPacketShowsABoxAndPostsNo100) {
  net::SetSendFaultHook([](const std::uint8_t*, int len) { return len == 4; });
  FakeDevice device(AckEverything);
  EXPECT_EQ(Send(device, RandomBytes(512, 3)), 0);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Sendto error!!"});
  EXPECT_TRUE(recorder_.Codes().empty());
  EXPECT_EQ(device.Packets().size(), 1u);
}

TEST_F(SendImageTest, NegativeSizeSendsNothing) {
  FakeDevice device(AckEverything);
  sockaddr_in peer = device.TransferAddress();
  EXPECT_EQ(SendImage(socket_, peer, -1, nullptr), 1);
  EXPECT_TRUE(device.Packets().empty());
  EXPECT_TRUE(recorder_.Codes().empty());
}

// A device that loses a DATA packet and re-sends its last ACK, as RFC 1350
// servers do: that stale ACK must not move the transfer on, or a block would
// be missing from an image reported as written.
TEST_F(SendImageTest, StaleAcknowledgementNeverSkipsABlock) {
  PinWaits([](const SentPacket& p) { return p.block == 2 && p.copy == 0; });
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    if (index == 1) return Replies{{Via::Transfer, Ack(1)}};  // block 2 lost
    return AckEverything(p, index);
  });
  const std::string image = RandomBytes(1500, 4);
  EXPECT_EQ(Send(device, image), 1);
  std::vector<std::uint16_t> blocks;
  for (const auto& p : device.Packets()) blocks.push_back(BlockNumberOf(p.bytes));
  EXPECT_EQ(blocks, (std::vector<std::uint16_t>{1, 2, 2, 3}));
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"device not response  retry 1/3"});
}

// Only the acknowledgement of the block just sent moves the transfer on;
// any other is ignored within the same wait, and the block is sent again
// when the wait ends.
TEST_F(SendImageTest, OnlyTheAcknowledgementOfTheBlockJustSentCounts) {
  struct Case {
    const char* name;
    Bytes first_reply_to_block_3;
    std::vector<std::uint16_t> blocks;  // as the device receives them
    std::size_t retries;
  };
  const Case cases[] = {
      {"its own", Ack(3), {1, 2, 3, 4}, 0},
      {"two bytes: no block number", {0, 4}, {1, 2, 3, 3, 4}, 1},
      {"three bytes: half a block number", {0, 4, 0}, {1, 2, 3, 3, 4}, 1},
      {"opcode FF 04", {0xFF, 4, 0, 3}, {1, 2, 3, 3, 4}, 1},
      {"opcode 01 04", {1, 4, 0, 3}, {1, 2, 3, 3, 4}, 1},
      {"the previous block's", Ack(2), {1, 2, 3, 3, 4}, 1},
      {"an older block's", Ack(1), {1, 2, 3, 3, 4}, 1},
      {"a block not yet sent", Ack(4), {1, 2, 3, 3, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    PinWaits(c.retries ? [](const SentPacket& p) { return p.block == 3 && p.copy == 0; } : Unanswered{});
    bool answered = false;
    FakeDevice device([&](const FakeDevice::Received& p, int index) {
      if (BlockNumberOf(p.bytes) == 3 && !answered) {
        answered = true;
        return Replies{{Via::Transfer, c.first_reply_to_block_3}};
      }
      return AckEverything(p, index);
    });
    const std::string image = RandomBytes(1600, 6);
    EXPECT_EQ(Send(device, image), 1);
    std::vector<std::uint16_t> blocks;
    for (const auto& p : device.Packets()) blocks.push_back(BlockNumberOf(p.bytes));
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(recorder_.Texts().size(), c.retries);
  }
}

TEST_F(SendImageTest, StrangerCannotAnswerForTheDevice) {
  // Someone else acknowledges block 1, then sends an error; the device
  // itself answers only the repeat.
  PinWaits([](const SentPacket& p) { return p.block == 1 && p.copy == 0; });
  FakeDevice device([](const FakeDevice::Received& p, int index) {
    if (index == 0) return Replies{{Via::Stranger, Ack(1)}, {Via::Stranger, Error(0, "hijack")}, {Via::Listen, Ack(1)}};
    return AckEverything(p, index);
  });
  EXPECT_EQ(Send(device, RandomBytes(100, 5)), 1);
  auto packets = device.Packets();
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& p : packets) EXPECT_EQ(p.at, Via::Transfer) << "the stream never follows a stranger";
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"device not response  retry 1/3"});
}

}  // namespace
}  // namespace zelquist::testing
