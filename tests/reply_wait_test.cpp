// SPDX-License-Identifier: MIT
// The reply wait under a stream of datagrams it must ignore: the stream
// never keeps the wait going past its deadline.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/reply_wait.h"
#include "engine/tftp_packet.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"

namespace zelquist::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A stream of one datagram that never pauses: every receive finds it,
// until the stream has run as long as a whole try.
struct Stream {
  Bytes datagram;
  sockaddr_in sender;
  Clock::time_point end;
};
std::atomic<const Stream*> stream{nullptr};

int NextOfStream(std::uint8_t* buffer, int len, sockaddr_in& from) {
  const Stream* s = stream.load();
  if (!s || Clock::now() >= s->end) return -1;  // the stream has ended: the socket is read
  const int length = std::min(len, static_cast<int>(s->datagram.size()));
  std::memcpy(buffer, s->datagram.data(), static_cast<std::size_t>(length));
  from = s->sender;
  return length;
}

class ReplyWaitTest : public EngineTest {
 protected:
  void TearDown() override {
    net::SetReceiveHook(nullptr);
    stream = nullptr;
    EngineTest::TearDown();
  }
};

// While block 2 is awaited from the device's transfer address, a stranger's
// datagrams, or the device's own stale acknowledgements of block 1, come
// one after another, always one waiting. The wait still ends at its
// deadline, with the text of a device that did not answer.
TEST_F(ReplyWaitTest, IgnoredStreamCannotHoldTheWaitPastItsDeadline) {
  struct Case {
    const char* name;
    const char* sender;  // from port 40001; the device is 127.0.0.1:40001
    Bytes datagram;
  };
  const Case cases[] = {
      {"a stranger", "127.0.0.2", Ack(2)},
      {"stale acknowledgements", "127.0.0.1", Ack(1)},
  };
  sockaddr_in client{};
  socklen_t length = sizeof client;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&client), &length);
  const sockaddr_in device = LoopbackAddress(40001);
  // One real datagram stays queued, so the socket is readable for as long
  // as the stream runs.
  const net::SOCKET stranger = net::socket(AF_INET, SOCK_DGRAM, 0);
  net::SetReceiveHook(NextOfStream);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatusText("");
    const Stream s{c.datagram, LoopbackAddress(40001, c.sender),
                   Clock::now() + std::chrono::seconds(ACK_TIMEOUT_SECONDS)};
    stream = &s;
    ASSERT_EQ(net::sendto(stranger, "x", 1, LoopbackAddress(PortOf(client))), 1);
    sockaddr_in peer = device;
    EXPECT_EQ(AwaitReply(socket_, peer, DataPhaseFilter(device, 2), {ReplyClock::now() + kShortWait}), WaitEnd::Failed);
    EXPECT_LT(Clock::now(), s.end) << "the wait ended only when the stream did";
    EXPECT_STREQ(UpgradeJob.szStatus, "device not response");
    EXPECT_EQ(PortOf(peer), 40001) << "the peer is still the device";
    stream = nullptr;
    std::uint8_t left[TFTP_PACKET_SIZE];
    while (::recv(socket_, left, sizeof left, MSG_DONTWAIT) >= 0) {
    }
  }
  net::closesocket(stranger);
}

}  // namespace
}  // namespace zelquist::testing
