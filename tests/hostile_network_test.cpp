// SPDX-License-Identifier: MIT
// Upgrades while the network lies: another host that answers for the
// device, a device that re-sends stale acknowledgements, a device that
// refuses and closes its transfer port. Only the device's own answers may
// count, and a success must mean the device holds the image.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "engine/retransmit_timer.h"
#include "engine/tftp_packet.h"
#include "tests/fake_device.h"
#include "tests/worker_fixture.h"

namespace zelquist::testing {
namespace {

using HostileNetworkTest = WorkerTest;

bool FromStranger(const FakeDevice::Received& p) { return p.from.sin_addr.s_addr == ::inet_addr("127.0.0.2"); }

// A device as small TFTP servers are: it acknowledges each block in order,
// re-sends its last acknowledgement for anything else, and keeps the image
// only when every block came in order.
class InOrderDevice {
 public:
  std::string image;
  bool complete = false;

  Replies Answer(const FakeDevice::Received& p) {
    if (OpcodeOf(p.bytes) == 2) return {{Via::Transfer, Ack(0)}};
    if (OpcodeOf(p.bytes) != 3) return {};
    if (BlockNumberOf(p.bytes) != expected_) return {{Via::Transfer, Ack(static_cast<std::uint16_t>(expected_ - 1))}};
    image.append(p.bytes.begin() + 4, p.bytes.end());
    complete = p.bytes.size() < TFTP_PACKET_SIZE;
    return {{Via::Transfer, Ack(expected_++)}};
  }

 private:
  std::uint16_t expected_ = 1;
};

// Sprays every ephemeral port of 127.0.0.1 from 127.0.0.2 with one byte and
// with an acknowledgement of block 0, and notes whatever comes back but the
// ERROR 5 ("Unknown transfer ID") that a stranger is owed: whether a sweep
// meets the transfer socket while blocks flow is the scheduler's choice.
class PortSprayer {
 public:
  PortSprayer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in self = LoopbackAddress(0, "127.0.0.2");
    ::bind(socket_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> first_ >> last_;
    thread_ = std::thread([this] { Run(); });
  }
  ~PortSprayer() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  int sweeps() const { return sweeps_; }
  std::size_t received() const { return received_; }

 private:
  void Run() {
    const Bytes one_byte{1}, ack0 = Ack(0);
    std::uint8_t buffer[600];
    while (!stop_) {
      for (unsigned port = first_; port <= last_ && !stop_; ++port) {
        const sockaddr_in to = LoopbackAddress(static_cast<std::uint16_t>(port));
        for (const Bytes* b : {&one_byte, &ack0})
          ::sendto(socket_, b->data(), b->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        for (ssize_t n; (n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0;)
          if (!(n >= 4 && buffer[0] == 0 && buffer[1] == 5 && buffer[2] == 0 && buffer[3] == 5)) ++received_;
      }
      ++sweeps_;
    }
  }

  int socket_;
  unsigned first_ = 32768, last_ = 60999;
  std::atomic<bool> stop_{false};
  std::atomic<int> sweeps_{0};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

TEST_F(HostileNetworkTest, AnotherHostCannotTakeTheUpgradeWhileTheDeviceErases) {
  PinWaits(nullptr);  // the request's try outlasts the erase, however slow the sweeps
  WriteFile(image_, RandomBytes(30000, 8));
  InOrderDevice state;
  std::atomic<bool> sprayed{false};
  PortSprayer sprayer;
  FakeDevice device(
      [&](const FakeDevice::Received& p, int) -> Replies {
        if (FromStranger(p)) return {};
        if (OpcodeOf(p.bytes) == 2) {
          // Erasing its flash: the stranger has this long to answer first.
          const int start = sprayer.sweeps();
          while (sprayer.sweeps() < start + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          sprayed = true;
        }
        return state.Answer(p);
      },
      TFTP_PORT);
  EXPECT_EQ(RunWorker().outcome, UpgradeOutcome::Upgraded) << UpgradeJob.szStatus;
  EXPECT_TRUE(sprayed);
  EXPECT_EQ(sprayer.received(), 0u) << "neither the request (with its password) nor a block went to the stranger";
  EXPECT_TRUE(state.complete);
  EXPECT_TRUE(state.image == ReadFile(image_));
}

TEST_F(HostileNetworkTest, StaleAcknowledgementsNeverWalkThroughTheImage) {
  // Block 5 is lost once; the device then sends a late acknowledgement of
  // block 3 and re-sends its last one (block 4), as it would on a timer.
  // No try ends: each has the full wait.
  PinWaits(nullptr);
  WriteFile(image_, RandomBytes(10 * 512 + 100, 9));
  InOrderDevice state;
  bool lost = false;
  FakeDevice device(
      [&](const FakeDevice::Received& p, int) -> Replies {
        if (!lost && OpcodeOf(p.bytes) == 3 && BlockNumberOf(p.bytes) == 5) {
          lost = true;
          return {{Via::Transfer, Ack(3)}, {Via::Transfer, Ack(4)}};
        }
        return state.Answer(p);
      },
      TFTP_PORT);
  const UpgradeReport report = RunWorker();
  EXPECT_EQ(report.outcome, UpgradeOutcome::Upgraded) << UpgradeJob.szStatus;
  EXPECT_TRUE(state.complete);
  EXPECT_TRUE(state.image == ReadFile(image_)) << "a success means the device holds the image";
  // Block 5 went again when its time-out passed, not once per stale
  // acknowledgement, and no try ran out. (A busy host may delay an
  // acknowledgement past the time-out too: each copy is the time-out's.)
  EXPECT_GE(report.stats.retransmissions, 1u);
  const auto gaps = ResendGaps(5);
  EXPECT_FALSE(gaps.empty());
  for (const auto gap : gaps) EXPECT_GE(gap, RetransmitTimer::kLeast) << "only the time-out re-sends";
  EXPECT_EQ(report.stats.retries, 0);
}

TEST_F(HostileNetworkTest, MalformedAcknowledgementsNeverMakeASuccess) {
  // The device accepts the request, keeps the blocks it is sent, but
  // answers each one with an acknowledgement that is no acknowledgement of
  // that block: the verdict must follow what the device holds.
  struct Case {
    const char* name;
    Bytes (*answer)(std::uint16_t block);
  };
  const Case cases[] = {
      {"two bytes", [](std::uint16_t) { return Bytes{0, 4}; }},
      {"three bytes", [](std::uint16_t b) { return Bytes{0, 4, static_cast<std::uint8_t>(b >> 8)}; }},
      {"opcode FF 04", [](std::uint16_t b) { Bytes a = Ack(b); a[0] = 0xFF; return a; }},
      {"the previous block", [](std::uint16_t b) { return Ack(static_cast<std::uint16_t>(b - 1)); }},
  };
  WriteFile(image_, RandomBytes(4 * 512 + 100, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    std::set<std::uint16_t> held;
    FakeDevice device(
        [&](const FakeDevice::Received& p, int) -> Replies {
          if (OpcodeOf(p.bytes) == 2) return {{Via::Transfer, Ack(0)}};
          held.insert(BlockNumberOf(p.bytes));
          return {{Via::Transfer, c.answer(BlockNumberOf(p.bytes))}};
        },
        TFTP_PORT);
    const UpgradeReport report = RunWorker();
    EXPECT_EQ(report.outcome, UpgradeOutcome::TransferFailed) << UpgradeJob.szStatus;
    EXPECT_EQ(held, std::set<std::uint16_t>{1}) << "no block went before the one before it was acknowledged";
    EXPECT_FALSE(Saved());
  }
}

TEST_F(HostileNetworkTest, RefusalFromAClosedTransferPortIsRepeatedToThePortOfRequests) {
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  // Refuses from a transfer port and closes it: nothing sent there is read.
  FakeDevice device(
      [](const FakeDevice::Received& p, int) -> Replies {
        if (p.at != Via::Listen) return {};
        return {{Via::Transfer, Error(2, "Wrong password")}};
      },
      TFTP_PORT);
  const UpgradeReport report = RunWorker();
  EXPECT_EQ(report.outcome, UpgradeOutcome::Refused);
  const auto packets = device.Packets();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) EXPECT_EQ(p.at, Via::Listen);
  const auto texts = recorder_.Texts();
  EXPECT_EQ(texts.empty() ? "" : texts.back(), "Wrong password  retry 3/3") << "the device's own reason is the verdict";
  EXPECT_LT(report.elapsed, AckTimeout()) << "no try waits for an answer that cannot come";
}

}  // namespace
}  // namespace zelquist::testing
