// SPDX-License-Identifier: MIT
// A client socket and a clean upgrade record for each test, with a short
// reply wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "engine/cancel_signal.h"
#include "engine/retransmit_policy.h"
#include "engine/tftp_client.h"
#include "engine/udp_socket.h"
#include "engine/upgrade_job.h"
#include "tests/notify_recorder.h"
#include "tests/send_watch.h"

namespace zelquist::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAckTimeout(kShortWait);
    SetAdaptiveRetransmit(true);  // the default
    EndCancellableRun();
    UpgradeJob.szPassword[0] = '\0';
    UpgradeJob.nRepeatTimes = DEFAULT_REPEAT_TIMES;
    SetStatusText("");
    OpenSocket();
    WatchSends();
  }
  // A socket of its own for the next upgrade, as the worker opens one per
  // upgrade: a late answer to the last one (a re-sent block's second
  // acknowledgement) dies with the old socket instead of answering the
  // next write request.
  void OpenSocket() {
    if (socket_ != net::INVALID_SOCKET) net::closesocket(socket_);
    socket_ = net::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(net::bind(socket_, any), 0);
  }
  void TearDown() override {
    net::closesocket(socket_);
    net::SetSendFaultHook(nullptr);
    SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  }

  net::SOCKET socket_ = net::INVALID_SOCKET;
  NotifyRecorder recorder_;
};

}  // namespace zelquist::testing
