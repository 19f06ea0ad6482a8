// SPDX-License-Identifier: MIT
#include "tests/tftpd_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "bench/seeded_loss.h"
#include "engine/retransmit_policy.h"
#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "engine/upgrade_worker.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"
#include "tests/loss_relay.h"

namespace zelquist::testing {
namespace {

class TftpdInteropTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (const std::string why = TftpdServer::Unavailable(); !why.empty()) {
      if (TftpdServer::Required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(server_.running()) << "tftpd-hpa did not start on port 69";
  }

  // Both phases, as the worker runs them (from a socket of their own), to
  // whatever address peer names.
  int Upload(sockaddr_in peer, const std::string& name, const std::string& image) {
    OpenSocket();
    const std::string request_name = "/local/images/" + name;
    if (!SendWriteRequest(socket_, peer, request_name.c_str())) return 0;
    return SendImage(socket_, peer, static_cast<std::int32_t>(image.size()),
                     reinterpret_cast<const std::uint8_t*>(image.data()));
  }

  TftpdServer server_;
};

TEST_F(TftpdInteropTest, PlainWriteRequestIsAcknowledgedFromATransferPort) {
  sockaddr_in peer = LoopbackAddress(TFTP_PORT);
  EXPECT_EQ(SendWriteRequest(socket_, peer, "/some/folder/plain.img"), 1) << UpgradeJob.szStatus;
  EXPECT_NE(PortOf(peer), TFTP_PORT);
  EXPECT_TRUE(recorder_.Codes().empty());
}

TEST_F(TftpdInteropTest, StoredImageIsByteForByteTheSent) {
  // 40 MiB takes 81,921 blocks: the block number wraps past 65535.
  for (std::size_t size : {std::size_t{700}, std::size_t{512 * 1024}, std::size_t{40 * 1024 * 1024}}) {
    const std::string name = "image-" + std::to_string(size) + ".img";
    const std::string image = RandomBytes(size, static_cast<unsigned>(size));
    ASSERT_EQ(Upload(LoopbackAddress(TFTP_PORT), name, image), 1) << size << ": " << UpgradeJob.szStatus;
    EXPECT_TRUE(server_.Stored(name, size) == image) << size;
  }
}

bool IsData(const Bytes& p, std::uint16_t block) { return OpcodeOf(p) == 3 && BlockNumberOf(p) == block; }
bool IsAck(const Bytes& p, std::uint16_t block) { return OpcodeOf(p) == 4 && BlockNumberOf(p) == block; }

TEST_F(TftpdInteropTest, LossNeverYieldsASuccessWithADifferentFile) {
  using Direction = LossRelay::Direction;
  using Fate = LossRelay::Fate;
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool must_succeed;
    // Decides the fate of a datagram; `first` is true the first time this
    // exact datagram passes.
    std::function<Fate(Direction, const Bytes&, bool first)> rule;
  };
  // Where nothing is lost no try may end: a busy host delays answers.
  constexpr std::chrono::milliseconds kFullWait{ACK_TIMEOUT_SECONDS * 1000};
  const Case cases[] = {
      {"DATA 5 lost", kShortWait, true,
       [](Direction d, const Bytes& p, bool first) {
         return d == Direction::ToServer && IsData(p, 5) && first ? Fate::Drop : Fate::Forward;
       }},
      // The server re-sends ACK 4 before the client's wait ends.
      {"DATA 5 lost, server repeats its last ACK", std::chrono::milliseconds(1000), true,
       [](Direction d, const Bytes& p, bool first) {
         return d == Direction::ToServer && IsData(p, 5) && first ? Fate::Drop : Fate::Forward;
       }},
      {"ACK 5 lost", kShortWait, true,
       [](Direction d, const Bytes& p, bool first) {
         return d == Direction::ToClient && IsAck(p, 5) && first ? Fate::Drop : Fate::Forward;
       }},
      {"DATA 5 twice", kFullWait, true,
       [](Direction d, const Bytes& p, bool) {
         return d == Direction::ToServer && IsData(p, 5) ? Fate::Duplicate : Fate::Forward;
       }},
      {"ACK 5 twice", kFullWait, true,
       [](Direction d, const Bytes& p, bool) {
         return d == Direction::ToClient && IsAck(p, 5) ? Fate::Duplicate : Fate::Forward;
       }},
      {"every ACK twice", kFullWait, true,
       [](Direction d, const Bytes&, bool) { return d == Direction::ToClient ? Fate::Duplicate : Fate::Forward; }},
      {"link down after block 10", kShortWait, false,
       [](Direction d, const Bytes& p, bool) {
         return d == Direction::ToServer && OpcodeOf(p) == 3 && BlockNumberOf(p) > 10 ? Fate::Drop : Fate::Forward;
       }},
  };
  int n = 0;
  for (const bool adaptive : {false, true}) {
    SetAdaptiveRetransmit(adaptive);
    for (const Case& c : cases) {
      SCOPED_TRACE(adaptive ? "adaptive" : "plain");
      SetAckTimeout(c.wait);
      std::vector<Bytes> seen;
      LossRelay relay(TFTP_PORT, [&](Direction d, const Bytes& p) {
        bool first = std::find(seen.begin(), seen.end(), p) == seen.end();
        if (first) seen.push_back(p);
        return c.rule(d, p, first);
      });
      const std::string name = "lossy-" + std::to_string(n++) + ".img";
      const std::string image = RandomBytes(20 * 1024 + 17, static_cast<unsigned>(n));
      const int result = Upload(relay.Address(), name, image);
      EXPECT_EQ(result, c.must_succeed ? 1 : 0) << c.name << ": " << UpgradeJob.szStatus;
      if (result == 1) {
        EXPECT_TRUE(server_.Stored(name, image.size()) == image) << c.name << ": success with a different file";
      }
    }
  }
}

// A link that loses 1 % of the DATA and 1 % of the ACKs, the same packets in
// every run: the adaptive data phase re-sends within milliseconds, so no try
// ever runs out its 5 seconds, and the image arrives whole.
TEST_F(TftpdInteropTest, OnePercentLossEachWayCostsMillisecondsNotTries) {
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  SetAdaptiveRetransmit(true);
  using Direction = LossRelay::Direction;
  std::map<std::pair<Direction, std::uint16_t>, std::uint32_t> copies;
  int lost = 0;
  LossRelay relay(TFTP_PORT, [&](Direction d, const Bytes& p) {
    const bool data = d == Direction::ToServer && OpcodeOf(p) == 3;
    const bool ack = d == Direction::ToClient && OpcodeOf(p) == 4 && BlockNumberOf(p) != 0;
    if (!data && !ack) return LossRelay::Fate::Forward;
    const std::uint16_t block = BlockNumberOf(p);
    const auto way = data ? bench::Way::ToServer : bench::Way::ToClient;
    if (!bench::Lost(1, 0.01, way, block, copies[{d, block}]++)) return LossRelay::Fate::Forward;
    ++lost;
    return LossRelay::Fate::Drop;
  });
  const std::string image = RandomBytes(1024 * 1024, 11);
  ASSERT_EQ(Upload(relay.Address(), "lossy-1mib.img", image), 1) << UpgradeJob.szStatus;
  EXPECT_TRUE(server_.Stored("lossy-1mib.img", image.size()) == image);
  EXPECT_GT(lost, 20) << "the link did lose packets";
  // Every loss was repaired within its try; how long that took is the
  // loss benchmark's to measure, not a loaded host's to decide here.
  EXPECT_TRUE(recorder_.Texts().empty()) << "no try ran out";
}

// A request repeated while the server's session was held up at its start
// (a device erasing its flash first) opens a second session, which waits
// for the first to end and then empties the file and answers from a port
// of its own. The client serves it whole, so the server keeps the image
// once everything is quiet.
TEST(HeldUpSessionsTest, ASessionOpenedByARepeatedRequestIsServedWhole) {
  if (const std::string why = TftpdServer::HeldUpUnavailable(); !why.empty()) {
    if (TftpdServer::Required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // Each session starts 3 s after its request; the first copy of the
  // request is repeated after 2 s, so the device opens two sessions, the
  // second 2 s after the first: time enough for the first transfer, after
  // which the second empties the file. (On a host so slow that the first
  // transfer still runs then, the second finds the file locked and ends
  // without a word: the file stays whole all the same.)
  TftpdServer server(std::chrono::milliseconds(3000));
  ASSERT_TRUE(server.running()) << "tftpd-hpa did not start on port 69";
  struct Case {
    const char* name;
    RequestedOptions asked;
  };
  const Case cases[] = {{"lock-step", {}}, {"blksize 1428", {1428, 0}}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "held-" + std::to_string(n++) + ".img";
    const std::string image = RandomBytes(64 * 1024 + 5, static_cast<unsigned>(n));
    EndCancellableRun();
    UpgradeJob.szPassword[0] = '\0';
    UpgradeJob.nRepeatTimes = DEFAULT_REPEAT_TIMES;
    std::strcpy(UpgradeJob.szTargetIp, "127.0.0.1");
    std::strcpy(UpgradeJob.szTargetFile, name.c_str());
    SetRequestedOptions(c.asked);
    PinWaits([](const SentPacket& p) { return p.opcode == TFTP_OPCODE_WRQ && p.copy == 0; },
             std::chrono::milliseconds(2000));
    UpgradeReport report{};
    WorkerOptions options;
    options.save_settings_on_success = false;
    options.image = {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
    options.on_ended = [&](const UpgradeReport& r) { report = r; };
    ASSERT_TRUE(StartUpgradeWorker(std::move(options)));
    WaitUpgradeWorker();
    SetRequestedOptions({});

    EXPECT_EQ(report.outcome, UpgradeOutcome::Upgraded) << UpgradeJob.szStatus;
    EXPECT_EQ(report.stats.write_requests, 2);
    EXPECT_GE(report.stats.sessions_served, 1);
    ASSERT_TRUE(server.AwaitQuiet(std::chrono::seconds(30))) << "a session of the server never ended";
    const std::string stored = ReadFile(server.Root() + "/" + name);
    EXPECT_TRUE(stored == image) << "the server keeps " << stored.size() << " bytes";
  }
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
}

// Options with general servers: tftpd-hpa knows the block size but not
// windows, so it agrees to the one and leaves the other out; atftpd takes
// both. Each stores the image byte for byte, with the empty password's
// request (no password field) that general servers parse.
class OptionsInteropTest : public EngineTest {};

TEST_F(OptionsInteropTest, GeneralServersAgreeToWhatTheyKnow) {
  using Kind = TftpdServer::Kind;
  struct Case {
    const char* peer;
    Kind kind;
    RequestedOptions asked;
    std::uint32_t block_size, window_size;
  };
  const Case cases[] = {
      {"tftpd-hpa", Kind::TftpdHpa, {1428, 16}, 1428, 1},
      {"tftpd-hpa", Kind::TftpdHpa, {1024, 0}, 1024, 1},
      {"atftpd", Kind::Atftpd, {1428, 16}, 1428, 16},
      {"atftpd", Kind::Atftpd, {0, 8}, 512, 8},
      // The image's size and a time-out (RFC 2349), which both know.
      {"tftpd-hpa", Kind::TftpdHpa, {1428, 0, 3, true}, 1428, 1},
      {"atftpd", Kind::Atftpd, {0, 8, 7, true}, 512, 8},
  };
  int n = 0;
  std::string skipped;
  for (const Case& c : cases) {
    if (const std::string why = TftpdServer::Unavailable(c.kind); !why.empty()) {
      if (TftpdServer::Required()) ADD_FAILURE() << c.peer << ": " << why;
      else skipped += std::string(c.peer) + ": " + why + "; ";
      continue;
    }
    TftpdServer server(c.kind);
    ASSERT_TRUE(server.running()) << c.peer << " did not start on port 69";
    for (const std::size_t size : {std::size_t{300 * 1024 + 7}, std::size_t{c.block_size} * 40}) {
      const std::string name = "options-" + std::to_string(n++) + ".img";
      const std::string image = RandomBytes(size, static_cast<unsigned>(n));
      sockaddr_in peer = LoopbackAddress(TFTP_PORT);
      RequestedOptions asked = c.asked;
      if (asked.tell_size) asked.size = static_cast<std::uint32_t>(image.size());
      AgreedOptions agreed;
      ASSERT_EQ(SendWriteRequest(socket_, peer, name.c_str(), asked, agreed), 1) << c.peer << ": " << UpgradeJob.szStatus;
      EXPECT_EQ(agreed.block_size, c.block_size) << c.peer;
      EXPECT_EQ(agreed.window_size, c.window_size) << c.peer;
      EXPECT_EQ(agreed.size, asked.size) << c.peer;
      EXPECT_EQ(agreed.timeout, asked.timeout) << c.peer;
      ASSERT_EQ(SendImage(socket_, peer, static_cast<std::int32_t>(image.size()),
                          reinterpret_cast<const std::uint8_t*>(image.data()), agreed),
                1)
          << c.peer << ": " << UpgradeJob.szStatus;
      EXPECT_TRUE(server.Stored(name, image.size()) == image) << c.peer << ", " << size << " bytes";
    }
  }
  // Rows whose server is missing are said, never passed in silence.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace zelquist::testing
