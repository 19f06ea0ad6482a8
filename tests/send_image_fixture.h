// SPDX-License-Identifier: MIT
// The data phase as it runs after an accepted request, against a fake
// device, with the message boxes it shows recorded.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/image_arrival.h"
#include "engine/message_box.h"
#include "engine/tftp_client.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"

namespace zelquist::testing {

// The device's packets once it has `count` of them (the last one sent may
// still be on its way), or what it has after a few seconds.
inline std::vector<FakeDevice::Received> PacketsOnceThere(const FakeDevice& device, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<FakeDevice::Received> packets = device.Packets();
  while (packets.size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    packets = device.Packets();
  }
  return packets;
}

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

  // The same for an image still arriving, with what the device agreed to.
  int SendArriving(FakeDevice& device, const std::string& image, AgreedOptions agreed, const ImageArrival& arrival) {
    sockaddr_in peer = device.TransferAddress();
    return SendImage(socket_, peer, static_cast<std::int32_t>(image.size()),
                     reinterpret_cast<const std::uint8_t*>(image.data()), agreed, &arrival);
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
