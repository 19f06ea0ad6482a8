#include "tests/tftpd_server.h"

#include <gtest/gtest.h>

#include "engine/tftp_client.h"
#include "engine/tftp_packet.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"

namespace zelquist::testing {
namespace {

class TftpdInteropTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!TftpdServer::Available()) GTEST_SKIP() << "tftpd-hpa is not installed";
    ASSERT_TRUE(server_.running()) << "tftpd-hpa did not start on port 69";
  }
  TftpdServer server_;
};

TEST_F(TftpdInteropTest, PlainWriteRequestIsAcknowledgedFromATransferPort) {
  sockaddr_in peer = LoopbackAddress(TFTP_PORT);
  EXPECT_EQ(SendWriteRequest(socket_, peer, "/some/folder/plain.img"), 1) << UpgradeJob.szStatus;
  EXPECT_NE(PortOf(peer), TFTP_PORT);
  EXPECT_TRUE(recorder_.Codes().empty());
}

}  // namespace
}  // namespace zelquist::testing
