// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>

#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"

namespace zelquist::testing {
namespace {

// peer starts as the device's listen address. The tests then check that SendWriteRequest has left
// in it the address that accepted the request.
class WriteRequestTest : public EngineTest {
 protected:
  int Send(FakeDevice& device, sockaddr_in& peer, const char* file = "C:\\fw\\a.img") {
    peer = device.ListenAddress();
    return SendWriteRequest(socket_, peer, file);
  }
};

// One acknowledgement from the transfer port is enough: one 27-byte request is sent, no
// notification is posted and the old status text stays.
TEST_F(WriteRequestTest, AcceptedAtOnceLeavesStatusAndPostsNothing) {
  PinWaits(nullptr);  // the answer, however late, ends the one try
  SetStatusText("left from before");
  std::strcpy(UpgradeJob.szPassword, "s3cret");
  FakeDevice device([](auto&, int) { return Replies{{Via::Transfer, Ack(0)}}; });
  sockaddr_in peer;
  EXPECT_EQ(Send(device, peer), 1);
  ASSERT_EQ(device.Packets().size(), 1u);
  EXPECT_EQ(device.Packets()[0].bytes.size(), 27u);
  EXPECT_TRUE(recorder_.Codes().empty());
  EXPECT_STREQ(UpgradeJob.szStatus, "left from before");
  EXPECT_EQ(PortOf(peer), PortOf(device.TransferAddress())) << "the data goes to the transfer port";
}

// Against a silent device every try sends the same request and posts its retry text. A count of 1,
// 0 or -1 still gives exactly one try, and the text shows the count as set, for example "retry
// 1/0".
TEST_F(WriteRequestTest, SilentDeviceGetsOneRequestPerTry) {
  struct Case {
    std::int32_t repeat_times;
    std::size_t sends;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {3, 3,
       {"device not response  retry 1/3", "device not response  retry 2/3", "device not response  retry 3/3"}},
      {1, 1, {"device not response  retry 1/1"}},
      {0, 1, {"device not response  retry 1/0"}},
      {-1, 1, {"device not response  retry 1/-1"}},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    UpgradeJob.nRepeatTimes = c.repeat_times;
    FakeDevice device(Silent);
    sockaddr_in peer;
    EXPECT_EQ(Send(device, peer), 0);
    auto packets = device.Packets();
    EXPECT_EQ(packets.size(), c.sends) << c.repeat_times;
    for (const auto& p : packets) EXPECT_EQ(p.bytes, packets[0].bytes) << "the same request every time";
    EXPECT_EQ(recorder_.Texts(), c.texts);
  }
}

// Each refusal costs one try, after which the second request is accepted. The posted text is the
// device's error text, or empty for a short reply or a wrong opcode, or "receive error" for an
// empty or oversize datagram, followed by the retry count. An error text longer than 255
// characters is cut to 255 characters with no retry suffix.
TEST_F(WriteRequestTest, EveryKindOfRefusalIsOneFailedTry) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string posted;
  };
  const Case cases[] = {
      {"error packet", Error(2, "Wrong password"), "Wrong password  retry 1/3"},
      {"short reply", {0, 5, 0}, "  retry 1/3"},
      {"acknowledgement with opcode FF 04", {0xFF, 4, 0, 0}, "  retry 1/3"},
      {"empty datagram", {}, "receive error  retry 1/3"},
      {"datagram over 516 bytes", Bytes(517, 4), "receive error  retry 1/3"},
      {"long error text", Error(0, std::string(510, 'm')), std::string(255, 'm')},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    PinWaits(nullptr);  // every request is answered: only the refusal ends a try
    // Refuses the first request from a transfer port, accepts the second.
    FakeDevice device([&](auto&, int index) {
      return index == 0 ? Replies{{Via::Transfer, c.reply}} : Replies{{Via::Transfer, Ack(0)}};
    });
    sockaddr_in peer;
    EXPECT_EQ(Send(device, peer), 1) << c.name;
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{c.posted}) << c.name;
    auto packets = device.Packets();
    EXPECT_EQ(packets.size(), 2u) << c.name;
    if (packets.size() != 2) continue;  // the other rows still run
    // A device that refused from its transfer port may have closed it.
    EXPECT_EQ(packets[1].at, Via::Listen) << c.name << ": every request goes to the request port";
  }
}

// Replies from another host are skipped within the same try. An acknowledgement from the request
// port makes that port the data's peer, and a 2-byte acknowledgement still counts. If only a
// stranger answers, all 3 tries run out.
TEST_F(WriteRequestTest, OnlyTheDevicesHostMayAnswer) {
  struct Case {
    const char* name;
    Replies replies;       // to every request
    int result;
    std::size_t requests;  // all of them to the request port
    Via peer;              // where the data would go
  };
  const Case cases[] = {
      {"acknowledgement from the transfer port", {{Via::Transfer, Ack(0)}}, 1, 1, Via::Transfer},
      {"acknowledgement from the request port", {{Via::Listen, Ack(0)}}, 1, 1, Via::Listen},
      {"too short to carry a block number", {{Via::Transfer, {0, 4}}}, 1, 1, Via::Transfer},
      {"another host's acknowledgement first", {{Via::Stranger, Ack(0)}, {Via::Transfer, Ack(0)}}, 1, 1,
       Via::Transfer},
      {"another host's byte and error first",
       {{Via::Stranger, {1}}, {Via::Stranger, Error(0, "hijack")}, {Via::Transfer, Ack(0)}}, 1, 1, Via::Transfer},
      {"only another host answers", {{Via::Stranger, Ack(0)}}, 0, 3, Via::Listen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    // Only a request no one but a stranger answers ends at the deadline.
    PinWaits(c.result == 0 ? EverySend : nullptr);
    FakeDevice device([&](auto&, int) { return c.replies; });
    sockaddr_in peer;
    EXPECT_EQ(Send(device, peer), c.result);
    const auto packets = device.Packets();
    EXPECT_EQ(packets.size(), c.requests);
    for (const auto& p : packets) EXPECT_EQ(p.at, Via::Listen);
    const sockaddr_in expected = c.peer == Via::Transfer ? device.TransferAddress() : device.ListenAddress();
    EXPECT_EQ(PortOf(peer), PortOf(expected));
    EXPECT_EQ(peer.sin_addr.s_addr, expected.sin_addr.s_addr);
    if (c.result == 0) {
      const auto texts = recorder_.Texts();
      EXPECT_EQ(texts.empty() ? "" : texts.back(), "device not response  retry 3/3") << "a stranger is no answer";
    } else {
      EXPECT_TRUE(recorder_.Codes().empty());
    }
  }
}

TEST_F(WriteRequestTest, FailedSendIsReportedAtOnceWithoutWaiting) {
  // Every send is made to fail, so no datagram reaches the device.
  net::SetSendFaultHook([](const std::uint8_t*, int) { return true; });
  // A wait so long that only waiting for it could come near half of it,
  // however busy the host.
  SetAckTimeout(std::chrono::seconds(60));
  FakeDevice device(Silent);
  sockaddr_in peer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(device, peer), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no wait after a failed send";
  EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"Network send error"});
  EXPECT_TRUE(device.Packets().empty());
}

// An interrupted wait is tested in virtual time, where the signal is sure
// to come during the wait (schedule_explorer_test); this is the one wait on
// the wall clock.
TEST_F(WriteRequestTest, TheRealWaitIsFiveSeconds) {
  // One try against a silent device on the real clock must take at least 5 seconds and less than
  // two waits.
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  UpgradeJob.nRepeatTimes = 1;
  FakeDevice device(Silent);
  sockaddr_in peer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(device, peer), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(10)) << "one wait";
}

// A 516-byte datagram is received whole, while a 517-byte one must come back as zero or an error
// rather than cut to fit the buffer.
TEST(ReceiveLayer, OversizeDatagramIsAFailedReceiveNotA516ByteOne) {
  net::SOCKET receiver = net::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = LoopbackAddress(0);
  ASSERT_EQ(net::bind(receiver, local), 0);
  socklen_t len = sizeof local;
  // The socket was bound to port 0, so the port actually chosen is read back here before anything
  // is sent to it.
  getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &len);
  net::SOCKET sender = net::socket(AF_INET, SOCK_DGRAM, 0);
  for (int size : {516, 517}) {
    Bytes datagram(static_cast<std::size_t>(size), 7);
    ASSERT_EQ(net::sendto(sender, datagram.data(), size, local), size);
    ASSERT_EQ(net::select(receiver, 1000), net::WAIT_READABLE);
    std::uint8_t buffer[TFTP_PACKET_SIZE];
    sockaddr_in from{};
    int got = net::recvfrom(receiver, buffer, sizeof buffer, from);
    if (size == 516)
      EXPECT_EQ(got, 516);
    else
      EXPECT_LE(got, 0);
  }
  net::closesocket(sender);
  net::closesocket(receiver);
}

}  // namespace
}  // namespace zelquist::testing
