// SPDX-License-Identifier: MIT
// Transfer options: what the request asks for, what an option
// acknowledgement may agree to, and the data phase in windows.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/retransmit_policy.h"
#include "engine/transfer_options.h"
#include "engine/transfer_stats.h"
#include "tests/scratch_files.h"
#include "tests/send_image_fixture.h"

namespace zelquist::testing {
namespace {

using namespace std::string_literals;

Bytes Packet(std::initializer_list<std::uint8_t> head, const std::string& rest) {
  Bytes b(head);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
Bytes OptionAck(const std::string& fields) { return Packet({0, 6}, fields); }

class TransferOptionsTest : public SendImageFixture {
 protected:
  int Request(FakeDevice& device, RequestedOptions asked, AgreedOptions& agreed) {
    peer_ = device.ListenAddress();
    return SendWriteRequest(socket_, peer_, "fw.img", asked, agreed);
  }
  // The data phase with what the device agreed to, to its transfer port.
  int SendAgreed(FakeDevice& device, const std::string& image, AgreedOptions agreed) {
    sockaddr_in peer = device.TransferAddress();
    return SendImage(socket_, peer, static_cast<std::int32_t>(image.size()),
                     reinterpret_cast<const std::uint8_t*>(image.data()), agreed);
  }
  sockaddr_in peer_{};
};

constexpr RequestedOptions kBoth{1428, 16};

// The image's size and the device's time-out (RFC 2349).
RequestedOptions SizeAndTimeout(std::uint32_t size, std::uint32_t timeout) {
  RequestedOptions o;
  o.size = size;
  o.timeout = timeout;
  return o;
}

// The options follow the password field, or the mode without one.
TEST_F(TransferOptionsTest, OptionsFollowThePasswordOrTheMode) {
  struct Case {
    const char* password;
    RequestedOptions asked;
    std::string after_name;
  };
  const Case cases[] = {
      {"s3cret", kBoth, "octet\0s3cret\0blksize\0" "1428\0windowsize\0" "16\0"s},
      {"", kBoth, "octet\0blksize\0" "1428\0windowsize\0" "16\0"s},
      {"", {0, 4}, "octet\0windowsize\0" "4\0"s},
      {"s3cret", {}, "octet\0s3cret\0"s},
      {"s3cret", SizeAndTimeout(4294967295u, 255), "octet\0s3cret\0tsize\0" "4294967295\0timeout\0" "255\0"s},
      {"", SizeAndTimeout(0, 0), "octet\0tsize\0" "0\0"s},
  };
  for (const Case& c : cases) {
    std::strcpy(UpgradeJob.szPassword, c.password);
    FakeDevice device([](auto&, int) { return Replies{{Via::Transfer, Ack(0)}}; });
    AgreedOptions agreed;
    ASSERT_EQ(Request(device, c.asked, agreed), 1);
    EXPECT_EQ(device.Packets().at(0).bytes, Packet({0, 2}, "fw.img\0"s + c.after_name)) << c.password;
  }
}

// What the device's first answer makes of the options: its agreement, or
// plain lock-step when it ignored them; anything we did not ask for, or
// more than we asked, fails the try and is refused with an ERROR 8.
TEST_F(TransferOptionsTest, FirstAnswerDecidesWhatTheDataPhaseRunsWith) {
  struct Case {
    const char* what;
    Bytes answer;
    int result;
    std::uint32_t block_size, window_size;
  };
  const Case cases[] = {
      {"both agreed", OptionAck("blksize\0" "1428\0windowsize\0" "16\0"s), 1, 1428, 16},
      {"less than asked, names in any case", OptionAck("BLKSIZE\0" "1024\0WindowSize\0" "4\0"s), 1, 1024, 4},
      {"one of two agreed", OptionAck("blksize\0" "1428\0"s), 1, 1428, 1},
      {"ignored: a plain ACK 0", Ack(0), 1, 512, 1},
      {"larger than asked", OptionAck("blksize\0" "1500\0"s), 0, 0, 0},
      {"below the least block size", OptionAck("blksize\0" "7\0"s), 0, 0, 0},
      {"window of 0", OptionAck("windowsize\0" "0\0"s), 0, 0, 0},
      {"an option never asked for", OptionAck("tsize\0" "100\0"s), 0, 0, 0},
      {"twice the same option", OptionAck("blksize\0" "1024\0blksize\0" "1428\0"s), 0, 0, 0},
      {"not a number", OptionAck("blksize\0" "14x8\0"s), 0, 0, 0},
      {"a value without its NUL", OptionAck("blksize\0" "1428"s), 0, 0, 0},
      {"a name without a value", OptionAck("blksize\0"s), 0, 0, 0},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    UpgradeJob.nRepeatTimes = 1;
    FakeDevice device([&](const FakeDevice::Received& p, int) {
      return OpcodeOf(p.bytes) == 2 ? Replies{{Via::Transfer, c.answer}} : Replies{};
    });
    AgreedOptions agreed{0, 0};
    ASSERT_EQ(Request(device, kBoth, agreed), c.result) << c.what;
    if (c.result == 1) {
      EXPECT_EQ(agreed.block_size, c.block_size) << c.what;
      EXPECT_EQ(agreed.window_size, c.window_size) << c.what;
      EXPECT_TRUE(recorder_.Texts().empty()) << c.what;
      continue;
    }
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"bad option acknowledgement  retry 1/1"}) << c.what;
    ASSERT_EQ(SentPackets().back().opcode, 5) << c.what << ": an ERROR follows";
    const auto packets = PacketsOnceThere(device, 2);
    ASSERT_EQ(packets.size(), 2u) << c.what;
    EXPECT_EQ(packets[1].at, Via::Transfer) << c.what << ": the device's transfer port is told";
    EXPECT_EQ(OpcodeOf(packets[1].bytes), 5) << c.what;
    EXPECT_EQ(BlockNumberOf(packets[1].bytes), TFTP_ERROR_OPTION_REFUSED) << c.what << ": error code 8";
  }
}

// The size and the time-out are the device's to take or leave, not to
// change: an acknowledgement with another value fails the try, as one
// beyond what was asked does for the block size.
TEST_F(TransferOptionsTest, SizeAndTimeoutAreTakenOnlyAsAsked) {
  struct Case {
    const char* what;
    Bytes answer;
    int result;
    std::optional<std::uint32_t> size;
    std::uint32_t timeout;
  };
  const Case cases[] = {
      {"both taken", OptionAck("tsize\0" "70000\0timeout\0" "3\0"s), 1, 70000, 3},
      {"the size alone", OptionAck("TSIZE\0" "70000\0"s), 1, 70000, 0},
      {"ignored: a plain ACK 0", Ack(0), 1, std::nullopt, 0},
      {"another size", OptionAck("tsize\0" "69999\0"s), 0, std::nullopt, 0},
      {"a size beyond 32 bits", OptionAck("tsize\0" "4294967296\0"s), 0, std::nullopt, 0},
      {"a shorter time-out", OptionAck("timeout\0" "2\0"s), 0, std::nullopt, 0},
      {"a time-out of 0", OptionAck("timeout\0" "0\0"s), 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    UpgradeJob.nRepeatTimes = 1;
    FakeDevice device([&](const FakeDevice::Received& p, int) {
      return OpcodeOf(p.bytes) == 2 ? Replies{{Via::Transfer, c.answer}} : Replies{};
    });
    AgreedOptions agreed;
    ASSERT_EQ(Request(device, SizeAndTimeout(70000, 3), agreed), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"bad option acknowledgement  retry 1/1"}) << c.what;
      continue;
    }
    EXPECT_EQ(agreed.size, c.size) << c.what;
    EXPECT_EQ(agreed.timeout, c.timeout) << c.what;
    EXPECT_EQ(agreed.block_size, 512u) << c.what << ": lock-step still";
  }
}

// A device told the size that answers "disk full" has refused before it
// erased anything: that is the attempt's end with its words, even where
// refused requests are asked again.
TEST_F(TransferOptionsTest, DiskFullToTheSizeEndsTheAttempt) {
  SetRetryRefusedRequest(true);  // the default
  struct Case {
    const char* what;
    RequestedOptions asked;
    std::size_t requests;
    const char* status;
  };
  const Case cases[] = {
      {"size told", SizeAndTimeout(70000, 0), 1, "Disk full"},
      {"size not told: a refusal like any other, asked again", kBoth, 3, "Disk full  retry 3/3"},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    UpgradeJob.nRepeatTimes = 3;
    FakeDevice device([](auto&, int) { return Replies{{Via::Transfer, Error(3, "Disk full")}}; });
    AgreedOptions agreed;
    EXPECT_EQ(Request(device, c.asked, agreed), 0) << c.what;
    EXPECT_EQ(PacketsOnceThere(device, c.requests).size(), c.requests) << c.what;
    EXPECT_EQ(UpgradeJob.szStatus, std::string(c.status)) << c.what;
  }
}

// A device that refuses the options (ERROR 8) is asked once more at once,
// without them; that answer is the one that counts, and no try is spent.
TEST_F(TransferOptionsTest, RefusedOptionsAreDroppedOnce) {
  std::strcpy(UpgradeJob.szPassword, "pw");
  UpgradeJob.nRepeatTimes = 1;
  FakeDevice device([](const FakeDevice::Received&, int index) {
    if (index == 0) return Replies{{Via::Transfer, Error(8, "no options here")}};
    return Replies{{Via::Transfer, Ack(0)}};
  });
  AgreedOptions agreed{0, 0};
  ASSERT_EQ(Request(device, kBoth, agreed), 1) << UpgradeJob.szStatus;
  EXPECT_EQ(agreed.block_size, 512u);
  EXPECT_EQ(agreed.window_size, 1u);
  const auto packets = device.Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].bytes, Packet({0, 2}, "fw.img\0octet\0pw\0"s)) << "the plain request";
  EXPECT_EQ(packets[1].at, Via::Listen);
  EXPECT_TRUE(recorder_.Texts().empty());
  EXPECT_FALSE(ThreadTransferStats().device_error) << "a refusal of options is no refusal of the upgrade";

  // Refused again without options: that is the device's answer.
  recorder_.Clear();
  FakeDevice refuses([](auto&, int) { return Replies{{Via::Transfer, Error(8, "no")}}; });
  EXPECT_EQ(Request(refuses, kBoth, agreed), 0);
  EXPECT_EQ(refuses.Packets().size(), 2u);
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"no  retry 1/1"});
}

// A receiver as RFC 7440 describes it: it acknowledges each whole window,
// the last block, and, once, the last block in order when one is missing.
// The first copy of each block in `lost` never arrives.
FakeDevice::Script WindowReceiver(std::uint32_t block_size, std::uint32_t window, std::set<std::uint16_t> lost,
                                  std::string& image) {
  return [=, &image, expected = std::uint16_t{1}, taken = 0u, said = false](const FakeDevice::Received& p,
                                                                            int) mutable {
    const std::uint16_t block = BlockNumberOf(p.bytes);
    if (lost.erase(block)) return Replies{};
    if (block != expected) {
      if (said) return Replies{};
      said = true;
      taken = 0;
      return Replies{{Via::Transfer, Ack(static_cast<std::uint16_t>(expected - 1))}};
    }
    image.append(p.bytes.begin() + 4, p.bytes.end());
    ++expected;
    said = false;
    if (++taken < window && p.bytes.size() - 4 == block_size) return Replies{};
    taken = 0;
    return Replies{{Via::Transfer, Ack(block)}};
  };
}

// Windows carry the image whole, whatever the sizes, an image of whole
// blocks ending in an empty one.
TEST_F(TransferOptionsTest, WindowsCarryTheImageWhole) {
  struct Case {
    std::uint32_t block_size, window;
    std::size_t size;
  };
  const Case cases[] = {{1428, 16, 100000}, {1024, 4, 8 * 1024}, {512, 3, 700}, {1428, 1, 5000}, {8, 64, 1000}};
  for (const Case& c : cases) {
    recorder_.Clear();
    std::string received;
    FakeDevice device(WindowReceiver(c.block_size, c.window, {}, received));
    const std::string image = RandomBytes(c.size, c.block_size);
    ASSERT_EQ(SendAgreed(device, image, {c.block_size, c.window}), 1) << c.block_size;
    EXPECT_TRUE(received == image) << c.block_size << "x" << c.window;
    EXPECT_EQ(ThreadTransferStats().bytes_acked, static_cast<std::int64_t>(c.size));
    std::vector<std::uint32_t> codes;
    for (const Posted& p : recorder_.Codes()) codes.push_back(p.code);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), UPG_PROGRESS_LAST);
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << "progress never goes back";
  }
}

// A block lost inside a window: the device says how far it got, and the
// next window starts at the lost block. The last block of a window lost
// leaves the device without a gap to see: the retransmission time-out
// sends the window again from its first block not acknowledged, within the
// try, at half the window.
TEST_F(TransferOptionsTest, LostBlockInsideAWindowIsSentFromTheFirstNotAcknowledged) {
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  struct Case {
    std::uint16_t lost;
    // Without re-sends on a time-out only the device's answer moves on,
    // however late a busy host delivers it.
    bool adaptive;
    std::vector<std::uint16_t> first_sends;
  };
  const Case cases[] = {
      {5, false, {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 9, 10, 11, 12}},
      {8, true, {1, 2, 3, 4, 5, 6, 7, 8, 1}},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    SetAdaptiveRetransmit(c.adaptive);
    std::string received;
    FakeDevice device(WindowReceiver(1024, 8, {c.lost}, received));
    const std::string image = RandomBytes(40 * 1024 + 10, 3);
    ASSERT_EQ(SendAgreed(device, image, {1024, 8}), 1) << c.lost << ": " << UpgradeJob.szStatus;
    EXPECT_TRUE(received == image) << c.lost;
    const std::vector<std::uint16_t> blocks = Blocks(device.Packets());
    ASSERT_GE(blocks.size(), c.first_sends.size());
    EXPECT_EQ(std::vector<std::uint16_t>(blocks.begin(), blocks.begin() + static_cast<long>(c.first_sends.size())),
              c.first_sends)
        << "block " << c.lost << " lost";
    EXPECT_TRUE(recorder_.Texts().empty()) << "no try ended";
  }
}

// Only the device's acknowledgement of a block in the window just sent
// counts: a stranger's acknowledgement of the last block, the device's of
// a block beyond the window, or its option acknowledgement repeated, moves
// nothing and ends no try.
TEST_F(TransferOptionsTest, OnlyTheDevicesAcknowledgementInsideTheWindowCounts) {
  // Only the try's deadline sends again: a device thread a loaded host
  // wakes late must not add a re-send to the blocks counted below.
  SetAdaptiveRetransmit(false);
  std::string received;
  auto receiver = WindowReceiver(512, 4, {}, received);
  FakeDevice device([&](const FakeDevice::Received& p, int index) {
    Replies replies;
    if (index == 0) {
      replies.push_back({Via::Stranger, Ack(9)});   // the last block, from another host
      replies.push_back({Via::Transfer, Ack(7)});   // beyond the window 1-4
      replies.push_back({Via::Listen, Ack(4)});     // the device, but not its transfer port
      replies.push_back({Via::Transfer, OptionAck("blksize\0" "512\0"s)});  // its option acknowledgement again
    }
    for (auto& r : receiver(p, index)) replies.push_back(std::move(r));
    return replies;
  });
  const std::string image = RandomBytes(8 * 512 + 100, 9);
  ASSERT_EQ(SendAgreed(device, image, {512, 4}), 1) << UpgradeJob.szStatus;
  EXPECT_TRUE(received == image) << "every block reached the device";
  EXPECT_EQ(Blocks(device.Packets()), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(recorder_.Texts().empty());
}

// A window with no acknowledgement at all ends its tries as lock-step does.
TEST_F(TransferOptionsTest, SilentDeviceEndsWindowedTriesAsLockStepDoes) {
  UpgradeJob.nRepeatTimes = 2;
  FakeDevice device(Silent);
  const std::string image = RandomBytes(5000, 1);
  EXPECT_EQ(SendAgreed(device, image, {1428, 16}), 0);
  EXPECT_EQ(recorder_.Texts(),
            (std::vector<std::string>{"device not response  retry 1/2", "device not response  retry 2/2"}));
}

// As many blocks as WindowThatFits says a receive buffer holds, sent at
// once on loopback, all arrive: what a datagram takes from a buffer is
// counted as the kernel counts it, so a window cut to fit keeps its tail.
TEST(SocketBuffers, AWindowThatFitsArrivesWhole) {
  for (const std::uint32_t block_size : {512u, 1428u, 8192u, 65464u}) {
    SCOPED_TRACE(block_size);
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int asked = 400000;  // the kernel doubles it, within its limit
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int held = 0;
    len = sizeof held;
    ASSERT_EQ(::getsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &held, &len), 0);
    const std::uint32_t window = WindowThatFits(block_size, static_cast<std::size_t>(held));
    EXPECT_LE(BufferForWindow(block_size, window), static_cast<std::size_t>(held));
    const std::vector<std::uint8_t> datagram(TFTP_HEADER_SIZE + block_size, 0x5A);
    for (std::uint32_t i = 0; i < window; ++i)
      ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
                static_cast<ssize_t>(datagram.size()));
    std::uint32_t arrived = 0;
    std::vector<std::uint8_t> buffer(datagram.size() + 1);
    while (::recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT) == static_cast<ssize_t>(datagram.size()))
      ++arrived;
    EXPECT_EQ(arrived, window) << "of a buffer of " << held << " bytes";
    ::close(receiver);
    ::close(sender);
  }
}

}  // namespace
}  // namespace zelquist::testing
