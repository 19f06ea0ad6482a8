#include "engine/upgrade_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/message_box.h"
#include "engine/tftp_packet.h"
#include "settings/registry_store.h"
#include "settings/settings.h"
#include "tests/engine_fixture.h"
#include "tests/fake_device.h"
#include "tests/scratch_files.h"

namespace zelquist::testing {
namespace {

class UpgradeWorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder_ = MakeScratchDir("worker");
    ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    LoadSettings();  // creates the empty key
    image_ = folder_ + "/firmware.img";
    WriteFile(image_, RandomBytes(700, 7));
    std::strcpy(UpgradeJob.szTargetIp, "127.0.0.1");
    std::strcpy(UpgradeJob.szPassword, "s3cret");
    std::strcpy(UpgradeJob.szTargetFile, image_.c_str());
    InstallMessageBox([this](const char* text) { boxes_.push_back(text); });
  }
  void TearDown() override {
    WaitUpgradeWorker();
    InstallMessageBox(nullptr);
    RemoveTree(folder_);
    EngineTest::TearDown();
  }

  void RunWorker() {
    ASSERT_TRUE(StartUpgradeWorker());
    WaitUpgradeWorker();
    EXPECT_FALSE(UpgradeWorkerRunning());
  }

  std::vector<std::uint32_t> Codes() const {
    std::vector<std::uint32_t> codes;
    for (const Posted& p : recorder_.Codes()) codes.push_back(p.code);
    return codes;
  }

  static bool Saved() {
    return settings::RegKey::Open(SETTINGS_KEY)->Query("TARGET_IP").has_value();
  }

  std::string folder_;
  std::string image_;
  std::vector<std::string> boxes_;
};

constexpr std::uint32_t S = UPG_STATUS_TEXT;

TEST_F(UpgradeWorkerTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& image)> prepare;
    FakeDevice::Script device;
    std::vector<std::string> boxes;
    std::vector<std::uint32_t> codes;
    bool saved;
  };
  const Case cases[] = {
      {"missing file", [](const std::string& image) { ::unlink(image.c_str()); }, AckEverything,
       {"File open error"}, {}, false},
      {"directory", [](const std::string& image) { ::unlink(image.c_str()); ::mkdir(image.c_str(), 0755); },
       AckEverything, {"File open error"}, {}, false},
      {"read-only image", [](const std::string& image) { ::chmod(image.c_str(), 0444); }, AckEverything,
       {"File open error"}, {}, false},
      {"2 GiB image", [](const std::string& image) { ::truncate(image.c_str(), 1LL << 31); }, AckEverything,
       {"File too large"}, {}, false},
      {"no answer", [](const std::string&) {}, Silent, {}, {S, S, S, UPG_FAILED}, false},
      {"refusal", [](const std::string&) {},
       [](auto&, int) { return Replies{{Via::Transfer, Error(2, "Wrong password")}}; }, {}, {S, S, S, UPG_FAILED},
       false},
      {"silence mid-transfer", [](const std::string&) {},
       [](const FakeDevice::Received& p, int index) { return index < 2 ? AckEverything(p, index) : Replies{}; }, {},
       {UPG_ACCEPTED, S, S, S, UPG_FAILED}, false},
      {"success", [](const std::string&) {}, AckEverything, {}, {UPG_ACCEPTED, 100, UPG_SUCCESS}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(image_);
    WriteFile(image_, RandomBytes(700, 7));
    c.prepare(image_);
    recorder_.Clear();
    boxes_.clear();
    FakeDevice device(c.device, TFTP_PORT);
    RunWorker();
    EXPECT_EQ(boxes_, c.boxes);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(Saved(), c.saved);
    if (!c.boxes.empty()) {
      EXPECT_TRUE(device.Packets().empty()) << "nothing is sent after a local failure";
    }
  }
}

TEST_F(UpgradeWorkerTest, SuccessSavesAddressPathAndCountButNeverThePassword) {
  FakeDevice device(AckEverything, TFTP_PORT);
  RunWorker();
  ASSERT_EQ(Codes().back(), UPG_SUCCESS);
  std::string stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/config"))
    stored += ReadFile(entry.path().string());
  EXPECT_NE(stored.find("\"TARGET_IP\"=\"127.0.0.1\""), std::string::npos) << stored;
  EXPECT_NE(stored.find(image_), std::string::npos);
  EXPECT_NE(stored.find("\"REPEAT_TIMES\"=dword:00000003"), std::string::npos);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // The device got the password, the full path as the file name, and the image.
  const auto packets = device.Packets();
  const std::string request(packets[0].bytes.begin(), packets[0].bytes.end());
  EXPECT_EQ(request, std::string("\0\2", 2) + image_ + '\0' + "octet" + '\0' + "s3cret" + '\0');
  EXPECT_EQ(std::string(packets[1].bytes.begin() + 4, packets[1].bytes.end()) +
                std::string(packets[2].bytes.begin() + 4, packets[2].bytes.end()),
            ReadFile(image_));
}

TEST_F(UpgradeWorkerTest, EmptyImageIsOneEmptyBlock) {
  WriteFile(image_, "");
  FakeDevice device(AckEverything, TFTP_PORT);
  RunWorker();
  EXPECT_EQ(Codes(), (std::vector<std::uint32_t>{UPG_ACCEPTED, 100, UPG_SUCCESS}));
  EXPECT_EQ(device.Packets().size(), 2u);
}

TEST_F(UpgradeWorkerTest, OneWorkerAtATime) {
  FakeDevice device(Silent, TFTP_PORT);
  ASSERT_TRUE(StartUpgradeWorker());
  EXPECT_FALSE(StartUpgradeWorker());
  EXPECT_TRUE(UpgradeWorkerRunning());
  WaitUpgradeWorker();
  EXPECT_EQ(device.Packets().size(), 3u) << "only the first worker sent";
}

TEST_F(UpgradeWorkerTest, CancelWakesThePendingWaitAndSavesNothing) {
  SetAckTimeout(std::chrono::seconds(ACK_TIMEOUT_SECONDS));
  FakeDevice device(Silent, TFTP_PORT);
  ASSERT_TRUE(StartUpgradeWorker());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  CancelUpgradeWorker();
  WaitUpgradeWorker();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(recorder_.Codes(), (std::vector<Posted>{StatusPost("Upgrade cancelled"), CodePost(UPG_FAILED)}));
  EXPECT_EQ(device.Packets().size(), 1u);
  EXPECT_FALSE(Saved());
}

}  // namespace
}  // namespace zelquist::testing
