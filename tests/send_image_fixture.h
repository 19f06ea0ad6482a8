// SPDX-License-Identifier: MIT
// The data phase as it runs after an accepted request, against a fake
// device, with the message boxes it shows recorded.
#pragma once

#include <string>
#include <vector>

#include "engine/message_box.h"
#include "engine/tftp_client.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"

namespace zelquist::testing {

class SendImageFixture : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    InstallMessageBox([this](const char* text) { boxes_.push_back(text); });
  }
  void TearDown() override {
    InstallMessageBox(nullptr);
    EngineTest::TearDown();
  }

  // The peer is the device's transfer address, as after the request.
  int Send(FakeDevice& device, const std::string& image) {
    sockaddr_in peer = device.TransferAddress();
    return SendImage(socket_, peer, static_cast<std::int32_t>(image.size()),
                     reinterpret_cast<const std::uint8_t*>(image.data()));
  }

  // The block numbers of the device's packets, in arrival order.
  static std::vector<std::uint16_t> Blocks(const std::vector<FakeDevice::Received>& packets) {
    std::vector<std::uint16_t> blocks;
    for (const auto& p : packets) blocks.push_back(BlockNumberOf(p.bytes));
    return blocks;
  }

  std::vector<std::string> boxes_;
};

}  // namespace zelquist::testing
